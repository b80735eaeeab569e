// The progress line's counts: the singular, the steps of the history when a
// caller names them, and the count file a calling program reads instead.
#include <gtest/gtest.h>

#include "common/counted.h"
#include "main/usage.h"
#include "support/run_fixture.h"

namespace nephrun::testing {
namespace {

TEST(ProgressCount, TextAgreesWithItsNumbers) {
  struct Case {
    long long done, total;
    const char* text;
  };
  // A total of 0 means the total is unknown, and the noun then follows the steps done. Otherwise
  // it follows the total: 1 of 240 gives "steps", 0 of 1 gives "step".
  for (const Case& c : {Case{0, 0, "0 steps"}, Case{1, 0, "1 step"}, Case{2, 0, "2 steps"}, Case{1, 1, "1 of 1 step"},
                        Case{0, 1, "0 of 1 step"}, Case{1, 240, "1 of 240 steps"}, Case{240, 240, "240 of 240 steps"}})
    EXPECT_EQ(counted(c.done, c.total, "step"), c.text) << c.done << " of " << c.total;
  // The rate is printed with two decimals, so 0.5 becomes "0.50".
  EXPECT_EQ(progress_text(1, 0, 0.5, ""), "nephrun: 1 step done, 0.50 steps/s");
  EXPECT_EQ(progress_text(3, 8, 1.25, ", about 4 s left"), "nephrun: 3 of 8 steps done, 1.25 steps/s, about 4 s left");
}

// Both tests below search the captured stderr, one for the progress line and one for its absence,
// so both run with stderr on a terminal.
RunResult run_on_terminal(const RunFixture& fx, const std::vector<std::string>& env) {
  RunOptions o;
  o.env = env;
  o.stderr_on_terminal = true;
  return run_program(program_path("nephrun"), sample::command_arguments("", "run.log"), fx.dir(), o);
}

TEST(ProgressCount, StepsOfTheHistoryWhenTheCallerNamesThem) {
  RunFixture fx;  // two steps
  RunResult r = run_on_terminal(fx, {"NEPHRUN_TOTAL_STEPS=2"});
  ASSERT_TRUE(r.exited_normally()) << r.err;
  // The carriage return starts each update on the same terminal line. The searched text stops at
  // the comma because the rate after it differs from run to run.
  EXPECT_NE(r.err.find("\rnephrun: 1 of 2 steps done, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\rnephrun: 2 of 2 steps done, "), std::string::npos) << r.err;
  // A value that is no count of steps is passed over.
  for (const char* bad : {"NEPHRUN_TOTAL_STEPS=", "NEPHRUN_TOTAL_STEPS=0", "NEPHRUN_TOTAL_STEPS=-2",
                          "NEPHRUN_TOTAL_STEPS=2x"}) {
    // A run takes its section from the card file, so each value needs a fresh fixture.
    RunFixture again;
    RunResult b = run_on_terminal(again, {bad});
    ASSERT_TRUE(b.exited_normally()) << bad << b.err;
    EXPECT_NE(b.err.find("\rnephrun: 1 step done, "), std::string::npos) << bad << b.err;
    EXPECT_EQ(b.err.find(" of "), std::string::npos) << bad << b.err;
  }
}

TEST(ProgressCount, ACountFileInsteadOfTheLine) {
  RunFixture fx;
  RunResult r = run_on_terminal(fx, {"NEPHRUN_PROGRESS_FILE=" + fx.path("progress")});
  ASSERT_TRUE(r.exited_normally()) << r.err;
  EXPECT_EQ(r.err.find("nephrun:"), std::string::npos) << r.err;
  // After two steps the file holds just the latest count, not "1" and "2" on separate lines.
  EXPECT_EQ(read_file(fx.path("progress")), "2\n");
}

}  // namespace
}  // namespace nephrun::testing
