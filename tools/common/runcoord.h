// The vertical coordinate of a run, for the tools: which coordinate and lid
// the program's levels stand for (from its first control card, or as typed),
// the program's own coefficients of the levels, and the pressure of a level
// over the mean surface pressure of a field of "LNSP".
//
// The first control card holds the coordinate in columns 17-20 and the lid
// pressure in Pa in columns 21-30, read as the program reads them; a lid at
// 0 or below becomes 0 for " SIG" and 1.0E-10 for the eta coordinates, as in
// the program's set-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/grid.h"
#include "common/numeric.h"
#include "common/recfile.h"

namespace nephrun::tools {

struct RunCoordinate {
  integer icoord = 0;  // " SIG", "ET10", " ETA", "ET15" or "ET16"
  real plid = 0.0;     // Pa, as the program adjusts it
};

// The coordinate name as typed ("ETA" or " ETA", "SIG", "ET15"); a ToolError
// naming the five otherwise.
integer coordinate_name(std::string_view typed);

// The coordinate and lid of the first control card of a card file (the
// job's "Input_Cards", or the program's section of it); a ToolError naming
// the file when it cannot be read, is empty, or its fields are no coordinate
// and no number.
RunCoordinate coordinate_from_cards(const std::string& path);

// The coordinate from the options of a tool: the card file's when one is
// named, with `coord` and `lid` (when not empty) in place of its fields; or
// `coord` and `lid` alone. A ToolError when neither names a coordinate, or
// an eta coordinate comes without a lid.
RunCoordinate resolve_coordinate(const std::string& cards, const std::string& coord, const std::string& lid);

// The program's coefficients of levels of values `eta` (the decoded codes
// times 0.001): the pressure of level k in a column of surface pressure ps
// (Pa) is a[k] + b[k] * ps.
void level_coefficients(const RunCoordinate& c, const std::vector<real>& eta, std::vector<real>& a,
                        std::vector<real>& b);

// The weight of each row's share of the sphere (summing to 2): the Gaussian
// weights, or for equal bands the difference of the sines of their edges.
std::vector<real> row_weights(LatitudeGrid grid, integer rows);

// The mean surface pressure in Pa of an "LNSP" field (log of hPa) over the
// sphere: the mean of each row's distinct points of 100 exp(LNSP), weighted
// by row_weights. Since a level's pressure is linear in ps, a[k] + b[k] *
// mean_surface_pressure is the mean pressure of the level over the sphere.
real mean_surface_pressure(const Field& lnsp, LatitudeGrid grid);

}  // namespace nephrun::tools
