/*
 * Tracks, per thread, the innermost HeldOutcome; HoldEnds objects must be destroyed in reverse
 * order of construction, since each puts back the pointer it found.
 */
#include "jobctl/held_end.h"

#include "jobctl/thread_role.h"
#include "jobctl/units.h"

namespace nephrun {

namespace {

thread_local HeldOutcome* held_here = nullptr;

}  // namespace

HeldOutcome* held_outcome_of_this_thread() { return held_here; }

HoldEnds::HoldEnds(HeldOutcome& held) : outer_(held_here) {
  held_here = &held;
  hold_log_lines(&held.lines);
}

HoldEnds::~HoldEnds() {
  held_here = outer_;
  hold_log_lines(outer_ ? &outer_->lines : nullptr);
}

void hold_end_if_held(HeldEnd end) {
  if (!held_here) {
    check_may_print_or_end("an end of the run");
    return;
  }
  // Stored before the throw, because RunEndHeld itself carries nothing.
  held_here->end = std::move(end);
  throw RunEndHeld{};
}

}  // namespace nephrun
