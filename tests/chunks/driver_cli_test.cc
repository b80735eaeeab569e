// The driver as a user meets it around the chunks themselves: the usage, the
// work folder (whose it is, who works in it, what stays after the join, why a
// folder made for another run is refused) and the progress line.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "chunks/chunks_fixture.h"

namespace nephrun::testing::chunks {
namespace {

namespace fs = std::filesystem;

// Every file under `dir` (relative name) with its bytes and time of last
// change, and every folder: what "changes nothing" compares.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      // The slash keeps a folder apart from a file of the same name, and gives even an empty
      // folder an entry.
      files[name + "/"] = "";
      continue;
    }
    struct stat st{};
    ::stat(e.path().c_str(), &st);
    // With the time to the nanosecond beside the hash, a file rewritten with the same bytes counts
    // as changed.
    files[name] = std::to_string(std::hash<std::string>{}(read_file(e.path().string()))) + "@" +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return files;
}

// The names directly inside dir, without descending; names that begin with a dot are included.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The history run once by nephrun and once by the driver with `options`
// (the work folder "work" of the run's folder added), the log on standard
// output; nothing kept by the driver beyond what it keeps by itself.
Runs run_both_as_user(const RunFixture& history, std::vector<std::string> options, RunOptions o = {}) {
  const std::vector<std::string> args = sample::command_arguments("", "");
  Runs runs;
  runs.one_dir = copy_of(history);
  runs.chunked_dir = copy_of(history);
  runs.one = run_program(program_path("nephrun"), args, runs.one_dir->path(), "nephrun");
  options.insert(options.end(), {"--work", runs.chunked_dir->file("work")});
  // Goes through driver() because the fixture's run_both adds --keep-work, which would hide what
  // the driver removes by itself.
  runs.chunked = driver(runs.chunked_dir->path(), options, args, o);
  runs.one_log = runs.one.out;
  runs.chunked_log = runs.chunked.out;
  return runs;
}

// ---- Usage ------------------------------------------------------------------------

TEST(DriverUsage, WithoutFilesOfARunNothingIsMovedOrMade) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shown;  // on standard output for status 0, else on standard error
  };
  // No arguments at all, options without files, help alone, and help after another option, which
  // still ends with status 0.
  const Case cases[] = {
      {{}, 2, "usage: nephrun-chunks [OPTIONS]"},
      {{"--chunks", "2", "--work", "w"}, 2, "no files named"},
      {{"--help"}, 0, "--keep-work"},
      {{"--chunks", "2", "--help"}, 0, "usage: nephrun-chunks [OPTIONS]"},
  };
  RunFixture history(history_options(2));
  for (const Case& c : cases) {
    const std::unique_ptr<TempDir> dir = copy_of(history);
    const auto before = snapshot(dir->path());
    RunResult r = driver(dir->path(), c.args, {});
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.status) << label << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.shown), std::string::npos) << label << r.out << r.err;
    // The times are compared too, so even an input moved away and written back would show.
    EXPECT_EQ(snapshot(dir->path()), before) << label;
  }
}

// ---- Whose folder -----------------------------------------------------------------

TEST(WorkFolder, AFolderOfTheUsersIsRefusedUntouched) {
  RunFixture history(history_options(4));
  const std::unique_ptr<TempDir> dir = copy_of(history);
  fs::create_directory(dir->file("results"));
  write_file(dir->file("results/notes.txt"), "mine");
  write_file(dir->file("a-file"), "mine too");
  // Two kinds of refusal: a folder that holds something but lacks the driver's mark, and a path
  // that is a plain file. Each has its own reason in the message.
  for (const std::string& work : {dir->file("results"), dir->file("a-file")}) {
    const auto before = snapshot(dir->path());
    // The log is named as a file here so that a log begun too early would appear in the snapshot
    // as a new entry.
    RunResult r = driver(dir->path(), {"--work", work}, sample::command_arguments("", "run.log"));
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find(work), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(work == dir->file("a-file") ? "is not a folder" : "did not make (it has no .nephrun-chunks)"),
              std::string::npos)
        << r.err;
    // Nor were the cards taken, the log begun or an output made.
    EXPECT_EQ(snapshot(dir->path()), before) << r.err;
  }
}

