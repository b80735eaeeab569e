/*
 * Keeps a running sum and count per level code and row, so fields of any number of steps can be
 * added before finish() divides. Each finite value thus weighs the same, and a row without one
 * becomes NaN. The finished level values are what level_edges() can turn into drawing bounds.
 */
#include "recplot/section.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nephrun::tools {

void ZonalSum::add(const Field& f) {
  if (sums_.empty()) {
    dim1_ = f.dim1();
    dim2_ = f.dim2();
  }
  Sums& s = sums_[f.level()];
  // On a level's later fields the resize changes nothing, so earlier totals stay; only a new level
  // starts from zeros.
  s.sum.resize(static_cast<std::size_t>(dim2_), 0.0);
  s.count.resize(static_cast<std::size_t>(dim2_), 0);
  for (integer r = 0; r < dim2_; ++r) {
    for (integer i = 0; i + 1 < dim1_; ++i) {
      const real v = f.values[static_cast<std::size_t>(r * dim1_ + i)];
      if (!std::isfinite(v)) continue;
      s.sum[static_cast<std::size_t>(r)] += v;
      ++s.count[static_cast<std::size_t>(r)];
    }
  }
}

ZonalSection ZonalSum::finish() const {
  ZonalSection z;
  z.rows = dim2_;
  for (const auto& [code, sums] : sums_) z.codes.push_back(code);
  std::stable_sort(z.codes.begin(), z.codes.end(),
                   [](integer a, integer b) { return level_value(a) < level_value(b); });
  for (integer code : z.codes) {
    z.values.push_back(level_value(code));
    const Sums& s = sums_.at(code);
    for (integer r = 0; r < dim2_; ++r) {
      const integer n = s.count[static_cast<std::size_t>(r)];
      z.means.push_back(n > 0 ? s.sum[static_cast<std::size_t>(r)] / static_cast<real>(n)
                              : std::numeric_limits<real>::quiet_NaN());
    }
  }
  return z;
}

std::vector<real> level_edges(const std::vector<real>& v, real top_limit) {
  const std::size_t n = v.size();
  std::vector<real> edges(n + 1);
  for (std::size_t k = 1; k < n; ++k) edges[k] = (v[k - 1] + v[k]) * 0.5;
  // Levels 1, 4 and 6 give edges 0, 2.5, 5 and 7: the top one would be -0.5 and is raised to the
  // default limit.
  edges[0] = max_of(v[0] - (v[1] - v[0]) * 0.5, top_limit);
  edges[n] = v[n - 1] + (v[n - 1] - v[n - 2]) * 0.5;
  return edges;
}

}  // namespace nephrun::tools
