#include <cmath>
#include <string>
#include <string_view>

#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "vcoord/vcoord.h"

namespace nephrun {

void print_level_list(std::string_view title, const real* v, integer n) {
  // A heading line, then the values ten to a line behind 8 blanks.
  log_line("    " + std::string(title));
  for (integer first = 0; first < n; first += 10) {
    std::string line(8, ' ');
    for (integer i = first; i < n && i < first + 10; ++i) line += fmt_fixed(v[i], 10, 3);
    log_line(line);
  }
}

namespace {

// shb from sh by the rule `lay`; lay outside 0 ... 4 is xit("SIGLOC", -1).
CoordStatus place_interfaces(const real* sh, real* shb, integer nk, integer lay) {
  if (lay < 0 || lay > 4) return CoordError{RoutineEnd{"SIGLOC", -1}};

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
  return std::nullopt;
}

}  // namespace

CoordStatus try_sigloc(const LevelPlacement& levels, const HybridCoefficients& out) {
  const LevelPlacement& l = levels;
  if (CoordStatus error = place_interfaces(l.sh, l.shb, l.nk, l.lay)) return error;
  if (CoordStatus error = try_coordab(out.ach, out.bch, l.nk, l.sh, l.icoord, l.ptoit)) return error;
  return try_coordab(out.ah, out.bh, l.nk, l.shb, l.icoord, l.ptoit);
}

void sigloc(const LevelPlacement& levels, const HybridCoefficients& out) {
  // The same steps as try_sigloc, with the lists printed between the
  // interfaces and the coefficients.
  const LevelPlacement& l = levels;
  if (const CoordStatus error = place_interfaces(l.sh, l.shb, l.nk, l.lay)) end_run_on(*error);

  print_level_list("SH =", l.sh, l.nk);
  print_level_list("SHB=", l.shb, l.nk);

  coordab(out.ach, out.bch, l.nk, l.sh, l.icoord, l.ptoit);
  coordab(out.ah, out.bh, l.nk, l.shb, l.icoord, l.ptoit);
}

CoordStatus try_sigloc(real* ach, real* bch, real* ah, real* bh, const real* sh, real* shb, integer nk, integer lay,
                       integer icoord, real ptoit) {
  return try_sigloc({.sh = sh, .shb = shb, .nk = nk, .lay = lay, .icoord = icoord, .ptoit = ptoit},
                    {.ach = ach, .bch = bch, .ah = ah, .bh = bh});
}

void sigloc(real* ach, real* bch, real* ah, real* bh, const real* sh, real* shb, integer nk, integer lay,
            integer icoord, real ptoit) {
  sigloc({.sh = sh, .shb = shb, .nk = nk, .lay = lay, .icoord = icoord, .ptoit = ptoit},
         {.ach = ach, .bch = bch, .ah = ah, .bh = bh});
}

}  // namespace nephrun
