// Stages of a step and the threads that run them: what a held stage returns
// for every kind of end, the trap return point after a held end, and the
// role check that stops a log line or an end of the run on a thread of the
// program's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "jobctl/held_end.h"
#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "main/fpe.h"
#include "main/row_driver.h"
#include "main/stage.h"

namespace nephrun::testing {
namespace {

// A division by zero the compiler cannot see coming.
void divide_by_zero() {
  volatile real zero = 0.0;
  volatile real r = 1.0 / zero;
  (void)r;
}

// The same as a stage's trapping computation.
void divide_by_zero_in_the_computation() {
  trapping_computation([] { divide_by_zero(); });
}

// Runs work on a pipeline lane and waits for it.
template <class Work>
void on_lane(PipelineLane& lane, Work& work) {
  struct Call final : LaneWork {
    explicit Call(Work& w) : work(w) {}
    void run() override { work(); }
    Work& work;
  } call(work);
  lane.start(call);
  lane.wait();
}

const char* const kTrapLine = "0*** ERROR *** FLOATING-POINT EXCEPTION: DIVISION BY ZERO IN STEP 5";

struct EndCase {
  const char* name;
  void (*work)();
  HeldEnd expected;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class HeldStage : public ::testing::TestWithParam<EndCase> {};

// Each end comes back as what it is, after the stage's lines; the thread is
// then outside every return point and holds nothing.
TEST_P(HeldStage, ReturnsItsLinesAndItsEnd) {
  const EndCase& c = GetParam();
  PipelineLane lane(enable_fp_traps);
  HeldOutcome found;
  bool left_clean = false;
  auto stage = [&] {
    found = run_stage(5, [&] {
      log_line(" A LINE");
      c.work();
      log_line(" NOT REACHED AFTER AN END");
    });
    left_clean = !inside_trap_return_point() && held_outcome_of_this_thread() == nullptr;
  };
  on_lane(lane, stage);
  EXPECT_TRUE(left_clean);
  ASSERT_FALSE(found.lines.empty());
  EXPECT_EQ(found.lines[0], " A LINE");
  EXPECT_EQ(found.end.index(), c.expected.index());
  if (const auto* e = std::get_if<RoutineEnd>(&found.end)) {
    EXPECT_EQ(e->name, std::get<RoutineEnd>(c.expected).name);
    EXPECT_EQ(e->code, std::get<RoutineEnd>(c.expected).code);
  }
  if (const auto* e = std::get_if<ErrorLineEnd>(&found.end)) {
    EXPECT_EQ(e->line, std::get<ErrorLineEnd>(c.expected).line);
  }
  EXPECT_EQ(found.lines.size(), c.expected.index() == 0 ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HeldStage,
    ::testing::Values(EndCase{"None", [] {}, NoEnd{}},
                      EndCase{"Routine", [] { xit("NEPHRUN", 0); }, RoutineEnd{"NEPHRUN", 0}},
                      EndCase{"RoutineError", [] { xit("RECPUT", -1); }, RoutineEnd{"RECPUT", -1}},
                      EndCase{"ErrorLine", [] { fatal_error("0*** ERROR *** X"); }, ErrorLineEnd{"0*** ERROR *** X"}},
                      EndCase{"Abort", [] { abort_run(); }, AbortEnd{}},
                      EndCase{"Normal", [] { end_run_normally(); }, NormalEnd{}},
                      EndCase{"Trap", divide_by_zero_in_the_computation, ErrorLineEnd{kTrapLine}}),
    [](const auto& info) { return std::string(info.param.name); });

// The reads of a step past the end of unit 3 end in a held end (a held xit
// thrown through the reads). A trap later on the same thread is the trap it
// is: inside a later stage its error line, outside every stage the handler's
// line and the end of the run, never a jump into the frame of the stage that
// ended.
TEST(HeldStage, LaterTrapOnTheThreadIsReportedAsATrap) {
  PipelineLane lane(enable_fp_traps);
  HeldOutcome ended, trapped;
  auto stages = [&] {
    ended = run_stage(4, [] { xit("NEPHRUN", 0); });
    trapped = run_stage(5, [] { divide_by_zero_in_the_computation(); });
  };
  on_lane(lane, stages);
  ASSERT_TRUE(std::holds_alternative<RoutineEnd>(ended.end));
  ASSERT_TRUE(std::holds_alternative<ErrorLineEnd>(trapped.end));
  EXPECT_EQ(std::get<ErrorLineEnd>(trapped.end).line, kTrapLine);
}

// The handler's line goes to the log, standard output here: the child sends
// it to standard error, which the death test reads.
void log_to_standard_error() { ::dup2(2, 1); }

// The shape of a stage that lets its end unwind through the return point: the
// holding outside, the end caught outside too.
void end_thrown_through_the_return_point(void (*end)()) {
  HeldOutcome found;
  const HoldEnds hold(found);
  try {
    run_trapping(end);
  } catch (const RunEndHeld&) {
  }
}

TEST(HeldStageDeathTest, TrapOutsideAStageAfterAHeldEndEndsTheRunWithItsLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*end)();
  };
  struct Way {
    const char* name;
    void (*run)(void (*end)());
  };
  for (const Way& way : {Way{"a held stage", [](void (*end)()) { run_stage(4, end); }},
                         Way{"an end thrown through the return point", end_thrown_through_the_return_point}}) {
    for (const Case& c : {Case{"the end of unit 3", [] { xit("NEPHRUN", 0); }},
                          Case{"an error end", [] { fatal_error("0 NEPHRUN: X"); }},
                          Case{"a trap", divide_by_zero_in_the_computation}}) {
      EXPECT_DEATH(
          {
            log_to_standard_error();
            PipelineLane lane(enable_fp_traps);
            auto after_held_end = [&] {
              way.run(c.end);
              if (inside_trap_return_point()) std::abort();
              set_fp_context_step(5);
              divide_by_zero();
            };
            on_lane(lane, after_held_end);
          },
          "FLOATING-POINT EXCEPTION: DIVISION BY ZERO IN STEP 5")
          << "after " << c.name << " in " << way.name;
    }
  }
}

// Only the trapping computation of a stage is inside a return point: a trap in
// the rest of the stage (where its strings and vectors are built) is no
// computation's and ends the run by the handler, naming the stage's step. The
// step is the thread's own again after the stage, however the stage ended.
TEST(HeldStageDeathTest, ATrapOutsideTheComputationEndsTheRunAndTheStepComesBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log_to_standard_error();
        PipelineLane lane(enable_fp_traps);
        auto stage = [] { run_stage(4, [] { divide_by_zero(); }); };
        on_lane(lane, stage);
      },
      "FLOATING-POINT EXCEPTION: DIVISION BY ZERO IN STEP 4\n");
  for (void (*end)() : {+[] {}, +[] { xit("NEPHRUN", 0); }, divide_by_zero_in_the_computation}) {
    EXPECT_DEATH(
        {
          log_to_standard_error();
          PipelineLane lane(enable_fp_traps);
          auto after_stage = [&] {
            set_fp_context_step(7);
            set_fp_context_row(3);
            run_stage(4, end);
            divide_by_zero();
          };
          on_lane(lane, after_stage);
        },
        "FLOATING-POINT EXCEPTION: DIVISION BY ZERO IN STEP 7, ROW 3\n");
  }
}

