/*
 * Runs a stage's work under scope guards, so ends and traps come back as values.
 */
#include "main/stage.h"

#include "jobctl/xit.h"
#include "main/fpe.h"

namespace nephrun {

HeldOutcome run_stage(integer step, void (*work)(void*), void* arg) {
  HeldOutcome found;
  {
    // The inner block destroys both guards before found is returned.
    const HoldEnds hold(found);
    const FpContext context(step, 0);
    try {
      work(arg);
    } catch (const RunEndHeld&) {
    }
  }
  return found;
}

void trapping_computation(void (*work)(void*), void* arg) {
  const FpTrap trap = run_trapping(work, arg);
  // Code 0 means no trap; otherwise the error is raised after run_trapping has returned.
  if (trap.code != 0) fatal_error(fp_trap_line(trap));
}

}  // namespace nephrun
