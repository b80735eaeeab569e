// Floating-point exceptions: overflow, division by zero and invalid
// operations end the run; underflow flushes to zero.
#pragma once

#include "common/numeric.h"

namespace nephrun {

// Turns the traps and flush-to-zero on for the calling thread and installs
// the handler (once per process). The handler prints one line beginning
// "0*** ERROR *** FLOATING-POINT EXCEPTION" with the kind and, where known, the
// step and row, flushes every unit and aborts without the banner.
void enable_fp_traps();

// Where the run is, for the handler's line (0: not known). The row is kept per
// thread.
void set_fp_context_step(integer step);
void set_fp_context_row(integer row);

}  // namespace nephrun
