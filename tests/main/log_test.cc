// The printed log of a complete run, line by line against a reviewed copy,
// and the card files the run leaves behind.
#include <gtest/gtest.h>

#include "main/run_fixture.h"

namespace nephrun::testing {
namespace {

TEST(RunLog, MatchesTheReviewedLogLineByLine) {
  sample::HistoryOptions o = RunFixture::small_history();
  o.levels = 25;  // two lines of level codes, three of level values
  RunFixture fx(o);
  RunResult r = fx.run();
  ASSERT_TRUE(r.exited_normally()) << r.out << r.err;
  const std::vector<std::string> got = split_lines(r.out);
  const std::vector<std::string> want =
      split_lines(read_file(std::string(NEPHRUN_SOURCE_DIR) + "/tests/main/golden/two_step_run.log"));
  ASSERT_FALSE(want.empty());
  for (std::size_t k = 0; k < want.size() && k < got.size(); ++k) EXPECT_EQ(got[k], want[k]) << "line " << k + 1;
  EXPECT_EQ(got.size(), want.size());
}

TEST(RunLog, CardSplitLeavesTheNextProgramsSection) {
  RunFixture fx;
  ASSERT_TRUE(fx.run().exited_normally());
  const std::string first = sample::control_card(RunFixture::small_history());
  EXPECT_EQ(read_file(fx.path("Ftn_Unit_5")), first + "\n");
  EXPECT_EQ(read_file(fx.path("Input_Cards")), (std::string("  NEXTPROG     1") + std::string(64, ' ')) + "\n");
}

TEST(RunLog, LogNamedOnTheCommandLineIsAppended) {
  RunFixture fx;
  write_file(fx.path("run.log"), "earlier job step\n");
  std::vector<std::string> args = sample::command_arguments("", "run.log");
  RunResult r = fx.run_with(args);
  ASSERT_TRUE(r.exited_normally()) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines = split_lines(read_file(fx.path("run.log")));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier job step");
  EXPECT_EQ(lines[1].rfind(" ** nephrun(", 0), 0u) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 3), " **");
  EXPECT_EQ(lines.back(), banner("NEPHRUN", 0));
}

// The README's main-job command, on a smaller grid: the sample tool, the run
// and the summary of every step.
TEST(SampleCommand, SampleHistoryRunsAndSummarises) {
  TempDir dir;
  RunResult made = run_program(program_path("nephrun-sample"),
                               {"--grid", "17x8", "--levels", "12", "--steps", "3", dir.path()}, dir.path());
  ASSERT_TRUE(made.exited_normally()) << made.err;
  RunResult r = run_program(program_path("nephrun"), sample::command_arguments("", "nephrun.log"), dir.path());
  ASSERT_TRUE(r.exited_normally()) << r.err;
  for (const char* f : sample::kOutputFiles) EXPECT_GT(read_file(dir.file(f)).size(), 0u) << f;
  RunResult s = run_program(program_path("nephrun-sample"), {"--summary", "clds.rec"}, dir.path());
  ASSERT_TRUE(s.exited_normally()) << s.err;
  EXPECT_EQ(split_lines(s.out).size(), 3u) << s.out;
  EXPECT_EQ(s.out.rfind("step        0: mean total cloud cover 0.", 0), 0u) << s.out;
}

}  // namespace
}  // namespace nephrun::testing
