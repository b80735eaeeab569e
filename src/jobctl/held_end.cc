#include "jobctl/held_end.h"

#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"

namespace nephrun {

namespace {

thread_local HeldOutcome* held_here = nullptr;

// Carries out an end as the ends of xit.h do.
struct CarryOut {
  void operator()(const NoEnd&) const {}
  [[noreturn]] void operator()(const RoutineEnd& e) const { xit(e.name, e.code); }
  [[noreturn]] void operator()(const ErrorLineEnd& e) const { fatal_error(e.line); }
  [[noreturn]] void operator()(const AbortEnd&) const { abort_run(); }
  [[noreturn]] void operator()(const NormalEnd&) const { end_run_normally(); }
};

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

void carry_out(const HeldEnd& end) { std::visit(CarryOut{}, end); }

void hold_end_if_held(HeldEnd end) {
  if (!held_here) {
    check_may_print_or_end("an end of the run");
    return;
  }
  held_here->end = std::move(end);
  throw RunEndHeld{};
}

void release(HeldOutcome& held) {
  if (held_here) programming_error("a release of held work inside a held stage");
  check_may_print_or_end("a release of held work");
  for (const std::string& line : held.lines) log_line(line);
  held.lines.clear();
  carry_out(held.end);
}

}  // namespace nephrun
