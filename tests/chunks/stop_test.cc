// The driver and what is not its own: folders of the user's in its work
// folder, a driver stopped by a signal (its chunks end with it, the user's
// log and outputs stay as they were), a driver killed outright (the chunk it
// leaves running keeps the folder and is named), Slurm jobs on a stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "chunks/chunks_fixture.h"

namespace nephrun::testing::chunks {
namespace {

namespace fs = std::filesystem;

// The names the mark of a work folder lists as the driver's.
std::set<std::string> listed(const std::string& work) {
  std::set<std::string> names;
  for (const std::string& line : split_lines(read_file(work + "/.nephrun-chunks")))
    if (line.rfind("made=", 0) == 0) names.insert(line.substr(5));
  return names;
}

// The file `path` with its bytes, or every file under the folder `path`
// (folders as "name/").
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(dir)) return {{"", read_file(dir)}};
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    files[e.is_directory() ? name + "/" : name] = e.is_directory() ? "" : read_file(e.path().string());
  }
  return files;
}

// ---- Folders of the user's -------------------------------------------------------

TEST(WorkFolderOfTheDriver, FoldersOfTheUsersNamedLikeChunksStay) {
  struct Case {
    const char* name;
    bool folder;
    bool refused;  // a chunk of the plan goes by that name
  };
  const Case cases[] = {
      {"chunk-009", true, false},
      {"chunk-xyz", true, false},
      {"chunk-1", false, false},
      {"chunk-002", true, true},
  };
  RunFixture history(history_options(8));
  const std::vector<std::string> args = sample::command_arguments("", "run.log");
  for (const Case& c : cases) {
    const std::unique_ptr<TempDir> dir = copy_of(history);
    const std::vector<std::string> options = {"--chunks", "4", "--work", "work"};
    ASSERT_TRUE(driver(dir->path(), options, args).exited_normally()) << c.name;
    EXPECT_EQ(listed(dir->file("work")), (std::set<std::string>{"cards", "lock", "plan"})) << c.name;
    const std::string mine = dir->file("work/") + c.name;
    if (c.folder) {
      fs::create_directory(mine);
      write_file(mine + "/notes", "mine");
    } else {
      write_file(mine, "mine");
    }
    const auto before = contents(mine);
    const std::string log = read_file(dir->file("run.log"));
    // The same command again splits again, runs the chunks and joins.
    RunResult r = driver(dir->path(), options, args);
    if (c.refused) {
      EXPECT_EQ(r.exit_code, 3) << c.name << r.err;
      EXPECT_NE(r.err.find("the work folder " + dir->file("work") + " holds " + c.name +
                           ", which this program did not make; it was left as it is"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(read_file(dir->file("run.log")), log) << c.name;
    } else {
      EXPECT_TRUE(r.exited_normally()) << c.name << r.err;
      EXPECT_EQ(listed(dir->file("work")), (std::set<std::string>{"cards", "lock", "plan"})) << c.name;
      for (int k = 1; k <= 4; ++k) EXPECT_FALSE(fs::exists(dir->file("work/chunk-00" + std::to_string(k)))) << k;
    }
    ASSERT_TRUE(fs::exists(mine)) << c.name;
    EXPECT_EQ(contents(mine), before) << c.name;
  }
}

TEST(WorkFolderOfTheDriver, AMarkWithoutAListTakesTheDriversNamesAndThePlansChunks) {
  // A work folder marked before the mark listed anything: its list is made
  // of the driver's own names that are there and the chunks of its plan.
  RunFixture history(history_options(8));
  const std::vector<std::string> args = sample::command_arguments("", "");
  const std::unique_ptr<TempDir> dir = copy_of(history);
  ASSERT_TRUE(driver(dir->path(), {"--chunks", "4", "--keep-work", "--work", "work"}, args).exited_normally());
  const std::string mark = dir->file("work/.nephrun-chunks");
  write_file(mark, split_lines(read_file(mark)).front() + "\n");
  fs::create_directory(dir->file("work/chunk-xyz"));
  RunResult r = driver(dir->path(), {"--chunks", "4", "--work", "work"}, args);
  EXPECT_TRUE(r.exited_normally()) << r.err;
  EXPECT_EQ(listed(dir->file("work")), (std::set<std::string>{"cards", "lock", "plan"}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir->file("work"))) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".nephrun-chunks", "cards", "chunk-xyz", "lock", "plan"}));
}

