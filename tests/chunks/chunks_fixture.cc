/*
 * Runs the same inputs once through nephrun and once through nephrun-chunks, each in its own
 * folder, and compares what they leave. run_both copies the history twice, starts the single run,
 * then the driver, and gathers results and logs in a Runs for expect_same_result to check.
 * run_again replaces the chunked half, so the single run stays the reference. expect_one_run does
 * the comparison for a chunked run that a test started itself. The process helpers let a test hold
 * chunks back, read their pids from a lock and see in /proc what still lives.
 */
#include "chunks/chunks_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jobctl/namewords.h"

namespace nephrun::testing::chunks {

namespace {

const char* const kCardFiles[3] = {"Input_Cards", "Ftn_Unit_5", "Scratch"};

// With 20 or more arguments the log is the file named by args[19] inside dir; with fewer it is the
// standard output.
std::string log_of(const std::vector<std::string>& args, const RunResult& r, const std::string& dir) {
  return args.size() >= 20 ? read_file(dir + "/" + args[19]) : r.out;
}

std::vector<std::string> after_first_line(const std::string& log) {
  std::vector<std::string> lines = split_lines(log);
  // The guard matters because erasing begin() of an empty vector is undefined.
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

RunResult run_driver(const std::string& dir, const std::vector<std::string>& options,
                     const std::vector<std::string>& args) {
  // The chunks' folders stay for the tests that look into them.
  std::vector<std::string> all = {"--keep-work"};
  all.insert(all.end(), options.begin(), options.end());
  // This is the path Runs::work() looks in, and the driver's options stand before the program's
  // arguments.
  all.insert(all.end(), {"--work", dir + "/work"});
  all.insert(all.end(), args.begin(), args.end());
  RunOptions o;
  o.timeout_seconds = 300;
  return run_program(program_path("nephrun-chunks"), all, dir, o);
}

}  // namespace

RawField text_record(const std::string& text) {
  RawField f{};
  const std::int64_t label[8] = {nc4to8("LABL"), 0, nc4to8("TEXT"), 1, 10, 1, 0, 1};
  for (int k = 0; k < 8; ++k) f.label[k] = label[k];
  // Padding before cutting gives 80 characters for any length: "AB" grows to 82 and is cut to 80,
  // while a text of 90 loses its last 10.
  f.data = (text + std::string(80, ' ')).substr(0, 80);
  return f;
}

int Runs::chunks() const {
  int n = 0;
  // The iterator throws if the work folder does not exist, so this is for use after the driver has
  // made it.
  for (const auto& e : std::filesystem::directory_iterator(work()))
    if (e.path().filename().string().rfind("chunk-", 0) == 0) ++n;
  return n;
}

// Each run needs its own Input_Cards, since a run takes its section out of that file.
std::unique_ptr<TempDir> copy_of(const RunFixture& history) {
  auto dir = std::make_unique<TempDir>();
  for (const char* f : sample::kInputFiles) write_file(dir->file(f), read_file(history.path(f)));
  write_file(dir->file("Input_Cards"), read_file(history.path("Input_Cards")));
  return dir;
}

Runs run_both(const RunFixture& history, const std::vector<std::string>& options,
              const std::vector<std::string>& args) {
  Runs runs;
  runs.one_dir = copy_of(history);
  runs.chunked_dir = copy_of(history);
  runs.one = run_program(program_path("nephrun"), args, runs.one_dir->path(), "nephrun");
  runs.chunked = run_driver(runs.chunked_dir->path(), options, args);
  runs.one_log = log_of(args, runs.one, runs.one_dir->path());
  runs.chunked_log = log_of(args, runs.chunked, runs.chunked_dir->path());
  return runs;
}

RunResult run_again(Runs& runs, const std::vector<std::string>& options, const std::vector<std::string>& args) {
  runs.chunked = run_driver(runs.chunked_dir->path(), options, args);
  runs.chunked_log = log_of(args, runs.chunked, runs.chunked_dir->path());
  return runs.chunked;
}

void expect_same_result(const Runs& runs) {
  EXPECT_EQ(runs.chunked.exit_code, runs.one.exit_code) << runs.chunked.err;
  EXPECT_EQ(runs.chunked.signal, runs.one.signal) << runs.chunked.err;
  EXPECT_EQ(after_first_line(runs.chunked_log), after_first_line(runs.one_log))
      << "one run:\n" << runs.one_log << "\nin chunks:\n" << runs.chunked_log << runs.chunked.err;
  for (const char* f : sample::kOutputFiles) {
    const std::string a = runs.one_dir->file(f), b = runs.chunked_dir->file(f);
    // The assertion leaves the function at the first file that one side has and the other lacks,
    // so the reads below find both.
    ASSERT_EQ(file_exists(b), file_exists(a)) << f;
    if (file_exists(a)) {
      // EXPECT_TRUE keeps the files' bytes out of the failure message, where EXPECT_EQ would print
      // both strings.
      EXPECT_TRUE(read_file(a) == read_file(b)) << f << " differs";
    }
  }
  for (const char* f : kCardFiles) {
    const std::string a = runs.one_dir->file(f), b = runs.chunked_dir->file(f);
    ASSERT_EQ(file_exists(b), file_exists(a)) << f;
    if (file_exists(a)) {
      EXPECT_EQ(read_file(b), read_file(a)) << f;
    }
  }
}

RunResult driver(const std::string& dir, const std::vector<std::string>& options,
                 const std::vector<std::string>& args, RunOptions o) {
  std::vector<std::string> all = options;
  all.insert(all.end(), args.begin(), args.end());
  // This replaces a timeout set by the caller; the other settings in o pass through.
  o.timeout_seconds = 300;
  return run_program(program_path("nephrun-chunks"), all, dir, o);
}

std::string host_name() {
  // The zeroed array and the one byte held back below keep the name terminated even if it fills
  // the buffer.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string holding_nephrun(const TempDir& dir) {
  const std::string path = dir.file("holding-nephrun");
  // The script polls every 0.05 s, and exec then lets nephrun take over the shell's pid, so a pid
  // noted while waiting stays valid afterwards.
  write_file(path, "#!/bin/sh\nwhile [ -e '" + dir.file("hold") + "' ]; do sleep 0.05; done\nexec '" +
                       program_path("nephrun") + "' \"$@\"\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  write_file(dir.file("hold"), "");
  return path;
}

bool chunk_holder(const std::string& work, int k, ChunkHolder& h) {
  char name[32];
  std::snprintf(name, sizeof name, "/chunk-%03d/lock", k);
  for (const std::string& line : split_lines(read_file(work + name))) {
    // Matching at the start of the line keeps "run-pid=" from being taken for "pid="; 4 and 8 are
    // the lengths of the two prefixes.
    if (line.rfind("pid=", 0) == 0) h.task = std::atoi(line.c_str() + 4);
    if (line.rfind("run-pid=", 0) == 0) h.run = std::atoi(line.c_str() + 8);
  }
  return h.task > 0 && h.run > 0;
}

pid_t group_of(pid_t pid) {
  // getpgid gives -1 for a process that is gone, which becomes 0 here; a pid of 0 would ask for
  // the caller's own group.
  const pid_t group = ::getpgid(pid);
  return group > 0 ? group : 0;
}

std::set<pid_t> alive_among(const std::set<pid_t>& ids) {
  std::set<pid_t> alive;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text;
    std::getline(in, text);
    // The command name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are counted from the last one. A process that ended since the listing leaves the text empty
    // and is skipped.
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size()) continue;
    // From "42 (a b) S 1 40" this reads state S, parent 1 and group 40, so pid 42 is reported if
    // ids holds 42 or 40.
    std::istringstream rest(text.substr(paren + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    const pid_t pid = std::atoi(n.c_str());
    if (state != 'Z' && state != 'X' && (ids.count(pid) || ids.count(static_cast<pid_t>(pgrp)))) alive.insert(pid);
  }
  return alive;
}

void expect_one_run(const RunFixture& history, std::unique_ptr<TempDir> chunked, const RunResult& r,
                    const std::vector<std::string>& args, const std::string& before) {
  Runs runs;
  runs.one_dir = copy_of(history);
  runs.one = run_program(program_path("nephrun"), args, runs.one_dir->path(), "nephrun");
  runs.one_log = read_file(runs.one_dir->file("run.log"));
  runs.chunked = r;
  const std::string log = read_file(chunked->file("run.log"));
  ASSERT_EQ(log.substr(0, before.size()), before);
  runs.chunked_log = log.substr(before.size());
  // The log had to be read before this move, which leaves chunked empty.
  runs.chunked_dir = std::move(chunked);
  expect_same_result(runs);
}

sample::HistoryOptions history_options(int steps) {
  sample::HistoryOptions o = RunFixture::small_history();
  o.steps = steps;
  return o;
}

const std::vector<std::string> kLocal4 = {"--chunks", "4", "--jobs", "2", "--threads", "2"};
const std::vector<std::string> kLocal3Steps = {"--chunk-steps", "3"};

std::size_t field_index(int step, int level, int nlev) { return static_cast<std::size_t>(step * nlev + level); }

void zero_temperature_in_step_6(RunFixture& history) {
  // Step 5 counted from 0 is the history's step 6, and level 2 of 5 gives field 5 * 5 + 2 = 27.
  history.edit(1, [](auto& f) { f[field_index(5, 2, 5)].set_data_real(3, 0.0); });
}

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<HistoryCase>& info) { return info.param.name; }

void expect_history_case(const HistoryCase& c) {
  sample::HistoryOptions o = history_options(c.steps);
  o.dry_top = c.dry_top;
  RunFixture history(o);
  if (c.edit) c.edit(history);
  std::vector<std::string> args = sample::command_arguments("", "");
  if (c.bind) c.bind(args);
  Runs runs = run_both(history, c.options, args);
  if (c.aborts) {
    ASSERT_TRUE(runs.one.aborted()) << runs.one.out;
    EXPECT_NE(last_line(runs.one_log).find(c.last_line), std::string::npos) << runs.one_log;
  } else {
    EXPECT_EQ(last_line(runs.one_log), c.last_line) << runs.one_log;
    // A case may expect another banner, such as JCLPNT with -4, so a normal exit is asked for with
    // this one alone.
    if (c.last_line == banner("NEPHRUN", 0)) {
      EXPECT_TRUE(runs.one.exited_normally()) << runs.one.out;
    }
  }
  if (!c.log_holds.empty()) {
    EXPECT_NE(runs.one_log.find(c.log_holds), std::string::npos) << runs.one_log;
  }
  if (c.chunks != 0) {
    EXPECT_EQ(runs.chunks(), c.chunks);
  }
  expect_same_result(runs);
  if (c.also) c.also(runs);
}

}  // namespace nephrun::testing::chunks
