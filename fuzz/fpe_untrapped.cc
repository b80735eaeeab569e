// The floating-point set-up of the program for the in-process fuzz target:
// flush-to-zero as in the program, but no traps and no SIGFPE handler.
//
// In the program, an overflow, a division by zero or an invalid operation
// ends the run with its error line; that is a specified end, not a finding.
// In-process, a trap could not be unwound, so the fuzz target runs untrapped:
// such values flow on as infinities and NaNs, and the one way they could turn
// into undefined behaviour, a conversion to an integer, is caught by UBSan's
// float-cast-overflow check.
#include <xmmintrin.h>

#include "main/fpe.h"

namespace nephrun {

void enable_fp_traps() { _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON); }

void set_fp_context_step(integer) {}
void set_fp_context_row(integer) {}

FpContext::FpContext(integer, integer) : outer_step_(0), outer_row_(0) {}
FpContext::~FpContext() {}

FpTrap run_trapping(void (*work)(void*), void* arg) {
  work(arg);
  return FpTrap{};
}

bool inside_trap_return_point() { return false; }

std::string fp_trap_line(const FpTrap&) { return "0*** ERROR *** FLOATING-POINT EXCEPTION"; }

}  // namespace nephrun
