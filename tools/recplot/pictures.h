// recplot's three pictures, drawn from fields already read and checked: a
// map of one field, a zonal-mean cross-section, and a panel of the layer
// blocks' maps on one colour scale.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/grid.h"
#include "common/recfile.h"
#include "recplot/frame.h"
#include "recplot/image.h"
#include "recplot/section.h"

namespace nephrun::tools {

// The value range the colours span.
struct ColourRange {
  real lo = 0.0, hi = 0.0;
  bool any = false;  // some value was finite, or the range was given
  // Where v falls in the range, 0 ... 1 (0.5 for an empty range).
  real fraction(real v) const { return hi > lo ? (v - lo) / (hi - lo) : 0.5; }
  void include(real v);  // widens the range by a finite value
};

// The range with `lo` and `hi` in place of its ends when given; a ToolError
// when the range is empty.
ColourRange with_given_ends(ColourRange r, std::optional<real> lo, std::optional<real> hi);
// The range of the distinct points of grid fields (the repeated last
// longitude left out), with the given ends.
ColourRange range_of_fields(const std::vector<const Field*>& fields, std::optional<real> lo, std::optional<real> hi);

// What every picture has: its title, the colour bar's caption, the colours'
// range, and the rows' latitudes.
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

// The cross-section: latitude across (south at the left), the level values
// down (the top at the top), each level over its edges.
Image section_picture(const ZonalSection& z, const Legend& legend);

// One map of 480 x 240 pixels per block, two to a row, block 1 first, over
// one colour bar; `blocks` in order of their level codes.
Image blocks_picture(const std::vector<Field>& blocks, const Field* gc, const Legend& legend);

}  // namespace nephrun::tools
