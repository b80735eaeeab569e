#include "jobctl/xit.h"

#include <cstdlib>

#include "jobctl/textfmt.h"
#include "jobctl/seqfile.h"
#include "jobctl/units.h"

namespace nephrun {

std::string xit_banner(std::string_view name, integer n) {
  const std::string fill = n >= 0 ? "--------" : "********";
  std::string line = "0" + fill + "  END  " + fmt_text(name, 8);
  for (int i = 0; i < 9; ++i) line += fill;
  line += fmt_int(n, 8);
  return line;
}

namespace {

thread_local HeldEnd* held_here = nullptr;

// Keeps an end on a thread that holds its ends.
void hold_if_held(HeldEnd::Kind kind, std::string_view name = {}, integer code = 0) {
  if (!held_here) return;
  held_here->kind = kind;
  held_here->name = std::string(name);
  held_here->code = code;
  throw RunEndHeld{};
}

}  // namespace

HeldEnd* held_end_of_this_thread() { return held_here; }

HoldEnds::HoldEnds(HeldEnd& held) : outer_(held_here) { held_here = &held; }
HoldEnds::~HoldEnds() { held_here = outer_; }

void release(HeldEnd& held) {
  for (const std::string& line : held.lines) log_line(line);
  held.lines.clear();
  switch (held.kind) {
    case HeldEnd::Kind::None:
      return;
    case HeldEnd::Kind::Xit:
      xit(held.name, held.code);
    case HeldEnd::Kind::Fatal:
      fatal_error(held.name);
    case HeldEnd::Kind::Abort:
      abort_run();
    case HeldEnd::Kind::Normal:
      end_run_normally();
  }
}

void xit(std::string_view name, integer n) {
  hold_if_held(HeldEnd::Kind::Xit, name, n);
  integer failed = 0;
  std::string label(name);
  if (!flush_all_units(&failed) && failed != 0) {
    SeqFile& f = unit_file(failed);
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
  hold_if_held(HeldEnd::Kind::Fatal, line);
  log_line(line);
  abort_run();
}

namespace {
RunEndHook run_end_hook = nullptr;
}

void set_run_end_hook(RunEndHook hook) { run_end_hook = hook; }

namespace {

// The log is the run's record. When it could not be written, the line that
// says so goes to standard error, and the run cannot end as a normal end.
bool log_lost() {
  SeqFile& log = log_file();
  if (!log.failed()) return false;
  const std::string line =
      "0*** ERROR *** WRITE FAILED ON UNIT 6 FILE " + log.path() + ": " + log.error_text() + "\n";
  int err = 0;
  write_all(2, line.data(), line.size(), err);
  return true;
}

}  // namespace

void abort_run() {
  hold_if_held(HeldEnd::Kind::Abort);
  flush_all_units();
  log_lost();
  if (run_end_hook) run_end_hook(kRunEndAbort);
  std::abort();
}

void end_run_normally() {
  hold_if_held(HeldEnd::Kind::Normal);
  flush_all_units();
  if (log_lost()) {
    if (run_end_hook) run_end_hook(kRunEndAbort);
    std::abort();
  }
  if (run_end_hook) run_end_hook(0);
  std::exit(0);
}

}  // namespace nephrun
