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

void xit(std::string_view name, integer n) {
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
  flush_all_units();
  log_lost();
  if (run_end_hook) run_end_hook(kRunEndAbort);
  std::abort();
}

void end_run_normally() {
  flush_all_units();
  if (log_lost()) {
    if (run_end_hook) run_end_hook(kRunEndAbort);
    std::abort();
  }
  if (run_end_hook) run_end_hook(0);
  std::exit(0);
}

}  // namespace nephrun
