// One stage of a step, run so that what it finds comes back as a value.
//
// run_stage is the one way a stage of a step runs, on whichever thread runs
// it. For the stage's duration it sets up, in this order:
//   1. the holding of the thread's lines and end (HoldEnds, jobctl/held_end.h),
//      so that the stage prints nothing and ends nothing itself;
//   2. the step that a trap's line names (the row: none).
// Both are put back on every path out by scope guards. An end the stage
// reaches (a held end, thrown as RunEndHeld) is caught there, so run_stage
// returns the stage's outcome: the lines it would have printed and the end it
// would have reached, for the committing thread to release in its turn.
//
// The stage itself runs outside every return point for traps: only its
// trapping computation runs inside one (trapping_computation, the list of
// main/fpe.h), and a trap there becomes the trap's error line, the stage's
// end. Its messages, strings and vectors are built outside.
#pragma once

#include <type_traits>

#include "common/numeric.h"
#include "jobctl/held_end.h"

namespace nephrun {

// Runs work(arg) as a stage of step `step` (as the lines name it).
HeldOutcome run_stage(integer step, void (*work)(void*), void* arg);
template <class Work>
HeldOutcome run_stage(integer step, Work&& work) {
  using Callable = std::remove_reference_t<Work>;
  return run_stage(step, [](void* w) { (*static_cast<Callable*>(w))(); },
                   const_cast<void*>(static_cast<const void*>(&work)));
}

// Runs work(arg), the trapping computation of a stage, inside a return point
// (run_trapping, main/fpe.h): a trap there ends the stage with the trap's
// error line (fatal_error, held as every end of the stage).
void trapping_computation(void (*work)(void*), void* arg);
template <class Work>
void trapping_computation(Work&& work) {
  using Callable = std::remove_reference_t<Work>;
  trapping_computation([](void* w) { (*static_cast<Callable*>(w))(); },
                       const_cast<void*>(static_cast<const void*>(&work)));
}

}  // namespace nephrun
