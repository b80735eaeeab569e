/*
 * Joins fixed-width pieces into the banner line.
 */
#include "jobctl/banner.h"

#include "jobctl/textfmt.h"

namespace nephrun {

std::string xit_banner(std::string_view name, integer n) {
  const std::string fill = n >= 0 ? "--------" : "********";
  std::string line = "0" + fill + "  END  " + fmt_text(name, 8);
  // The widths add up: 1 + 8 + 7 + 8 + 72 + 8 = 104.
  for (int i = 0; i < 9; ++i) line += fill;
  line += fmt_int(n, 8);
  return line;
}

}  // namespace nephrun
