// One stage of a step, run so that what it finds comes back as a value.
//
// run_stage is the one way a stage of a step runs, on whichever thread runs
// it. For the stage's duration it sets up, in this order:
//   1. the holding of the thread's lines and end (HoldEnds, jobctl/held_end.h),
//      so that the stage prints nothing and ends nothing itself;
//   2. the step that a trap's line names (the row: none);
//   3. the return point for traps (run_trapping, main/fpe.h).
// The holding and the return point are put back on every path out by scope
// guards (the return point's frame lives inside the holding's).
// Inside the return point an end the stage reaches (a held end, thrown as
// RunEndHeld) is caught, so nothing unwinds past the return point; a trap
// comes back to it and becomes the trap's error line. Either way run_stage
// returns the stage's outcome: the lines it would have printed and the end it
// would have reached, for the committing thread to release in its turn.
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

}  // namespace nephrun
