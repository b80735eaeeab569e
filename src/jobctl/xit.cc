#include "jobctl/xit.h"

#include <cstdlib>
#include <string>

#include "jobctl/held_end.h"
#include "jobctl/run_end_hook.h"
#include "jobctl/seqfile.h"
#include "jobctl/thread_role.h"
#include "jobctl/units.h"

namespace nephrun {

void xit(std::string_view name, integer n) {
  hold_end_if_held(RoutineEnd{std::string(name), n});
  integer failed = 0;
  std::string label(name);
  if (!flush_all_units(&failed) && failed != 0) {
    const UnitFile f_held = unit_file(failed);
    SeqFile& f = *f_held;
    log_line("0*** ERROR *** WRITE FAILED ON UNIT " + std::to_string(failed) + " FILE " + f.path() +
             ": " + f.error_text());
    label = "RECPUT";
    n = -2;
  }
  log_line(xit_banner(label, n));
  if (n >= 0 || n < -100) end_run_normally();
  abort_run();
}

void fatal_error(std::string_view line) {
  hold_end_if_held(ErrorLineEnd{std::string(line)});
  log_line(line);
  abort_run();
}

namespace {

// A unit that fails ends the run here.
[[maybe_unused]] const bool unit_failures_end_here = (set_unit_failure_end(fatal_error), true);

RunEndHook hook = nullptr;

// The log is the run's record. When it could not be written, the line that
// says so goes to standard error, and the run cannot end as a normal end.
bool log_lost() {
  const UnitFile log_held = log_file();
  SeqFile& log = *log_held;
  if (!log.failed()) return false;
  const std::string line =
      "0*** ERROR *** WRITE FAILED ON UNIT 6 FILE " + log.path() + ": " + log.error_text() + "\n";
  int err = 0;
  write_all(2, line.data(), line.size(), err);
  return true;
}

}  // namespace

void set_run_end_hook(RunEndHook h) { hook = h; }

namespace {

// Carries out an end as the ends above do.
struct CarryOut {
  void operator()(const NoEnd&) const {}
  [[noreturn]] void operator()(const RoutineEnd& e) const { xit(e.name, e.code); }
  [[noreturn]] void operator()(const ErrorLineEnd& e) const { fatal_error(e.line); }
  [[noreturn]] void operator()(const AbortEnd&) const { abort_run(); }
  [[noreturn]] void operator()(const NormalEnd&) const { end_run_normally(); }
};

}  // namespace

void carry_out(const HeldEnd& end) { std::visit(CarryOut{}, end); }

void release(HeldOutcome& held) {
  if (held_outcome_of_this_thread()) programming_error("a release of held work inside a held stage");
  check_may_print_or_end("a release of held work");
  for (const std::string& line : held.lines) log_line(line);
  held.lines.clear();
  carry_out(held.end);
}

void abort_run() {
  hold_end_if_held(AbortEnd{});
  flush_all_units();
  log_lost();
  if (hook) hook(kRunEndAbort);
  std::abort();
}

void end_run_normally() {
  hold_end_if_held(NormalEnd{});
  flush_all_units();
  if (log_lost()) {
    if (hook) hook(kRunEndAbort);
    std::abort();
  }
  if (hook) hook(0);
  std::exit(0);
}

}  // namespace nephrun
