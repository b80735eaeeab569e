// The program's levels a conversion writes, and how the source levels turn
// into them.
//
// The targets are, in this order of preference: the codes --levels gives,
// the codes of a history that rec2nc exported (its level coordinate's
// "level_code"), the source levels' sigma at 1013.25 hPa rounded to codes
// (sigma levels with a zero top that are codes exactly: those codes). The
// coordinate, lid and interface rule are the options', else the export's
// (the lid goes with the coordinate), else SIG, 0 and 2. The values are
// taken as they are ("direct") for exact sigma codes on SIG, and for hybrid
// levels whose coefficients are the program's level for level; otherwise
// each column is interpolated (levels.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "nc2rec/fields.h"
#include "nc2rec/source.h"

namespace nephrun::nc2rec {

// What the command line says of the levels (empty: not given).
struct LevelOptions {
  std::vector<integer> levels;
  std::optional<integer> coord;
  std::optional<real> lid;
  std::optional<integer> lay;
};

struct VerticalTargets {
  VerticalCoordinate source;               // the temperature's (and humidity's) levels
  std::vector<std::size_t> source_order;   // file levels, top first
  std::vector<integer> codes;              // the program's levels, top first
  std::vector<real> ach, bch;              // their coefficients: p = ach + bch * ps
  integer coord = 0, lay = 2;              // the program's coordinate and interface rule
  real lid = 0.0;                          // the lid of the card (Pa)
  real plid = 0.0;                         // the lid as the program takes it
  std::string lid_field;                   // the lid in the card's columns
  bool direct = false;                     // the source values are the targets'
};

// The targets of the fields found (ToolError for levels that cannot be
// written).
VerticalTargets vertical_targets(const FoundFields& fields, const LevelOptions& options);

}  // namespace nephrun::nc2rec
