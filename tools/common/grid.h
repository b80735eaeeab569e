// The horizontal grid of a record file's fields: rows of latitude, south to
// north, and points of longitude from 0 degrees eastwards, the last point of
// every row repeating the first.
#pragma once

#include <string_view>
#include <vector>

#include "common/numeric.h"

namespace nephrun::tools {

enum class LatitudeGrid { Gaussian, Equal };

// "gaussian" or "equal"; ToolError otherwise.
LatitudeGrid parse_latitude_grid(std::string_view text);

// The n Gaussian latitudes in degrees, south to north: the arcsines of the
// roots of the Legendre polynomial of degree n, found by Newton's method and
// mirrored so that the list is exactly antisymmetric (an odd n has 0 in the
// middle).
std::vector<real> gaussian_latitudes(integer n);
// The Gauss-Legendre weights of the same rows, south to north: the share of
// the sphere's area each row stands for (they sum to 2), mirrored like the
// latitudes.
std::vector<real> gaussian_weights(integer n);
// n equally spaced latitudes in degrees, south to north, at the centres of n
// bands of 180 / n degrees.
std::vector<real> equal_latitudes(integer n);
std::vector<real> latitudes(LatitudeGrid grid, integer n);

// The weight of each row's share of the sphere (summing to 2): the Gaussian
// weights, or for equal bands the difference of the sines of their edges.
std::vector<real> row_weights(LatitudeGrid grid, integer rows);

// The longitudes in degrees of the n distinct points of a row: 360 i / n.
std::vector<real> longitudes(integer n);

}  // namespace nephrun::tools
