/*
 * Makes a valid history, runs the program on it or on damaged copies, and judges how each run
 * ended and what its outputs hold. History::make keeps the input bytes in memory and runs them
 * once to learn the block count, so a history it returns has ended normally at least once. A run
 * then goes through RunDir::prepare, which also clears the outputs of the run before, and
 * run_nephrun; classify reads the exit and the log, and expect_whole_steps compares the outputs
 * with each other and with the log.
 */
#include "robust/robust_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/record_file.h"
#include "support/run_fixture.h"

extern char** environ;

namespace nephrun::testing::robust {

namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The memory figures of a running process once it runs `program` (none
// before its exec, or when they cannot be read): until the exec, the forked
// copy holds this process's pages.
void sample_memory(pid_t pid, const std::string& program, ChildResult& r) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  // The kernel cuts the process name in this file to 15 characters. The newline in the comparison
  // below makes the whole name match, not just its start.
  const std::string name = program.substr(program.rfind('/') + 1).substr(0, 15);
  if (status.rfind("Name:\t" + name + "\n", 0) != 0) return;
  // atol skips the blanks after the key and stops at the unit, so "VmHWM:   5120 kB" gives 5120. A
  // missing key gives 0, which cannot raise a peak.
  auto figure = [&](const char* key) {
    const std::size_t at = status.find(key);
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(key));
  };
  const long hwm = figure("VmHWM:"), data = figure("VmData:");
  if (hwm > r.peak_rss_kb) r.peak_rss_kb = hwm;
  if (data > r.peak_data_kb) r.peak_data_kb = data;
}

}  // namespace

sample::HistoryOptions small_history(int steps, std::uint64_t seed) {
  sample::HistoryOptions o = RunFixture::small_history();
  // The corruption sweep's field numbers rest on 4 levels: unit 1 holds fields 0 to 3 for step 1,
  // so its field 5 lies in step 2.
  o.levels = 4;
  o.steps = steps;
  o.density = 4;
  o.gc_density = 4;  // the damage tests change the packing header of a ground cover
  o.seed = seed;
  return o;
}

History History::make(const sample::HistoryOptions& options) {
  History h;
  h.options = options;
  h.nlev = options.levels;
  TempDir dir;
  sample::write_history(dir.path(), options);
  for (int k = 0; k < 6; ++k) h.inputs[k] = read_file(dir.file(sample::kInputFiles[k]));
  h.cards = read_file(dir.file("Input_Cards"));
  // The blocks follow from the levels and the cards: ask the program.
  RunDir run(h);
  // prepare needs only the inputs and the cards, so h can run before nblks is known.
  run.prepare();
  ChildResult r = run_nephrun(run.path());
  const std::string log = r.out;
  if (classify(r, log) != End::Normal) throw std::runtime_error("the valid history does not run:\n" + describe(r, log));
  const long steps = count_fields(run.output(11));
  const long blocks = count_fields(run.output(20));
  // Unit 11 holds one field a step and unit 20 one a block: 2 and 6 fields give 3 blocks. Steps
  // are compared first, so an absent unit 11, counted as 0, throws before the remainder divides by
  // it.
  if (steps != options.steps || blocks % steps != 0) throw std::runtime_error("unexpected outputs of the valid run");
  h.nblks = static_cast<int>(blocks / steps);
  return h;
}

const std::string& History::input(int unit) const {
  for (int k = 0; k < 6; ++k)
    if (kInputUnits[k] == unit) return inputs[k];
  throw std::invalid_argument("not an input unit");
}

std::vector<std::size_t> History::record_offsets(int unit) const {
  TempDir dir;
  write_file(dir.file("f"), input(unit));
  // The qualifier is needed: the bare name would find this member, which takes a unit.
  return testing::record_offsets(dir.file("f"));
}

void RunDir::prepare(int unit, const std::string& bytes) {
  for (int k = 0; k < 6; ++k) {
    const bool replaced = kInputUnits[k] == unit;
    write_file(file(sample::kInputFiles[k]), replaced ? bytes : history_.inputs[k]);
  }
  write_file(file("Input_Cards"), history_.cards);
  // An output left from an earlier run would be counted as this run's. unlink does not remove a
  // directory, so a test that puts one here must remove it itself.
  for (const char* f : sample::kOutputFiles) ::unlink(file(f).c_str());
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const ChildOptions& options) {
  ChildResult result;
  RunOptions o = options;
  if (o.argv0.empty()) o.argv0 = "nephrun";
  // Takes the place of the caller's hook in the copied options, so it samples first and then calls
  // that hook.
  o.while_running = [&](int pid) {
    sample_memory(pid, program, result);
    if (options.while_running) options.while_running(pid);
  };
  // Only the RunResult part is assigned, which keeps the peaks the hook gathered in result during
  // the run.
  static_cast<RunResult&>(result) = run_program(program, args, cwd, o);
  return result;
}