TEST(WorkFolder, AnEmptyFolderIsTakenAndMarked) {
  RunFixture history(history_options(4));
  const std::unique_ptr<TempDir> dir = copy_of(history);
  fs::create_directory(dir->file("work"));
  // The relative name is resolved against the folder the driver runs in, which is why the mark is
  // looked for under dir.
  RunResult r = driver(dir->path(), {"--work", "work"}, sample::command_arguments("", ""));
  EXPECT_TRUE(r.exited_normally()) << r.err;
  EXPECT_TRUE(file_exists(dir->file("work/.nephrun-chunks")));
}

// ---- After the join -----------------------------------------------------------------

TEST(WorkFolder, AfterACompletedJoinOnlyWhatALaterRunNeedsStays) {
  RunFixture history(history_options(12));
  Runs runs = run_both_as_user(history, {"--chunks", "4"});
  expect_same_result(runs);
  EXPECT_EQ(runs.chunked.err, "");  // no progress line off a terminal
  // The whole set is compared, so a chunk folder left behind fails the test just as a missing plan
  // would.
  EXPECT_EQ(entries(runs.work()), (std::set<std::string>{".nephrun-chunks", "cards", "lock", "plan"}));
  // The same command again splits again (the lock names the driver that
  // ended: it is free) and leaves the same result.
  EXPECT_NE(read_file(runs.work() + "/lock").find("pid="), std::string::npos);
  // With the outputs spoilt, the comparison below can pass only if the second command writes each
  // of them again. The single run made at the start is still the reference.
  for (const char* f : sample::kOutputFiles) write_file(runs.chunked_dir->file(f), "stale");
  runs.chunked = driver(runs.chunked_dir->path(), {"--chunks", "4", "--work", runs.work()},
                        sample::command_arguments("", ""));
  runs.chunked_log = runs.chunked.out;
  expect_same_result(runs);
  EXPECT_EQ(entries(runs.work()), (std::set<std::string>{".nephrun-chunks", "cards", "lock", "plan"}));
}

TEST(WorkFolder, KeepWorkKeepsEveryChunksInputsAndResult) {
  RunFixture history(history_options(12));
  Runs runs = run_both_as_user(history, {"--chunks", "4", "--keep-work"});
  expect_same_result(runs);
  EXPECT_EQ(runs.chunks(), 4);
  // The numbers have three digits, as in the folder names the driver makes.
  for (const char* k : {"001", "002", "003", "004"}) {
    EXPECT_TRUE(file_exists(runs.work() + "/chunk-" + k + "/u01")) << k;
    EXPECT_TRUE(file_exists(runs.work() + "/chunk-" + k + "/result/u11")) << k;
  }
}

// ---- A folder made for another run --------------------------------------------------