// ---- A driver stopped by a signal ---------------------------------------------------

TEST(DriverStopped, BySignalEndsItsChunksAndLeavesTheUsersFilesAsTheyWere) {
  struct Case {
    const char* engine;
    int signal;
    const char* name;
    bool earlier_files = true;  // else the log and the outputs are not there before
  };
  const Case cases[] = {
      {"local", SIGINT, "SIGINT"},    {"local", SIGTERM, "SIGTERM"},     {"local", SIGHUP, "SIGHUP"},
      {"parallel", SIGINT, "SIGINT"}, {"parallel", SIGTERM, "SIGTERM"}, {"local", SIGTERM, "SIGTERM", false},
  };
  RunFixture history(history_options(8));
  const std::vector<std::string> args = sample::command_arguments("", "run.log");
  const std::string earlier = "a line of an earlier run\n";
  for (const Case& c : cases) {
    const std::string what = std::string(c.engine) + " " + c.name;
    std::unique_ptr<TempDir> dir = copy_of(history);
    if (c.earlier_files) {
      write_file(dir->file("run.log"), earlier);
      for (const char* f : sample::kOutputFiles) write_file(dir->file(f), "an earlier output");
    }
    const std::vector<std::string> options = {"--engine", c.engine, "--chunks", "4", "--jobs", "2", "--work", "work"};
    std::vector<std::string> first = options;
    first.insert(first.end(), {"--nephrun", holding_nephrun(*dir)});
    std::set<pid_t> chunk_processes;
    bool sent = false;
    RunOptions o;
    o.while_running = [&](int pid) {
      ChunkHolder one, two;
      if (sent || !chunk_holder(dir->file("work"), 1, one) || !chunk_holder(dir->file("work"), 2, two)) return;
      for (const ChunkHolder& h : {one, two})
        for (pid_t p : {h.task, h.run}) {
          chunk_processes.insert(p);
          if (group_of(p) > 1) chunk_processes.insert(group_of(p));
        }
      sent = true;
      ::kill(pid, c.signal);
    };
    // The log and the outputs, those that are there.
    const auto files_before = [&] {
      std::map<std::string, std::string> f;
      std::vector<std::string> names = {"run.log"};
      names.insert(names.end(), std::begin(sample::kOutputFiles), std::end(sample::kOutputFiles));
      for (const std::string& name : names)
        if (file_exists(dir->file(name))) f[name] = read_file(dir->file(name));
      return f;
    };
    const auto before = files_before();
    RunResult r = driver(dir->path(), first, args, o);
    ASSERT_TRUE(sent) << what << r.err;
    EXPECT_EQ(r.signal, c.signal) << what << " " << r.exit_code << r.err;
    EXPECT_NE(r.err.find(std::string("nephrun-chunks: stopped by ") + c.name +
                         ": chunks 1 and 2 were running and were stopped; 0 of 4 chunks have a result; the join did "
                         "not run, so the outputs and the log are as they were; run the same command again"),
              std::string::npos)
        << what << r.err;
    EXPECT_EQ(alive_among(chunk_processes), std::set<pid_t>{}) << what;
    EXPECT_EQ(files_before(), before) << what;
    // The same command again runs every chunk and joins as one run.
    fs::remove(dir->file("hold"));
    RunResult again = driver(dir->path(), options, args);
    expect_one_run(history, std::move(dir), again, args, c.earlier_files ? earlier : "");
  }
}

// ---- A driver killed outright -------------------------------------------------------