// A pool's workers other than the calling thread may neither print nor end
// the run; worker 0 waits until another worker has taken a task, so that one
// does.
template <class Work>
void on_another_worker(Work work) {
  WorkerPool pool(2, enable_fp_traps);
  std::atomic<bool> taken{false};
  pool.parallel_for(2, [&](int worker, integer) {
    if (worker == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!taken && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return;
    }
    taken = true;
    work();
  });
}

TEST(ThreadRoleDeathTest, PoolWorkerOrLaneOutsideAStageStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(on_another_worker([] { log_line(" A LINE"); }),
               "programming error: a log line on a pool worker outside a held stage");
  EXPECT_DEATH(on_another_worker([] { xit("NEPHRUN", -1); }),
               "programming error: an end of the run on a pool worker outside a held stage");
  EXPECT_DEATH(
      {
        PipelineLane lane(enable_fp_traps);
        auto print = [] { log_line(" A LINE"); };
        on_lane(lane, print);
      },
      "programming error: a log line on a pipeline lane outside a held stage");
}

TEST(ThreadRole, HeldStageOnAPoolWorkerKeepsItsLine) {
  HeldOutcome found;
  on_another_worker([&] { found = run_stage(1, [] { log_line(" HELD"); }); });
  ASSERT_EQ(found.lines.size(), 1u);
  EXPECT_EQ(found.lines[0], " HELD");
}

}  // namespace
}  // namespace nephrun::testing
