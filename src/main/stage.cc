#include "main/stage.h"

#include "main/fpe.h"

namespace nephrun {

namespace {

struct StageCall {
  void (*work)(void*);
  void* arg;

  // Inside the return point: a held end stops the work here, where its
  // exception is caught, and never crosses the return point.
  void operator()() const {
    try {
      work(arg);
    } catch (const RunEndHeld&) {
    }
  }
};

}  // namespace

HeldOutcome run_stage(integer step, void (*work)(void*), void* arg) {
  HeldOutcome found;
  {
    const HoldEnds hold(found);
    set_fp_context_step(step);
    set_fp_context_row(0);
    StageCall call{work, arg};
    const FpTrap trap = run_trapping(call);
    if (trap.code != 0) found.end = ErrorLineEnd{fp_trap_line(trap)};
  }
  return found;
}

}  // namespace nephrun