TEST(DriverKilled, TheChunkLeftRunningIsNamedAndTheFolderResumesAfterIt) {
  RunFixture history(history_options(8));
  const std::vector<std::string> args = sample::command_arguments("", "run.log");
  std::unique_ptr<TempDir> dir = copy_of(history);
  const std::vector<std::string> options = {"--chunks", "2", "--jobs", "2", "--work", "work"};
  std::vector<std::string> first = options;
  first.insert(first.end(), {"--nephrun", holding_nephrun(*dir)});
  ChunkHolder one, two;
  pid_t killed = 0;
  RunResult second;
  RunOptions o;
  o.while_running = [&](int pid) {
    if (killed == 0) {
      if (!chunk_holder(dir->file("work"), 1, one) || !chunk_holder(dir->file("work"), 2, two)) return;
      killed = pid;
      ::kill(pid, SIGKILL);
      return;
    }
    if (second.exit_code != -1 || second.signal != 0 || !alive_among({killed}).empty()) return;
    // The driver has ended, its chunks run on (and keep its output open).
    second = driver(dir->path(), options, args);
    fs::remove(dir->file("hold"));
  };
  RunResult r = driver(dir->path(), first, args, o);
  ASSERT_NE(killed, 0) << r.err;
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(second.exit_code, 3) << second.err;
  const std::string chunk_one = "chunk 1 (host " + host_name() + ", process " + std::to_string(one.task) +
                                ", its run process " + std::to_string(one.run) + ")";
  EXPECT_NE(second.err.find("the work folder " + dir->file("work") + " is in use by " + chunk_one), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find(", which nephrun-chunks on host " + host_name() + ", process " + std::to_string(killed) +
                            " left running when it ended; wait for those chunks to end"),
            std::string::npos)
      << second.err;
  // The chunks ended by themselves, each with its result (their output is
  // closed as they end; the locks go with them): the same command joins them.
  const std::set<pid_t> chunk_processes = {one.task, one.run, two.task, two.run};
  for (int i = 0; i < 600 && !alive_among(chunk_processes).empty(); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(dir->file("work/chunk-001/result/log")));
  EXPECT_TRUE(fs::exists(dir->file("work/chunk-002/result/log")));
  RunResult again = driver(dir->path(), options, args);
  expect_one_run(history, std::move(dir), again, args, "");
}

// ---- Slurm jobs on a stop -------------------------------------------------------------

TEST(DriverStopped, CancelsItsSlurmJobsUnlessHandedToSlurm) {
  // A fake sbatch on PATH gives the array the id 101 and the join 102, and
  // then stays (sbatch --wait for the join job; with --no-wait, the join's
  // submission itself); a fake scancel records what it was asked.
  struct Case {
    bool wait;
    std::string told;
    std::string cancelled;
  };
  const Case cases[] = {
      {true, "stopped by SIGTERM: the Slurm jobs 101 102 were cancelled; ", "101 102\n"},
      {false,
       "stopped by SIGTERM: the Slurm job 101 was handed to Slurm (--no-wait) and keeps its place; scancel 101 stops "
       "it; ",
       ""},
  };
  RunFixture history(history_options(4));
  const std::string path = std::getenv("PATH");
  for (const Case& c : cases) {
    const std::unique_ptr<TempDir> dir = copy_of(history);
    fs::create_directory(dir->file("bin"));
    const std::string stay = "touch '" + dir->file("staying") + "'; while :; do sleep 0.05; done";
    write_file(dir->file("bin/sbatch"), "#!/bin/sh\ncase \"$*\" in\n  *--array=*) echo 101 ;;\n  *--wait*) echo 102; " +
                                            stay + " ;;\n  *) " + stay + " ;;\nesac\n");
    write_file(dir->file("bin/scancel"), "#!/bin/sh\necho \"$@\" >> '" + dir->file("cancelled") + "'\n");
    for (const char* tool : {"bin/sbatch", "bin/scancel"}) fs::permissions(dir->file(tool), fs::perms::owner_all);
    const std::vector<std::string> args = sample::command_arguments("", "run.log");
    write_file(dir->file("run.log"), "earlier\n");
    std::vector<std::string> options = {"--engine", "slurm", "--chunks", "2", "--work", "work"};
    if (!c.wait) options.push_back("--no-wait");
    bool sent = false;
    RunOptions o;
    o.while_running = [&](int pid) {
      if (sent || !file_exists(dir->file("staying"))) return;
      sent = true;
      ::kill(pid, SIGTERM);
    };
    setenv("PATH", (dir->file("bin") + ":" + path).c_str(), 1);
    RunResult r = driver(dir->path(), options, args, o);
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.signal, SIGTERM) << r.exit_code << r.err;
    EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir->file("cancelled")), c.cancelled);
    EXPECT_EQ(read_file(dir->file("run.log")), "earlier\n");
  }
}

}  // namespace
}  // namespace nephrun::testing::chunks