TEST(WorkFolder, AFolderOfAnotherRunIsRefusedNamingWhatDiffers) {
  RunFixture history(history_options(4));
  const std::vector<std::string> args = sample::command_arguments("", "run.log");
  struct Case {
    const char* what;
    std::vector<std::string> options, args;
    bool touch_temperature;
    std::string named;  // "DIR/" stands for the run's folder
  };
  // Indexes count from 0 and the driver's messages from 1: other_output[6] is argument 7, and
  // dropping the last element of no_log removes argument 20, the log.
  std::vector<std::string> other_output = args, no_log = args;
  other_output[6] = "other.rec";
  no_log.pop_back();
  const Case cases[] = {
      {"other chunks", {"--chunks", "2"}, args, false, "(--chunks 2 here, 4 in the work folder)"},
      {"other steps", {"--chunk-steps", "3"}, args, false,
       "--chunk-steps 3 here, not given in the work folder; --chunks not given here, 4 in the work folder"},
      {"other output", {"--chunks", "4"}, other_output, false,
       "(argument 7 is \"other.rec\" here, \"clds.rec\" in the work folder)"},
      {"no log", {"--chunks", "4"}, no_log, false, "(argument 20 is none here, \"run.log\" in the work folder)"},
      {"changed input", {"--chunks", "4"}, args, true,
       "(the input file DIR/temp.rec (unit 01) has changed since the work folder was made)"},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<TempDir> dir = copy_of(history);
    // Makes the work folder each case is held against: four chunks, the arguments in args. It must
    // succeed, or the refusal below could have another cause.
    ASSERT_TRUE(driver(dir->path(), {"--chunks", "4", "--work", "work"}, args).exited_normally()) << c.what;
    // The same bytes are written back, so the content is equal and the file's time of last change
    // is what differs. The driver is expected to refuse this too.
    if (c.touch_temperature) write_file(dir->file("temp.rec"), read_file(dir->file("temp.rec")));
    // The lock names the driver that holds it, this one too.
    auto unlocked = [&] {
      auto files = snapshot(dir->path());
      files.erase("work/lock");
      return files;
    };
    // Taken after the touch, so the new time of temp.rec is in both snapshots and does not count
    // as a change by the driver.
    const auto before = unlocked();
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--work", "work"});
    RunResult r = driver(dir->path(), options, c.args);
    EXPECT_EQ(r.exit_code, 3) << c.what;
    std::string named = c.named;
    // Three characters are replaced and the slash stays: with the run in /tmp/x, "DIR/temp.rec"
    // becomes "/tmp/x/temp.rec".
    if (const std::size_t at = named.find("DIR/"); at != std::string::npos) named.replace(at, 3, dir->path());
    EXPECT_NE(r.err.find("the work folder " + dir->file("work") + " holds the chunks of other arguments"),
              std::string::npos)
        << c.what << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << c.what << "\n" << r.err;
    // Refused before the binding: no line in the log, no output made.
    EXPECT_EQ(unlocked(), before) << c.what;
  }
}

TEST(WorkFolder, NamesWithBlanksAndPercentSignsAreComparedWhole) {
  RunFixture history(history_options(4));
  const std::unique_ptr<TempDir> dir = copy_of(history);
  // The name holds a blank, a tab and a literal "%20". If the work folder's record split it at
  // blanks or turned "%20" into a blank, the unchanged command below would be refused.
  fs::rename(dir->file("temp.rec"), dir->file("t e\tm%20p.rec"));
  std::vector<std::string> args = sample::command_arguments("", "");
  args[0] = "t e\tm%20p.rec";
  ASSERT_TRUE(driver(dir->path(), {"--work", "work"}, args).exited_normally());
  RunResult again = driver(dir->path(), {"--work", "work"}, args);
  EXPECT_TRUE(again.exited_normally()) << again.err;
  // The first command gave no --chunks, yet the message must name the 4 chunks that the folder was
  // made with.
  RunResult other = driver(dir->path(), {"--chunks", "2", "--work", "work"}, args);
  EXPECT_EQ(other.exit_code, 3);
  EXPECT_NE(other.err.find("(--chunks 2 here, 4 in the work folder); name another one"), std::string::npos)
      << other.err;
  // No file has this name since the rename above, but the message expected is the one about the
  // differing argument.
  args[0] = "temp.rec";
  RunResult renamed = driver(dir->path(), {"--work", "work"}, args);
  EXPECT_NE(renamed.err.find("argument 1 is \"temp.rec\" here, \"t e\tm%20p.rec\" in the work folder"),
            std::string::npos)
      << renamed.err;
}

// ---- One driver at a time -------------------------------------------------------------

