// Ends held back: under a holding every log line and end of the run is kept
// as what it is, and released in its turn it prints and ends exactly as the
// call would have at once (each compared in child processes, by death
// tests); holdings nest.
#include "jobctl/held_end.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "support/test_support.h"

namespace nephrun::testing {
namespace {

struct EndCase {
  const char* name;
  std::function<void()> end;  // one end of the run (or none)
  std::size_t kind;           // its HeldEnd alternative
  bool aborts;                // else exits with `status`
  int status;
};

const std::vector<EndCase>& end_cases() {
  static const std::vector<EndCase> cases = {
      {"NoEnd", [] {}, 0, false, 0},
      {"RoutineEndThatAborts", [] { xit("RECGET", -3); }, 1, true, 0},
      {"RoutineEndThatExits", [] { xit("NEPHRUN", 0); }, 1, false, 0},
      {"RoutineEndBelowMinusHundred", [] { xit("NEPHRUN", -101); }, 1, false, 0},
      {"ErrorLine", [] { fatal_error("0*** ERROR *** HELD"); }, 2, true, 0},
      {"Abort", [] { abort_run(); }, 3, true, 0},
      {"Normal", [] { end_run_normally(); }, 4, false, 0},
  };
  return cases;
}

// Runs `body` in a child process with the log in `log`; the parent checks
// the child's end and returns the log's lines.
std::vector<std::string> child_run(const EndCase& c, const std::string& log, const std::function<void()>& body) {
  const auto child = [&] {
    connect_unit(6, log, UnitForm::Text);
    body();
    end_run_normally();
  };
  if (c.aborts) {
    EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGABRT), "") << c.name;
  } else {
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(c.status), "") << c.name;
  }
  return split_lines(read_file(log));
}

TEST(HeldEnds, KeepEachEndAsWhatItIsAndReleaseItAsTheCallWould) {
  // The children fork from here and write the logs this test reads.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  for (const EndCase& c : end_cases()) {
    SCOPED_TRACE(c.name);
    HeldOutcome held;
    bool unwound = false;
    {
      const HoldEnds hold(held);
      try {
        log_line(" BEFORE THE END");
        c.end();
      } catch (const RunEndHeld&) {
        unwound = true;
      }
    }
    EXPECT_EQ(unwound, c.kind != 0);
    EXPECT_EQ(held.end.index(), c.kind);
    EXPECT_EQ(held.ends(), c.kind != 0);
    EXPECT_EQ(held.lines, std::vector<std::string>{" BEFORE THE END"});

    const std::vector<std::string> at_once = child_run(c, dir.file(std::string(c.name) + ".now"), [&] {
      log_line(" BEFORE THE END");
      c.end();
    });
    const std::vector<std::string> released =
        child_run(c, dir.file(std::string(c.name) + ".held"), [&] { release(held); });
    EXPECT_EQ(released, at_once);
    ASSERT_FALSE(at_once.empty());
    EXPECT_EQ(at_once.front(), " BEFORE THE END");
  }
}

TEST(HeldEnds, NestAndGiveTheOuterHoldingBack) {
  HeldOutcome outer, inner;
  {
    const HoldEnds hold_outer(outer);
    log_line(" OUTER 1");
    {
      const HoldEnds hold_inner(inner);
      EXPECT_EQ(held_outcome_of_this_thread(), &inner);
      log_line(" INNER");
      try {
        xit("INNER", -2);
      } catch (const RunEndHeld&) {
      }
    }
    EXPECT_EQ(held_outcome_of_this_thread(), &outer);
    log_line(" OUTER 2");
  }
  EXPECT_EQ(held_outcome_of_this_thread(), nullptr);
  EXPECT_EQ(outer.lines, (std::vector<std::string>{" OUTER 1", " OUTER 2"}));
  EXPECT_FALSE(outer.ends());
  EXPECT_EQ(inner.lines, std::vector<std::string>{" INNER"});
  ASSERT_TRUE(std::holds_alternative<RoutineEnd>(inner.end));
  EXPECT_EQ(std::get<RoutineEnd>(inner.end).name, "INNER");
  EXPECT_EQ(std::get<RoutineEnd>(inner.end).code, -2);
}

}  // namespace
}  // namespace nephrun::testing
