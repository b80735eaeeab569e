/*
 * Computes the latitudes, longitudes and row weights of a grid, each list built afresh from its
 * arguments with no shared state. Gaussian rows are solved for one hemisphere as Legendre roots
 * and mirrored, while equal rows follow directly from the band width. Latitudes and weights pair
 * by index, so latitudes and row_weights must be given the same grid and row count. A count of
 * zero or less gives an empty list.
 */
#include "common/grid.h"

#include <cmath>
#include <numbers>
#include <string>

#include "common/recfile.h"

namespace nephrun::tools {

// The match is exact, so "Gaussian" with a capital throws.
LatitudeGrid parse_latitude_grid(std::string_view text) {
  if (text == "gaussian") return LatitudeGrid::Gaussian;
  if (text == "equal") return LatitudeGrid::Equal;
  throw ToolError("the latitude grid is \"gaussian\" or \"equal\", not \"" + std::string(text) + "\"");
}

namespace {

// P_n(x) and P_(n-1)(x) by the three-term recurrence
// k P_k = (2k - 1) x P_(k-1) - (k - 1) P_(k-2).
struct LegendrePair {
  real p, p_prev;
};
// Needs n of at least 1; for n = 1 the loop is skipped and the pair is x and 1. For n = 2 and x =
// 0.5 it gives p = (3 x 0.5 x 0.5 - 1) / 2 = -0.125.
LegendrePair legendre(integer n, real x) {
  real p_prev = 1.0, p = x;
  for (integer k = 2; k <= n; ++k) {
    const real p_next = ((2.0 * k - 1.0) * x * p - (k - 1.0) * p_prev) / static_cast<real>(k);
    p_prev = p;
    p = p_next;
  }
  return {p, p_prev};
}

// The root of P_n near x: Newton's method with
// P_n'(x) = n (x P_n - P_(n-1)) / (x^2 - 1).
real legendre_root(integer n, real x) {
  // The cap ends the search even if rounding keeps the step above the tolerance. x must stay
  // strictly inside -1 ... 1, as the slope divides by x^2 - 1.
  for (int iteration = 0; iteration < 100; ++iteration) {
    const LegendrePair l = legendre(n, x);
    const real slope = static_cast<real>(n) * (x * l.p - l.p_prev) / (x * x - 1.0);
    const real dx = l.p / slope;
    x -= dx;
    if (std::fabs(dx) <= 1.0e-15) break;
  }
  return x;
}

// The i-th root of P_n from the pole (i < n / 2), from the usual first guess.
real pole_root(integer n, integer i) {
  // For n = 2, i = 0 this is cos(0.3 pi) = 0.588, close to the root 0.577.
  const real guess = std::cos(std::numbers::pi * (static_cast<real>(i) + 0.75) / (static_cast<real>(n) + 0.5));
  return legendre_root(n, guess);
}

// The Gauss-Legendre weight of the root x of P_n: 2 / ((1 - x^2) P_n'(x)^2),
// where P_n'(x) = n P_(n-1)(x) / (1 - x^2) since P_n(x) = 0.
real root_weight(integer n, real x) {
  const real np = static_cast<real>(n) * legendre(n, x).p_prev;
  return 2.0 * (1.0 - x * x) / (np * np);
}

}  // namespace

std::vector<real> gaussian_latitudes(integer n) {
  std::vector<real> lat(static_cast<std::size_t>(n > 0 ? n : 0));
  const integer half = n / 2;
  const real degrees = 180.0 / std::numbers::pi;
  for (integer i = 0; i < half; ++i) {
    const real value = std::asin(pole_root(n, i)) * degrees;
    // Root 0 lies nearest the pole, so it fills the last row and, negated, the first.
    lat[static_cast<std::size_t>(n - 1 - i)] = value;
    lat[static_cast<std::size_t>(i)] = -value;
  }
  if (n % 2 == 1) lat[static_cast<std::size_t>(half)] = 0.0;
  return lat;
}

std::vector<real> gaussian_weights(integer n) {
  std::vector<real> weight(static_cast<std::size_t>(n > 0 ? n : 0));
  const integer half = n / 2;
  for (integer i = 0; i < half; ++i) {
    const real w = root_weight(n, pole_root(n, i));
    weight[static_cast<std::size_t>(n - 1 - i)] = w;
    weight[static_cast<std::size_t>(i)] = w;
  }
  // The middle row is its own mirror image and is outside the loop; for n = 3 its weight is 2 /
  // 1.5^2 = 0.889.
  if (n % 2 == 1) weight[static_cast<std::size_t>(half)] = root_weight(n, 0.0);
  return weight;
}

std::vector<real> equal_latitudes(integer n) {
  std::vector<real> lat(static_cast<std::size_t>(n > 0 ? n : 0));
  for (integer r = 0; r < n; ++r) {
    // The half step puts rows at band centres: n = 4 gives -67.5, -22.5, 22.5 and 67.5.
    lat[static_cast<std::size_t>(r)] = -90.0 + (static_cast<real>(r) + 0.5) * 180.0 / static_cast<real>(n);
  }
  return lat;
}

std::vector<real> latitudes(LatitudeGrid grid, integer n) {
  return grid == LatitudeGrid::Gaussian ? gaussian_latitudes(n) : equal_latitudes(n);
}

std::vector<real> longitudes(integer n) {
  std::vector<real> lon(static_cast<std::size_t>(n > 0 ? n : 0));
  // n must exclude the repeated point: 4 gives 0, 90, 180 and 270, never 360.
  for (integer i = 0; i < n; ++i) lon[static_cast<std::size_t>(i)] = 360.0 * static_cast<real>(i) / static_cast<real>(n);
  return lon;
}

std::vector<real> row_weights(LatitudeGrid grid, integer rows) {
  if (grid == LatitudeGrid::Gaussian) return gaussian_weights(rows);
  std::vector<real> w(static_cast<std::size_t>(rows > 0 ? rows : 0));
  const real band = std::numbers::pi / static_cast<real>(rows);
  for (integer r = 0; r < rows; ++r) {
    const real south = -std::numbers::pi / 2.0 + static_cast<real>(r) * band;
    // Neighbouring bands share an edge, so the differences telescope to sin(90) - sin(-90) = 2 in
    // degrees.
    w[static_cast<std::size_t>(r)] = std::sin(south + band) - std::sin(south);
  }
  return w;
}

}  // namespace nephrun::tools