TEST(WorkLock, ASecondDriverRefusesAtOnceAndChangesNothing) {
  RunFixture history(history_options(4));
  const std::unique_ptr<TempDir> dir = copy_of(history);
  const std::vector<std::string> args = sample::command_arguments("", "run.log");
  // A complete first run leaves the work folder with its lock file, which the open below needs
  // because it does not create one.
  ASSERT_TRUE(driver(dir->path(), {"--work", "work"}, args).exited_normally());
  // This process holds the lock as a driver does, under another name.
  const int fd = ::open(dir->file("work/lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open file and lasts until fd is closed. LOCK_NB makes the test fail
  // at once, not hang, if the ended driver still held it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  // An invented host and process, so the message can only have taken them from the text in the
  // lock file.
  const std::string holder = "host=node17\npid=4242\n";
  ASSERT_EQ(::write(fd, holder.data(), holder.size()), static_cast<ssize_t>(holder.size()));
  const auto before = snapshot(dir->path());
  // The second set of options also disagrees with the plan. It must still be told that the folder
  // is in use, so the lock is tried before the arguments are compared.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--work", "work"}, std::vector<std::string>{"--chunks", "2", "--work", "work"}}) {
    RunResult r = driver(dir->path(), options, args);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("the work folder " + dir->file("work") + " is in use by nephrun-chunks on host node17, "
                         "process 4242"),
              std::string::npos)
        << r.err;
    // The lock file is part of this comparison, so a refused driver may not write its own name
    // over the holder's.
    EXPECT_EQ(snapshot(dir->path()), before);
  }
  ::close(fd);
  // Closing fd gave up the lock, but the text naming node17 is still in the file. That text alone
  // must not keep the next driver out.
  EXPECT_TRUE(driver(dir->path(), {"--work", "work"}, args).exited_normally());
}

TEST(WorkLock, TwoDriversStartedOnOneFolder) {
  // The first driver's chunks take a second to start, so the second one
  // surely meets it at work.
  RunFixture history(history_options(8));
  std::unique_ptr<TempDir> dir = copy_of(history);
  // The delay is in the program the first driver starts for its chunks, and exec hands the
  // arguments on unchanged.
  write_file(dir->file("slow-nephrun"), "#!/bin/sh\nsleep 1\nexec '" + program_path("nephrun") + "' \"$@\"\n");
  fs::permissions(dir->file("slow-nephrun"), fs::perms::owner_all);
  const std::vector<std::string> args = sample::command_arguments("", "");
  RunResult second;
  bool second_ran = false;
  RunOptions o;
  // Called while the first driver runs, with its pid; the second driver is started and waited for
  // inside the call.
  o.while_running = [&](int pid) {
    // Waits until the lock names the first driver, since starting earlier could let the second one
    // win the folder. The newline in the search keeps pid=12 from matching pid=123, and second_ran
    // keeps later calls from starting a third driver.
    if (second_ran || read_file(dir->file("work/lock")).find("pid=" + std::to_string(pid) + "\n") == std::string::npos)
      return;
    second_ran = true;
    second = driver(dir->path(), {"--work", "work"}, args);
  };
  RunResult first = driver(dir->path(), {"--work", "work", "--nephrun", dir->file("slow-nephrun")}, args, o);
  // Without this, a first driver that ended too soon would leave second at its initial values, and
  // the checks on it would say nothing about the lock.
  ASSERT_TRUE(second_ran);
  EXPECT_TRUE(first.exited_normally()) << first.err;
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_NE(second.err.find("is in use by nephrun-chunks on host " + host_name() + ", process "), std::string::npos)
      << second.err;
  // The first one's result is that of one run.
  Runs runs;
  runs.one_dir = copy_of(history);
  runs.one = run_program(program_path("nephrun"), args, runs.one_dir->path(), "nephrun");
  runs.one_log = runs.one.out;
  runs.chunked = first;
  runs.chunked_log = first.out;
  // Ownership of the folder passes to runs, as expect_same_result reads the chunked outputs
  // through chunked_dir; dir is empty afterwards.
  runs.chunked_dir = std::unique_ptr<TempDir>(dir.release());
  expect_same_result(runs);
}

