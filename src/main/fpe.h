// Floating-point exceptions: overflow, division by zero and invalid
// operations end the run; underflow flushes to zero.
#pragma once

#include <string>

#include "common/numeric.h"

namespace nephrun {

// Turns the traps and flush-to-zero on for the calling thread and installs
// the handler (once per process). The handler prints one line beginning
// "0*** ERROR *** FLOATING-POINT EXCEPTION" with the kind and, where known, the
// step and row, flushes every unit and aborts without the banner.
void enable_fp_traps();

// Where the calling thread is in the run, for the handler's line (0: not
// known).
void set_fp_context_step(integer step);
void set_fp_context_row(integer row);

// Runs work(arg) with a trap turned into a return: when an exception traps
// inside, the work is abandoned where it is and the trap's kind (the signal's
// si_code, never 0) is returned, with the thread's step and row at that
// moment; 0 when the work completed. The thread's traps and flush-to-zero are
// set again before returning. For work whose error line must wait for its
// turn (a row of a step, the next step's reads).
struct FpTrap {
  int code = 0;
  integer step = 0, row = 0;
};
FpTrap run_trapping(void (*work)(void*), void* arg);
template <class Work>
FpTrap run_trapping(Work& work) {
  return run_trapping([](void* w) { (*static_cast<Work*>(w))(); }, &work);
}

// The handler's error line for a trap: "0*** ERROR *** FLOATING-POINT
// EXCEPTION: " and the kind, then " IN STEP s" and ", ROW r" where known.
std::string fp_trap_line(const FpTrap& trap);

}  // namespace nephrun