ChildResult run_nephrun(const std::string& cwd, const ChildOptions& options) {
  return run_child(program_path("nephrun"), sample::command_arguments("", ""), cwd, options);
}

End classify(const ChildResult& r, const std::string& log) {
  if (r.timed_out) return End::Bad;
  // At most one banner and one error line (a write failure prints both).
  int banners = 0, error_lines = 0;
  for (const auto& line : split_lines(log)) {
    if (starts_with(line, "0--------  END  ") || starts_with(line, "0********  END  ")) ++banners;
    if (starts_with(line, "0*** ERROR ***") || starts_with(line, "0 *** ERROR ***")) ++error_lines;
  }
  if (banners > 1 || error_lines > 1) return End::Bad;
  const std::string last = last_line(log);
  const bool dashes = starts_with(last, "0--------  END  ");
  const bool stars = starts_with(last, "0********  END  ");
  const bool error_line = starts_with(last, "0*** ERROR ***") || starts_with(last, "0 *** ERROR ***");
  if (r.signal == 0 && r.exit_code == 0 && dashes) return End::Normal;
  // An error end needs the abort signal as well as the closing line; a plain nonzero exit is Bad.
  // A failed write logs an error line and then a starred banner, one of each, and so counts as
  // Error.
  if (r.signal == SIGABRT && (stars || error_line)) return End::Error;
  return End::Bad;
}

const char* end_name(End e) {
  switch (e) {
    case End::Normal:
      return "normal end";
    case End::Error:
      return "error end";
    default:
      return "BAD END";
  }
}

int records_transferred(const std::string& log) {
  const std::string tail = " RECORDS TRANSFERRED THROUGH NEPHRUN";
  for (const auto& line : split_lines(log)) {
    // The count fills three columns after "0 ", so 50 reads "0  50 RECORDS ..." and stoi skips the
    // blank. A log with no such line gives -1.
    if (line.size() == 5 + tail.size() && starts_with(line, "0 ") && line.compare(5, tail.size(), tail) == 0)
      return std::stoi(line.substr(2, 3));
  }
  return -1;
}

long count_fields(const std::string& path, std::string* why) {
  struct stat st;
  // A missing file counts as 0 fields, not as a problem, since a run may end before it creates the
  // file.
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) {
    if (why) *why = "not a regular file";
    return -1;
  }
  return read_fields_through_library(path, [](const std::int64_t*, const double*, long) {}, why);
}

Outputs check_outputs(const RunDir& dir, int nlev, int nblks) {
  Outputs o;
  for (int u = 11; u <= 22; ++u) {
    std::string why;
    o.fields[u - 11] = count_fields(dir.output(u), &why);
    if (o.fields[u - 11] < 0 && o.problem.empty()) o.problem = "unit " + std::to_string(u) + ": " + why;
  }
  if (!o.problem.empty()) return o;
  const long k = o.fields[0];
  bool whole_steps = true;
  for (int u = 11; u <= 22; ++u) {
    // With k = 2, 4 levels and 3 blocks, units 11 and 13 must hold 2 fields, units 20 to 22 hold 6
    // and the others 8. One differing count makes steps -1.
    const long per_step = u == 11 || u == 13 ? 1 : u >= 20 ? nblks : nlev;
    whole_steps = whole_steps && o.fields[u - 11] == k * per_step;
  }
  o.steps = whole_steps ? k : -1;
  return o;
}

std::string describe(const ChildResult& r, const std::string& log) {
  std::vector<std::string> lines = split_lines(log);
  std::string s = "exit status " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) +
                  (r.timed_out ? ", TIMED OUT" : "") + "\nlast lines of the log:\n";
  // The size is tested before subtracting because it is unsigned: 10 lines start at index 6, and 3
  // lines at 0.
  for (std::size_t k = lines.size() > 4 ? lines.size() - 4 : 0; k < lines.size(); ++k) s += "  " + lines[k] + "\n";
  if (!r.err.empty()) s += "standard error:\n" + r.err.substr(0, 2000);
  return s;
}

long expect_whole_steps(const RunDir& dir, const History& h, const ChildResult& r) {
  Outputs out = check_outputs(dir, h.nlev, h.nblks);
  EXPECT_EQ(out.problem, "") << describe(r, r.out);
  EXPECT_GE(out.steps, 0) << "outputs hold partial steps\n" << describe(r, r.out);
  // The expectations above do not stop the test, so -1 tells the caller to.
  if (!out.problem.empty() || out.steps < 0) return -1;
  const int transferred = records_transferred(r.out);
  // A log without a transfer count leaves only the outputs' agreement with each other to check.
  if (transferred >= 0) {
    EXPECT_EQ(out.steps, transferred) << describe(r, r.out);
  }
  return out.steps;
}

}  // namespace nephrun::testing::robust