TEST(WorkLock, ASubmissionHandedToASlurmJobHoldsTheFolderWhileTheJobLives) {
  // A fake squeue on PATH answers for the job 777 of a submission.
  struct Case {
    const char* squeue;  // its script
    bool refused;
    const char* named;
  };
  // The folder is free when squeue does not know the job or reports it completed. A job pending or
  // running keeps it, and so does an squeue that fails without an answer about the job: not
  // knowing counts as still in use.
  const Case cases[] = {
      {"echo PENDING", true, "is in use by Slurm job 777 (of the submission by host node3, process 99)"},
      {"echo RUNNING", true, "wait for it to end"},
      {"echo 'slurm_load_jobs error: Invalid job id specified'; exit 1", false, ""},
      {"echo COMPLETED", false, ""},
      {"echo 'slurm_load_jobs error: Unable to contact slurm controller'; exit 1", true, "squeue cannot tell"},
  };
  RunFixture history(history_options(4));
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returns.
  const std::string path = std::getenv("PATH");
  for (const Case& c : cases) {
    const std::unique_ptr<TempDir> dir = copy_of(history);
    const std::vector<std::string> args = sample::command_arguments("", "");
    ASSERT_TRUE(driver(dir->path(), {"--work", "work"}, args).exited_normally());
    // No process holds a lock on the file here, so a refusal can rest only on the slurm-job line.
    write_file(dir->file("work/lock"), "host=node3\npid=99\nslurm-job=777\n");
    fs::create_directory(dir->file("bin"));
    write_file(dir->file("bin/squeue"), std::string("#!/bin/sh\n") + c.squeue + "\n");
    fs::permissions(dir->file("bin/squeue"), fs::perms::owner_all);
    const auto before = snapshot(dir->path());
    // The folder with the fake stands first in PATH, so it is found before any squeue installed on
    // the host.
    setenv("PATH", (dir->file("bin") + ":" + path).c_str(), 1);
    RunResult r = driver(dir->path(), {"--work", "work"}, args);
    // Put back before the checks, so that neither the next case nor a later test finds the fake.
    setenv("PATH", path.c_str(), 1);
    if (c.refused) {
      EXPECT_EQ(r.exit_code, 3) << c.squeue << r.err;
      EXPECT_NE(r.err.find(c.named), std::string::npos) << c.squeue << "\n" << r.err;
      EXPECT_EQ(snapshot(dir->path()), before) << c.squeue;
    } else {
      EXPECT_TRUE(r.exited_normally()) << c.squeue << r.err;
      // The driver that took the folder has written the lock anew, and the finished job must not
      // be named in it any more.
      EXPECT_EQ(read_file(dir->file("work/lock")).find("slurm-job"), std::string::npos);
    }
  }
}

// ---- The progress line -------------------------------------------------------------------

TEST(DriverProgress, OneLineForTheWholeHistoryOnATerminal) {
  RunFixture history(history_options(12));
  RunOptions o;
  // The progress line is drawn only on a terminal; the earlier test of a completed join expects an
  // empty standard error without one.
  o.stderr_on_terminal = true;
  Runs runs = run_both_as_user(history, {"--chunks", "4", "--jobs", "2"}, o);
  expect_same_result(runs);
  const std::string& screen = runs.chunked.err;
  EXPECT_NE(screen.find("\rnephrun-chunks: 4 of 4 chunks done, 12 of 12 steps done"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\rnephrun-chunks: 0 of 4 chunks done, "), std::string::npos) << screen;
  // The join says so while it runs; the last line is the line as it ends.
  EXPECT_NE(screen.find("\rnephrun-chunks: 4 of 4 chunks done, 12 of 12 steps done, joining\033[K"), std::string::npos)
      << screen;
  // The line is redrawn in place: \r goes back to its start and \033[K clears what is left of a
  // longer text, here the ", joining" of the line before.
  const std::string last = "\rnephrun-chunks: 4 of 4 chunks done, 12 of 12 steps done\033[K";
  // The line end directly after the text marks the final drawing, as redraws begin with \r. A
  // terminal may turn \n into \r\n, so both forms are accepted.
  EXPECT_TRUE(screen.find(last + "\n") != std::string::npos || screen.find(last + "\r\n") != std::string::npos)
      << screen;
  // The chunks' own lines stay off the terminal.
  EXPECT_EQ(screen.find("nephrun: "), std::string::npos) << screen;
}

}  // namespace
}  // namespace nephrun::testing::chunks
