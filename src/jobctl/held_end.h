// Ends held back.
//
// Work that runs ahead of the order in which the run's events count (the
// next step's reads while a step is computed, a step's writes) holds what it
// would print and how it would end the run, and the committing thread
// releases them when their turn comes: the log and the end are then those of
// doing the work in order.
//
// While a HoldEnds is alive on a thread, every log line of that thread is
// kept in its HeldOutcome instead of being written, and an end of the run the
// thread reaches is kept there as what it is and unwinds the thread's work
// with a RunEndHeld exception, which the one that set up the holding catches
// (main/stage.h: nothing else may).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "common/numeric.h"

namespace nephrun {

// The kinds of end, one type each, as the ends of xit.h would carry them out.
struct NoEnd {};  // the work completed
struct RoutineEnd {  // xit(name, code): the banner, then the process end
  std::string name;
  integer code = 0;
};
struct ErrorLineEnd {  // fatal_error(line): the line, then an abort
  std::string line;
};
struct AbortEnd {};   // abort_run()
struct NormalEnd {};  // end_run_normally()
using HeldEnd = std::variant<NoEnd, RoutineEnd, ErrorLineEnd, AbortEnd, NormalEnd>;

// What held work found: the lines it would have printed, in order, and how
// it would have ended the run.
struct HeldOutcome {
  std::vector<std::string> lines;
  HeldEnd end;

  bool ends() const { return !std::holds_alternative<NoEnd>(end); }
};

struct RunEndHeld {};

// Holds the calling thread's lines and end in `held` for the object's
// lifetime; the holding there was before comes back on destruction.
class HoldEnds {
 public:
  explicit HoldEnds(HeldOutcome& held);
  ~HoldEnds();
  HoldEnds(const HoldEnds&) = delete;
  HoldEnds& operator=(const HoldEnds&) = delete;

 private:
  HeldOutcome* outer_;
};

// The HeldOutcome held on the calling thread, if any.
HeldOutcome* held_outcome_of_this_thread();

// For the ends of xit.h: on a thread that holds its ends, keeps `end` and
// throws RunEndHeld; otherwise checks that the thread may end the run
// (thread_role.h) and returns.
void hold_end_if_held(HeldEnd end);

// Held ends are carried out by release() and carry_out() of xit.h.

}  // namespace nephrun
