// The printed log of a complete run, line by line against a reviewed copy,
// the values of its outputs against a reviewed table, and the card files the
// run leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "support/run_fixture.h"

namespace nephrun::testing {
namespace {

// The run of the reviewed copies: 9 x 4 points, 25 levels, two steps.
sample::HistoryOptions two_step_history() {
  sample::HistoryOptions o = RunFixture::small_history();
  o.levels = 25;  // two lines of level codes, three of level values
  return o;
}

void expect_lines(const std::vector<std::string>& got, const std::string& golden) {
  const std::vector<std::string> want =
      split_lines(read_file(std::string(NEPHRUN_SOURCE_DIR) + "/tests/main/golden/" + golden));
  ASSERT_FALSE(want.empty()) << golden;
  for (std::size_t k = 0; k < want.size() && k < got.size(); ++k)
    EXPECT_EQ(got[k], want[k]) << golden << " line " << k + 1;
  EXPECT_EQ(got.size(), want.size()) << golden;
}

TEST(RunLog, MatchesTheReviewedLogLineByLine) {
  RunFixture fx(two_step_history());
  RunResult r = fx.run();
  ASSERT_TRUE(r.exited_normally()) << r.out << r.err;
  expect_lines(split_lines(r.out), "two_step_run.log");
}

// The second step of every output unit (the first step's state must not leak
// into it), decoded by the record library, at a few points and levels of the
// level units and every block of the block units. Each line: unit, name,
// level word, point, value (%.17g, so exact).
TEST(RunValues, SecondStepMatchesTheReviewedValues) {
  RunFixture fx(two_step_history());
  RunResult r = fx.run();
  ASSERT_TRUE(r.exited_normally()) << r.out << r.err;
  // Points: the first, a cloudy one of row 1, the repeat of the first, and two
  // cloudy ones of row 4. Levels (0-based places in a step): the top and
  // code 34 (in the dry stratosphere, without cloud), and codes 275, 650,
  // 816 and 995, where these points have cloud.
  const long points[] = {1, 8, 9, 32, 35};
  const std::set<long> levels = {0, 2, 10, 18, 21, 24};
  std::vector<std::string> got;
  for (int u = 11; u <= 22; ++u) {
    std::vector<std::string> lines;
    long index = 0;  // fields read so far on this unit
    const long per_step = u == 11 || u == 13 ? 1 : u >= 20 ? 4 : 25;
    const long fields = read_fields_through_library(
        fx.output(u), [&](const std::int64_t* label, const double* values, long count) {
          const long k = index++ - per_step;  // the field's place in the second step
          if (k < 0 || (per_step == 25 && !levels.count(k))) return;
          char name[5] = {};
          std::memcpy(name, &label[2], 4);
          for (long ij : points) {
            if (ij > count) continue;
            char line[96];
            std::snprintf(line, sizeof line, "%d %s %lld %ld %.17g", u, name, static_cast<long long>(label[3]), ij,
                          values[ij - 1]);
            lines.push_back(line);
          }
        });
    EXPECT_EQ(fields, 2 * per_step) << "unit " << u;
    got.insert(got.end(), lines.begin(), lines.end());
  }
  expect_lines(got, "two_step_values.txt");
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
