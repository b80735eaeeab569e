// recplot's three pictures, drawn from fields already read and checked: a
// map of one field, a zonal-mean cross-section, and a panel of the layer
// blocks' maps on one colour scale.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/grid.h"
#include "common/recfile.h"
#include "recplot/frame.h"
#include "recplot/image.h"
#include "recplot/section.h"

namespace nephrun::tools {

// The range with `lo` and `hi` in place of its ends when given; a ToolError
// when the range is empty.
ColourRange with_given_ends(ColourRange r, std::optional<real> lo, std::optional<real> hi);

// The logarithmic range of the positive values among `values`: from the
// smallest positive value, but not below kLogDecades decades under the
// largest, to the largest; the given ends in their place. A ToolError when
// no value is positive and no ends are given, or a given end is not
// positive.
inline constexpr real kLogDecades = 4.0;
ColourRange log_range(const std::vector<real>& values, std::optional<real> lo, std::optional<real> hi);
// The values of the distinct points of grid fields (the repeated last
// longitude left out).
std::vector<real> distinct_values(const std::vector<const Field*>& fields);

// What every picture has: its title (fitted to the picture's width, see
// fit_title), the colour bar's caption, the colours' range, and the rows'
// latitudes.
struct Legend {
  std::string title, caption;
  ColourRange range;
  LatitudeGrid grid = LatitudeGrid::Gaussian;
};

// A 1064 x 640 picture: the title, the map (1024 x 512 pixels at (20, 48),
// 0 to 360 degrees east, north at the top, each pixel the nearest grid point)
// with its latitude and longitude marks, and the colour bar. With `gc` the
// land outline is drawn over it.
Image map_picture(const Field& f, const Field* gc, const Legend& legend);

// The vertical axis of a cross-section: a position for each level of the
// section (in the order of its codes) growing downwards, the edges between
// which each level is drawn, the marks on the left with their positions, and
// the axis's name.
struct VerticalAxis {
  std::vector<real> positions;
  std::vector<real> edges;  // positions.size() + 1, ascending
  std::vector<std::pair<real, std::string>> marks;
  std::string name;
};
// The level values themselves (sigma or eta), marked every 0.1.
VerticalAxis coordinate_axis(const ZonalSection& z);
// The natural logarithm of each level's pressure (Pa, ascending), marked at
// the pressures of 1, 2 and 5 x 10^n hPa.
VerticalAxis log_pressure_axis(const std::vector<real>& pressures);

// The cross-section: latitude across (south at the left), the levels down
// (the top at the top) on `axis`, each level over its edges.
Image section_picture(const ZonalSection& z, const VerticalAxis& axis, const Legend& legend);

// One map of 480 x 240 pixels per block, two to a row, block 1 first, over
// one colour bar; `blocks` in order of their level codes.
Image blocks_picture(const std::vector<Field>& blocks, const Field* gc, const Legend& legend);

}  // namespace nephrun::tools
