// Floating-point traps: each kind that ends the run comes back from
// run_trapping as its code with the thread's step and row, leaves the
// floating-point environment as it was and no flag standing, and nests;
// underflow flushes to zero without a trap; outside every return point the
// handler ends the run with its one line (a child process, by a death test).
#include "main/fpe.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "support/test_support.h"

namespace nephrun {
namespace {

// Kept out of the optimiser's reach, so that each operation happens when
// the test says.
volatile real zero = 0.0, one = 1.0, huge = std::numeric_limits<real>::max(), tiny = 1.0e-300;

struct TrapCase {
  const char* name;
  void (*work)();
  int code;
  const char* kind;  // in the handler's line
};

const TrapCase kTraps[] = {
    {"DivisionByZero", [] { zero = one / zero; }, FPE_FLTDIV, "DIVISION BY ZERO"},
    {"Overflow", [] { huge = huge * 2.0; }, FPE_FLTOVF, "OVERFLOW"},
    {"Invalid", [] { zero = zero / zero; }, FPE_FLTINV, "INVALID OPERATION"},
};

class FpTraps : public ::testing::Test {
 protected:
  void SetUp() override {
    std::fegetenv(&outside_);
    enable_fp_traps();
  }
  void TearDown() override { std::fesetenv(&outside_); }
  std::fenv_t outside_;
};

TEST_F(FpTraps, EachKindComesBackWithItsStepAndRowAndTheEnvironmentAsItWas) {
  for (const TrapCase& c : kTraps) {
    SCOPED_TRACE(c.name);
    zero = 0.0;
    one = 1.0;
    huge = std::numeric_limits<real>::max();
    const FpContext where(7, 3);
    auto work = [&] {
      set_fp_context_row(5);
      c.work();
      ADD_FAILURE() << "no trap";
    };
    const FpTrap trap = run_trapping(work);
    EXPECT_EQ(trap.code, c.code);
    EXPECT_EQ(trap.step, 7);
    EXPECT_EQ(trap.row, 5);
    EXPECT_FALSE(inside_trap_return_point());
    EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
    EXPECT_EQ(fegetexcept(), FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID);  // the traps still on
    EXPECT_EQ(fp_trap_line(trap),
              std::string("0*** ERROR *** FLOATING-POINT EXCEPTION: ") + c.kind + " IN STEP 7, ROW 5");
  }
}

TEST_F(FpTraps, WorkThatCompletesGivesNoTrapAndUnderflowFlushesToZero) {
  real flushed = 1.0;
  auto work = [&] {
    EXPECT_TRUE(inside_trap_return_point());
    flushed = tiny * tiny;
  };
  const FpTrap trap = run_trapping(work);
  EXPECT_EQ(trap.code, 0);
  EXPECT_EQ(flushed, 0.0);
  EXPECT_FALSE(inside_trap_return_point());
}

TEST_F(FpTraps, ATrapReturnsToTheInnermostReturnPoint) {
  FpTrap inner;
  bool outer_went_on = false;
  auto outer_work = [&] {
    auto inner_work = [] { zero = one / zero; };
    zero = 0.0;
    inner = run_trapping(inner_work);
    EXPECT_TRUE(inside_trap_return_point());
    outer_went_on = true;
  };
  const FpTrap outer = run_trapping(outer_work);
  EXPECT_EQ(inner.code, FPE_FLTDIV);
  EXPECT_EQ(outer.code, 0);
  EXPECT_TRUE(outer_went_on);
}

TEST(FpTrapsDeathTest, OutsideEveryReturnPointTheHandlerEndsTheRunWithItsLine) {
  // The child runs the test again from its start (the pools of other tests
  // may have threads): the log's path reaches it through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<testing::TempDir> dir;  // the parent's only
  if (!std::getenv("NEPHRUN_TEST_FPE_LOG")) {
    dir = std::make_unique<testing::TempDir>();
    setenv("NEPHRUN_TEST_FPE_LOG", dir->file("log").c_str(), 1);
  }
  const std::string log = std::getenv("NEPHRUN_TEST_FPE_LOG");
  EXPECT_EXIT(
      {
        connect_unit(6, log, UnitForm::Text);
        log_line(" BEFORE THE TRAP");
        enable_fp_traps();
        set_fp_context_step(4);
        set_fp_context_row(0);
        zero = 0.0;
        zero = one / zero;
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(testing::read_file(log),
            " BEFORE THE TRAP\n0*** ERROR *** FLOATING-POINT EXCEPTION: DIVISION BY ZERO IN STEP 4\n");
  unsetenv("NEPHRUN_TEST_FPE_LOG");
}

}  // namespace
}  // namespace nephrun
