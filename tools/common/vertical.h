// The vertical coordinate of a run, as the tools learn it: from the run's
// control cards (the first card gives the interface rule, the coordinate,
// the lid pressure, the time step and the number of layer blocks; the second
// and third the blocks' bounds), or from the coordinate and lid alone. From
// it the coefficients of every level and interface come from the program's
// own vertical-coordinate routines, so that a tool's pressures are the
// program's: p = A + B x ps at a level or interface of A (Pa) and B.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/grid.h"
#include "common/numeric.h"
#include "common/recfile.h"

namespace nephrun::tools {

struct RunCoordinate {
  integer icoord = 0;         // " SIG", "ET10", " ETA", "ET15" or "ET16" as a name word
  real plid = 0.0;            // the lid pressure, Pa, floored at 1.0E-10 as the program does
  std::optional<integer> lay; // the interface rule 0 ... 4, when known
};

struct RunCards {
  RunCoordinate coordinate;
  real delt = 0.0;  // the model time step, seconds
  // The number of layer blocks on the first card; when above 0 the bounds
  // of the second and third card (block n covers levels levtop[n] ...
  // levbase[n] - 1, counted from 1 at the top).
  integer nblks = 0;
  std::vector<integer> levtop, levbase;
};

// The first control card (and, with a block count above 0, the two block
// cards) of a card file: its first lines, read in the program's columns with
// the program's field reader. A ToolError names the file, the card and the
// columns of a field that is not a number, a coordinate the program does not
// know, a rule outside 0 ... 4, more than 5 blocks or a missing card.
RunCards read_run_cards(const std::string& path);

// "SIG", " SIG", "ETA", ... as typed to the name word; ToolError for a name
// that is not one of the five coordinates.
integer parse_coordinate(const std::string& typed);
bool is_sigma(integer icoord);

// The coordinate from a tool's options: the card file's first control card
// when `cards` is named, with `coord` and `lid` (when not empty) in place of
// its fields; or `coord` and `lid` alone (a " SIG" coordinate needs no lid).
// A ToolError when neither names a coordinate, or an eta coordinate comes
// without a lid.
RunCoordinate resolve_coordinate(const std::string& cards, const std::string& coord, const std::string& lid);

// The coefficients of a list of levels (coordinate values, top first) under
// a coordinate: those of the levels, of the interface below each level, and
// of the lid above the first (A = plid, B = 0: the program's lid interface
// lies at the lid pressure whatever the surface pressure).
struct LevelCoefficients {
  std::vector<real> level_a, level_b;          // one per level
  std::vector<real> interface_a, interface_b;  // below each level (empty without an interface rule)
  std::vector<real> interface_value;           // the interfaces' coordinate values (sigma or eta)
  real lid_value = 0.0;                        // the lid's coordinate value, plid / 101320
};
// The coordinate routines' values, computed without their lists or ends: a
// LibraryStop where they would end the run. Safe on any thread.
LevelCoefficients level_coefficients(const RunCoordinate& c, const std::vector<real>& values);

// The mean surface pressure in Pa of an "LNSP" field (log of hPa) over the
// sphere: the mean of each row's distinct points of 100 exp(LNSP), weighted
// by row_weights. Since a level's pressure is linear in ps, A + B x this
// mean is the mean pressure of the level over the sphere.
real mean_surface_pressure(const Field& lnsp, LatitudeGrid grid);

// The program's default layer blocks for levels of these values (top first):
// levtop and levbase as the program chooses them when the cards give none.
void default_blocks(const std::vector<real>& values, std::vector<integer>& levtop, std::vector<integer>& levbase);

}  // namespace nephrun::tools
