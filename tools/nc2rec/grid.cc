/*
 * Takes the grid of the first temperature source and holds every source of every field found
 * against it. Refusals are only collected and the grid is returned all the same, so a caller must
 * look at `problems` before relying on it.
 */
#include "nc2rec/grid.h"

#include <cmath>

#include "common/recfile.h"

namespace nephrun::nc2rec {

using tools::ToolError;

std::string point_text(const Grid& g, std::size_t col) {
  // With nlon = 4, column 6 is row 1, point 2; nlon must not be 0.
  const std::size_t j = col / g.nlon, i = col % g.nlon;
  return "latitude " + tools::short_number(g.lat[j]) + ", longitude " + tools::short_number(g.lon[i]);
}

namespace {

// A variable is on the temperature's grid (`temp`, on which `grid` lies).
void check_grid(const SourceVariable& v, const Grid& grid, const SourceVariable& temp) {
  const HorizontalGrid& g = v.grid;
  auto same = [](const std::vector<real>& a, const std::vector<real>& b) {
    if (a.size() != b.size()) return false;
    // The tolerance is absolute: 10 and 10.000005 agree, 10 and 10.00002 do not.
    for (std::size_t k = 0; k < a.size(); ++k)
      if (std::fabs(a[k] - b[k]) > 1.0e-5) return false;
    return true;
  };
  if (!same(g.lat, grid.lat) || !same(g.lon, grid.lon)) {
    throw ToolError(v.where() + " is on a grid of " + std::to_string(g.lon.size()) + " x " +
                    std::to_string(g.lat.size()) + " points that differs from the grid of the temperature (" +
                    temp.where() + ", " + std::to_string(grid.nlon) + " x " + std::to_string(grid.nlat) +
                    "): put every variable on one grid first");
  }
}

}  // namespace

Grid field_grid(const FoundFields& fields, Problems& problems) {
  Grid grid;
  if (!fields.temp.present()) return grid;
  const SourceVariable& temp = fields.temp.sources[0];
  grid.nlat = temp.grid.lat.size();
  grid.nlon = temp.grid.lon.size();
  grid.lat = temp.grid.lat;
  grid.lon = temp.grid.lon;
  problems.attempt([&] { check_grid_size(grid.nlon, grid.nlat, temp.where()); });
  // The temperature's own track is included, which checks its further sources against the first.
  for (const Track* t : fields.all())
    for (const SourceVariable& v : t->sources) problems.attempt([&] { check_grid(v, grid, temp); });
  return grid;
}

}  // namespace nephrun::nc2rec
