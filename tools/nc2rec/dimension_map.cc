/*
 * Reads one time of a variable whose dimensions may stand in any order and delivers it with level
 * slowest, then latitude, then longitude fastest. The constructor turns the file's shape into a
 * count and a stride for each dimension and finds out whether the two orders agree. read then gets
 * its slab from hyperslab and, when they differ, goes through a scratch buffer and to_tool_order.
 * check_grid_size stands apart and refuses grids beyond the program's limits.
 */
#include "nc2rec/dimension_map.h"

#include "common/recfile.h"
#include "nc2rec/input_dataset.h"

namespace nephrun::nc2rec {

using tools::ToolError;

void check_grid_size(std::size_t nlon, std::size_t nlat, const std::string& where) {
  const std::size_t most_cells = static_cast<std::size_t>(maxx);
  // (nlon + 1) x nlat points with the repeated longitude, without overflow.
  const bool fits = nlon >= 1 && nlat >= 1 && nlon <= kMostLongitudes && nlat <= most_cells / (nlon + 1);
  if (fits) return;
  throw ToolError(where + ": the grid of " + std::to_string(nlon) + " longitudes x " + std::to_string(nlat) +
                  " latitudes cannot be held by the program: a row holds at most " + std::to_string(maxi + 1) +
                  " points with the repeated first longitude (" + std::to_string(maxi) +
                  " longitudes), a field at most " + std::to_string(maxx) +
                  " points with it; regrid first, for example to a Gaussian grid of at most 192 longitudes "
                  "(96 latitudes): cdo remapbil,F48 IN.nc OUT.nc");
}

DimensionMap::DimensionMap(const std::vector<std::size_t>& shape, const std::vector<std::string>& names, int time,
                           int level, int lat, int lon, const std::string& where)
    : shape_(shape), time_(time) {
  const int n = static_cast<int>(shape.size());
  // An index of -1 stands for a dimension the variable does not have. Time and level may be
  // missing, latitude and longitude may not.
  auto valid = [&](int a) { return a >= -1 && a < n; };
  if (!valid(time) || !valid(level) || !valid(lat) || !valid(lon) || lat < 0 || lon < 0) {
    throw ToolError(where + ": its latitude and longitude are not on its dimensions");
  }
  auto len = [&](int a) { return a >= 0 ? shape[static_cast<std::size_t>(a)] : std::size_t{1}; };
  levels_ = len(level);
  rows_ = len(lat);
  points_ = len(lon);
  count_.assign(shape.size(), 1);
  tool_stride_.assign(shape.size(), 0);
  for (int a = 0; a < n; ++a) {
    const std::size_t u = static_cast<std::size_t>(a);
    // Time keeps count 1 and stride 0, so a slab holds a single time.
    if (a == time) continue;
    if (a != level && a != lat && a != lon && shape[u] != 1) {
      throw ToolError(where + ": its dimension \"" + (u < names.size() ? names[u] : std::string()) +
                      "\" is none of time, level, latitude and longitude");
    }
    count_[u] = shape[u];
    // A dimension of length 1 keeps stride 0 and is left out of the order test below, as its place
    // does not change where values lie.
    if (shape[u] == 1) continue;
    // With 2 levels, 3 latitudes and 5 longitudes the strides are 15, 5 and 1. Stored as level,
    // latitude, longitude they match the expected 1, 5, 15 from the back; with level last, 15
    // meets 1 and the values must be moved.
    tool_stride_[u] = a == level ? rows_ * points_ : a == lat ? points_ : 1;
  }
  // The tool's order when the strides fall from the first dimension to the
  // last as the file's own would.
  std::size_t expected = 1;
  for (std::size_t a = shape.size(); a-- > 0;) {
    if (tool_stride_[a] == 0) continue;
    identity_ = identity_ && tool_stride_[a] == expected;
    expected *= count_[a];
  }
}

void DimensionMap::hyperslab(std::size_t t, std::vector<std::size_t>& start, std::vector<std::size_t>& count) const {
  start.assign(shape_.size(), 0);
  count = count_;
  // Without a time dimension t is ignored, and every time gets the same values.
  if (time_ >= 0) start[static_cast<std::size_t>(time_)] = t;
}

void DimensionMap::to_tool_order(const real* from, real* to) const {
  const std::size_t n = slice_size(), dims = shape_.size();
  if (identity_ || dims == 0) {
    for (std::size_t c = 0; c < n; ++c) to[c] = from[c];
    return;
  }
  // The rows of the file's order, the last dimension fastest, each to its
  // places in the tool's order.
  const std::size_t inner = count_[dims - 1], step = tool_stride_[dims - 1];
  for_each_slab_row(count_, tool_stride_, 0, [&](std::size_t c, std::size_t at) {
    for (std::size_t i = 0; i < inner; ++i) to[at + i * step] = from[c + i];
  });
}

void DimensionMap::read(const InputDataset& dataset, int varid, std::size_t t, std::vector<real>& out,
                        std::vector<real>& scratch, const std::string& where, const std::string& at) const {
  std::vector<std::size_t> start, count;
  hyperslab(t, start, count);
  const std::size_t n = slice_size();
  // Reordering cannot be done in place, so out and scratch must be different vectors. In the
  // identity case the data goes straight into out and scratch is left alone.
  std::vector<real>& into = identity_ ? out : scratch;
  into.resize(n);
  out.resize(n);
  if (n == 0) return;
  dataset.read_slab(varid, start, count, into.data(), where + ": cannot read " + at);
  if (!identity_) to_tool_order(scratch.data(), out.data());
}

}  // namespace nephrun::nc2rec
