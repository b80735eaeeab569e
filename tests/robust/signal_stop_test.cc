// A run stopped from outside by SIGTERM, SIGINT or SIGXCPU, in order on one
// thread and in the pipeline on four: it ends by the signal after a complete
// step, says on standard error which step, and leaves its outputs holding
// exactly the first steps of an uninterrupted run, byte for byte, and its log
// as that run's log up to the same step.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "robust/robust_support.h"
#include "support/run_fixture.h"

namespace nephrun::testing::robust {
namespace {

constexpr int kSteps = 6;

const History& history() {
  static const History h = History::make(small_history(kSteps, 31));
  return h;
}

// What an uninterrupted run of a history leaves: its log and its outputs.
struct Reference {
  std::string log;
  std::string outputs[12];
};

std::vector<std::string> environment(int threads, bool pipelined) {
  std::vector<std::string> env = {"OMP_NUM_THREADS=" + std::to_string(threads)};
  if (!pipelined) env.push_back("NEPHRUN_PIPELINE=off");
  return env;
}

Reference reference_run(const History& h, const std::string& log_name) {
  RunDir dir(h);
  dir.prepare();
  ChildOptions o;
  o.env = environment(1, false);
  const ChildResult r = run_child(program_path("nephrun"), sample::command_arguments("", log_name), dir.path(), o);
  const std::string log = log_name.empty() ? r.out : read_file(dir.file(log_name));
  if (classify(r, log) != End::Normal) ADD_FAILURE() << describe(r, log);
  Reference ref{log, {}};
  for (int u = 11; u <= 22; ++u) ref.outputs[u - 11] = read_file(dir.output(u));
  return ref;
}

std::string stop_line(const char* signal_name, long step) {
  const std::string head = "nephrun: stopped by " + std::string(signal_name);
  if (step == 0) return head + " before the first step: the outputs hold no step\n";
  return head + " after step " + std::to_string(step) + ": the outputs and the log end with that step\n";
}

// The checks of a run stopped after `steps` steps. The log is the reference
// log up to the same point: without its closing lines (the records-
// transferred line and the banner) after a step, and up to the first step's
// first label line before any. Every output holds `steps` whole steps, the
// reference's first ones. For steps -1 (a SIGKILL) an output holds the first
// bytes of the reference's: whole fields, and the field a write was on when
// the kill came may be cut short (a write ends early on a fatal signal, and
// the writer's blocks need not end at a field's end).
void expect_stopped_after(const RunDir& dir, const History& h, const Reference& ref, const std::string& log,
                          long steps) {
  const std::vector<std::string> lines = split_lines(ref.log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(records_transferred(ref.log), h.options.steps);
  std::size_t kept = lines.size() - 2;  // from the end of step 1 on
  if (steps == 0) {
    kept = 0;
    while (kept < lines.size() && lines[kept].rfind(" GRID ", 0) != 0) ++kept;
  }
  std::string want;
  for (std::size_t k = 0; k < kept; ++k) want += lines[k] + "\n";
  EXPECT_EQ(log, want) << "log of the stopped run:\n" << log;

  const Outputs out = check_outputs(dir, h.nlev, h.nblks);
  if (steps >= 0) {
    EXPECT_EQ(out.problem, "");
    EXPECT_EQ(out.steps, steps);
  } else if (!out.problem.empty()) {
    EXPECT_TRUE(std::regex_match(out.problem, std::regex("unit [0-9]+: damaged after [0-9]+ whole fields")))
        << out.problem;
  }
  for (int u = 11; u <= 22; ++u) {
    const std::string got = read_file(dir.output(u));
    const std::string& want = ref.outputs[u - 11];
    ASSERT_LE(got.size(), want.size()) << "unit " << u;
    EXPECT_TRUE(got == want.substr(0, got.size())) << "unit " << u << " differs from the uninterrupted run";
  }
}

struct StopCase {
  const char* name;
  int signal;
  const char* signal_name;
  const char* hook_name;  // as NEPHRUN_TEST_RAISE_AFTER_STEP names it
  int threads;
  bool pipelined;
  int after_step;
  bool log_on_stdout = false;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopBySignal : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopBySignal, EndsByTheSignalWithWholeStepsAndTheLogUpToThem) {
  const StopCase& c = GetParam();
  const History& h = history();
  const std::string log_name = c.log_on_stdout ? "" : "run.log";
  const Reference ref = reference_run(h, log_name);
  RunDir dir(h);
  dir.prepare();
  ChildOptions o;
  o.env = environment(c.threads, c.pipelined);
  o.env.push_back("NEPHRUN_TEST_RAISE_AFTER_STEP=" + std::to_string(c.after_step) + " " + c.hook_name);
  o.env.push_back("NEPHRUN_PROFILE=" + dir.file("profile"));
  const ChildResult r = run_child(program_path("nephrun"), sample::command_arguments("", log_name), dir.path(), o);
  const std::string log = c.log_on_stdout ? r.out : read_file(dir.file(log_name));
  ASSERT_EQ(r.signal, c.signal) << describe(r, log);
  EXPECT_EQ(r.err, stop_line(c.signal_name, c.after_step));
  if (!c.log_on_stdout) {
    EXPECT_EQ(r.out, "");
  }
  expect_stopped_after(dir, h, ref, log, c.after_step);
  // The schedule asked for is the one that ran (the profile is written as
  // each step ends).
  if (c.after_step == 0) return;
  const std::string profile = read_file(dir.file("profile"));
  EXPECT_NE(profile.find(c.pipelined ? "\npipeline on\n" : "\npipeline off\n"), std::string::npos) << profile;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopBySignal,
    ::testing::Values(StopCase{"TermInOrder", SIGTERM, "SIGTERM", "TERM", 1, false, 2},
                      StopCase{"TermInOrderBeforeTheFirstStep", SIGTERM, "SIGTERM", "TERM", 1, false, 0},
                      StopCase{"TermPipelinedBeforeTheFirstStep", SIGTERM, "SIGTERM", "TERM", 4, true, 0},
                      StopCase{"TermPipelined", SIGTERM, "SIGTERM", "SIGTERM", 4, true, 3},
                      StopCase{"IntInOrderAfterTheFirstStep", SIGINT, "SIGINT", "INT", 1, false, 1},
                      StopCase{"IntPipelinedAfterTheFirstStep", SIGINT, "SIGINT", "2", 4, true, 1},
                      StopCase{"XcpuInOrderAfterTheLastStep", SIGXCPU, "SIGXCPU", "XCPU", 1, false, kSteps},
                      StopCase{"XcpuPipelinedAfterTheLastStep", SIGXCPU, "SIGXCPU", "24", 4, true, kSteps},
                      StopCase{"TermInOrderLogOnStandardOutput", SIGTERM, "SIGTERM", "TERM", 1, false, 4, true},
                      StopCase{"TermPipelinedLogOnStandardOutput", SIGTERM, "SIGTERM", "TERM", 4, true, 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal from another process, at whatever point of a step it lands: the
// run still stops at the end of a step, the one it names. A SIGKILL, which no
// program can catch, still leaves the log of the steps done and outputs that
// begin as the uninterrupted run's.
TEST(StopBySignal, AKillDuringTheRunStopsAtTheEndOfAStep) {
  sample::HistoryOptions options = small_history(40, 32);
  options.ilg = 65;
  options.ilat = 32;
  options.levels = 20;
  const History h = History::make(options);
  const Reference ref = reference_run(h, "run.log");
  for (int sig : {SIGTERM, SIGKILL}) {
    for (bool pipelined : {false, true}) {
      SCOPED_TRACE(std::string(sig == SIGTERM ? "SIGTERM " : "SIGKILL ") + (pipelined ? "pipelined" : "in order"));
      RunDir dir(h);
      dir.prepare();
      const std::string progress = dir.file("progress");
      ChildOptions o;
      o.env = environment(pipelined ? 4 : 1, pipelined);
      o.env.push_back("NEPHRUN_PROGRESS_FILE=" + progress);
      bool sent = false;
      o.while_running = [&](int pid) {
        if (!sent && std::atol(read_file(progress).c_str()) >= 2) sent = ::kill(pid, sig) == 0;
      };
      const ChildResult r =
          run_child(program_path("nephrun"), sample::command_arguments("", "run.log"), dir.path(), o);
      const std::string log = read_file(dir.file("run.log"));
      ASSERT_TRUE(sent);
      ASSERT_EQ(r.signal, sig) << describe(r, log);
      if (sig == SIGKILL) {
        EXPECT_EQ(r.err, "");
        expect_stopped_after(dir, h, ref, log, -1);
        continue;
      }
      std::smatch m;
      ASSERT_TRUE(std::regex_match(r.err, m, std::regex("nephrun: stopped by SIGTERM after step ([0-9]+): .*\n")))
          << r.err;
      const long step = std::stol(m[1]);
      EXPECT_GE(step, 2);
      EXPECT_LT(step, 40);
      expect_stopped_after(dir, h, ref, log, step);
    }
  }
}

}  // namespace
}  // namespace nephrun::testing::robust
