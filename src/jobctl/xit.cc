#include "jobctl/xit.h"

#include "jobctl/textfmt.h"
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

}  // namespace nephrun
