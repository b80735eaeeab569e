// Vertical coordinate: level codes, interface placement and the hybrid
// coefficients A (Pa) and B that give sigma = A / ps + B for a column of
// surface pressure ps.
//
// Each routine that can end the run on bad input has an entry that gives the
// error back as a value instead (try_...): it prints nothing and ends
// nothing, and any number of threads may use it at once. The routines of the
// program print and end exactly as their entries' errors say.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/by_name.h"
#include "common/numeric.h"
#include "jobctl/held_end.h"

namespace nephrun {

// An error of the coordinate routines: how the run ends on it, as an end of
// xit.h would (a RoutineEnd for xit(name, code), an ErrorLineEnd for
// fatal_error(line)).
struct CoordError {
  HeldEnd end;

  // The line the run prints as it ends: the end banner of xit, or the error
  // line.
  std::string message() const;
};
using CoordStatus = std::optional<CoordError>;  // nothing: no error

// Ends the run as the error says.
[[noreturn]] void end_run_on(const CoordError& error);

// Decodes the level codes ibuf4[0 .. nlev-1] into values vc[0 .. nlev-1]. A
// code whose text form cannot be read back (k >= 98) prints one line
// beginning "0*** ERROR *** " naming the code and ends the run abnormally.
void lvdcode(real* vc, const integer* ibuf4, integer nlev);

// The value of one level code: c itself for c >= 0; for c = -(1000 k + m)
// with 0 <= m <= 999 the double nearest to m * 10^-(k+2). Ends the run as
// lvdcode does for k >= 98.
real lvdcode_value(integer c);
// The same into `value`; the error instead of the end (value unchanged).
CoordStatus try_lvdcode_value(integer c, real& value);

// The levels sigloc places interfaces between and expresses as
// coefficients: the level values sh[0 .. nk-1], the interfaces shb[0 .. nk-1]
// it fills, the placement rule lay, the coordinate icoord (a name word, as
// coordab takes it) and its lid ptoit (Pa).
struct LevelPlacement {
  ByName by_name = {};
  const real* sh;
  real* shb;
  integer nk;
  integer lay;
  integer icoord;
  real ptoit;
};

// The coefficients sigloc fills, nk values each: ach and bch of the levels,
// ah and bh of the interfaces.
struct HybridCoefficients {
  ByName by_name = {};
  real *ach, *bch, *ah, *bh;
};

// Fills shb[0 .. nk-1] from sh by the rule `lay`, prints the "SH =" and "SHB="
// lists, and fills the level coefficients ach, bch and the interface
// coefficients ah, bh. lay outside 0 ... 4 ends the run with
// xit("SIGLOC", -1) before printing; an unknown icoord with
// xit("COORDAB", -1) after the lists. shb[nk-1] is 1.0 (the surface).
void sigloc(const LevelPlacement& levels, const HybridCoefficients& out);
// The same without the lists, giving the error instead of the end: the
// outputs hold what was computed before it.
CoordStatus try_sigloc(const LevelPlacement& levels, const HybridCoefficients& out);

// The two in the order of their arguments of old, for the callers that
// name them so.
void sigloc(real* ach, real* bch, real* ah, real* bh, const real* sh, real* shb, integer nk, integer lay,
            integer icoord, real ptoit);
CoordStatus try_sigloc(real* ach, real* bch, real* ah, real* bh, const real* sh, real* shb, integer nk, integer lay,
                       integer icoord, real ptoit);

// Prints v[0 .. n-1] as a titled list: "    " and the 4-character title, then
// up to 10 values in F10.3 on each line, further lines starting with 8 blanks.
void print_level_list(std::string_view title, const real* v, integer n);

// Coefficients a, b of the coordinate values eta[0 .. nk-1] for the
// coordinate icoord (" SIG", "ET10", " ETA", "ET15" or "ET16", compared as
// whole name words) with the lid at ptoit Pa; any other name ends the run
// with xit("COORDAB", -1). The lid is ignored for " SIG".
void coordab(real* a, real* b, integer nk, const real* eta, integer icoord, real ptoit);
// The same, giving the error instead of the end (a and b untouched then).
CoordStatus try_coordab(real* a, real* b, integer nk, const real* eta, integer icoord, real ptoit);

}  // namespace nephrun
