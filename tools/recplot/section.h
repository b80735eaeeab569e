// The zonal mean of a field on levels: for every level and row, the mean of
// the row's distinct points (the repeated last longitude left out), over one
// step or summed over several; and the level edges a cross-section draws
// each level between.
#pragma once

#include <map>
#include <vector>

#include "common/numeric.h"
#include "common/recfile.h"

namespace nephrun::tools {

struct ZonalSection {
  std::vector<integer> codes;  // level codes, the smallest level value (the top) first
  std::vector<real> values;    // the program's values of their levels (level_value)
  integer rows = 0;            // south to north
  std::vector<real> means;     // level by level, rows fastest; NaN where no value was finite
  real at(std::size_t level, std::size_t row) const { return means[level * static_cast<std::size_t>(rows) + row]; }
};

// Sums the fields of one name, level by level: every finite value of a row's
// distinct points counts once, whatever step it comes from.
class ZonalSum {
 public:
  // A field of dim1 x dim2 real values, dim1 >= 2; the first fixes the grid.
  void add(const Field& f);
  bool empty() const { return sums_.empty(); }
  integer dim1() const { return dim1_; }
  integer dim2() const { return dim2_; }
  // The means, levels sorted by value (the level codes must be decodable).
  ZonalSection finish() const;

 private:
  struct Sums {
    std::vector<real> sum;
    std::vector<integer> count;
  };
  integer dim1_ = 0, dim2_ = 0;
  std::map<integer, Sums> sums_;  // by level code
};

// The n + 1 edges of n levels (values ascending, n >= 2): halfway between
// neighbours, and half a neighbour's distance beyond the first and the last
// (the top edge not above `top_limit`).
std::vector<real> level_edges(const std::vector<real>& values, real top_limit = 0.0);

}  // namespace nephrun::tools
