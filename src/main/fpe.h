// Floating-point exceptions: overflow, division by zero and invalid
// operations end the run; underflow flushes to zero.
//
// A trap inside run_trapping returns to the return point that run_trapping
// set, by a jump over every frame in between: no destructor of those frames
// runs and no exception handler sees it. So between the return point and any
// operation that may trap there may live only
//   - objects whose destructors are trivial (numbers, pointers, spans of
//     storage owned outside the return point: row storage, field arrays);
//   - objects whose destructor only puts back the floating-point
//     environment (HeldTraps of physics/held_traps.h). The return point owns
//     that environment: it takes it on entry and puts it back after a jump,
//     so what the skipped destructor would have restored is restored;
// and never a lock held, memory or a file owned by the jumped frames, a
// holding of lines and ends (HoldEnds: the holding is set up outside the
// return point, main/stage.h) or an exception in flight. The work under
// run_trapping keeps to this, and is only ever the arithmetic that may trap:
//   - a row's physics (RowDriver, on its row storage and the field arrays);
//   - a field's packing (EncodedStep::pack, into the step's buffers);
//   - in the reads of a step, the unpacking of a record into its field, the
//     first step's moisture sums and the surface pressure from its logarithm
//     (trapping_computation, main/stage.h).
// The stages' messages, strings and vectors (label lines, error lines, held
// lines, the outputs' queue) are built outside every return point: a trap
// while they are built would not be a computation's and ends the run by the
// handler.
//
// The return point itself is put back on every path out of run_trapping
// (return, jump or exception), so a trap after it on the same thread is
// never sent to a frame that is gone: outside every return point the
// handler reports the trap and ends the run.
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

// The calling thread's step and row for the object's lifetime; the ones it
// had come back on every path out (return, exception).
class FpContext {
 public:
  FpContext(integer step, integer row);
  ~FpContext();
  FpContext(const FpContext&) = delete;
  FpContext& operator=(const FpContext&) = delete;

 private:
  integer outer_step_, outer_row_;
};

// Runs work(arg) with a trap turned into a return: when an exception traps
// inside, the work is abandoned where it is and the trap's kind (the signal's
// si_code, never 0) is returned, with the thread's step and row at that
// moment; 0 when the work completed. After a trap the thread's
// floating-point environment is the one it had on entry, with no exception
// flag left standing. For work whose error line must wait for its turn (a
// row of a step, a field's packing, a stage of a step).
struct FpTrap {
  int code = 0;
  integer step = 0, row = 0;
};
FpTrap run_trapping(void (*work)(void*), void* arg);
template <class Work>
FpTrap run_trapping(Work& work) {
  return run_trapping([](void* w) { (*static_cast<Work*>(w))(); }, &work);
}

// True while the calling thread is inside run_trapping (a trap would return
// there).
bool inside_trap_return_point();

// The kind of a trap (its si_code) as the error line names it: "DIVISION
// BY ZERO", "OVERFLOW", "INVALID OPERATION" (async-signal-safe).
const char* fp_trap_kind(int code);

// The handler's error line for a trap: "0*** ERROR *** FLOATING-POINT
// EXCEPTION: " and the kind, then " IN STEP s" and ", ROW r" where known.
std::string fp_trap_line(const FpTrap& trap);

}  // namespace nephrun
