// The program's horizontal grid of a conversion: the temperature's, on
// which every other field must lie.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "nc2rec/fields.h"
#include "nc2rec/problems.h"

namespace nephrun::nc2rec {

// The program's points: row j (south to north), point i (eastwards).
struct Grid {
  std::size_t nlat = 0, nlon = 0;
  std::vector<real> lat, lon;
  std::size_t columns() const { return nlat * nlon; }
  integer ilg() const { return static_cast<integer>(nlon + 1); }
  integer cells() const { return static_cast<integer>((nlon + 1) * nlat); }
};

// "latitude 10, longitude 20" of column col (j * nlon + i), for messages.
std::string point_text(const Grid& g, std::size_t col);

// The temperature's grid (empty without a temperature); its size and every
// other field's grid checked, each refusal added to `problems`.
Grid field_grid(const FoundFields& fields, Problems& problems);

}  // namespace nephrun::nc2rec
