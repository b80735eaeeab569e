#include <cmath>
#include <string>
#include <string_view>

#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "vcoord/vcoord.h"

namespace nephrun {

void print_level_list(std::string_view title, const real* v, integer n) {
  // "    SH =" takes the 8 columns that continuation lines leave blank.
  std::string line = "    " + std::string(title);
  integer on_line = 0;
  for (integer i = 0; i < n; ++i) {
    if (on_line == 10) {
      log_line(line);
      line = std::string(8, ' ');
      on_line = 0;
    }
    line += fmt_fixed(v[i], 10, 3);
    ++on_line;
  }
  log_line(line);
}

void sigloc(real* ach, real* bch, real* ah, real* bh, const real* sh, real* shb, integer nk, integer lay,
            integer icoord, real ptoit) {
  if (lay < 0 || lay > 4) xit("SIGLOC", -1);

  if (nk >= 1) {
    shb[nk - 1] = 1.0;
    switch (lay) {
      case 0:
      case 4:  // levels are geometric means of their interfaces
        for (integer k = nk - 2; k >= 0; --k) shb[k] = (sh[k + 1] * sh[k + 1]) / shb[k + 1];
        break;
      case 1:  // interfaces are arithmetic means of their levels
        for (integer k = 0; k < nk - 1; ++k) shb[k] = (sh[k] + sh[k + 1]) * 0.5;
        break;
      case 2:  // interfaces are geometric means of their levels
        for (integer k = 0; k < nk - 1; ++k) shb[k] = std::sqrt(sh[k] * sh[k + 1]);
        break;
      case 3:  // levels are arithmetic means of their interfaces
        for (integer k = nk - 2; k >= 0; --k) shb[k] = 2.0 * sh[k + 1] - shb[k + 1];
        break;
    }
  }

  print_level_list("SH =", sh, nk);
  print_level_list("SHB=", shb, nk);

  coordab(ach, bch, nk, sh, icoord, ptoit);
  coordab(ah, bh, nk, shb, icoord, ptoit);
}

}  // namespace nephrun
