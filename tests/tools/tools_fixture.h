// Fixtures of the tools' tests: small record files written with the record
// library, and runs of the built tools and of the NetCDF utilities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace nephrun::testing {

struct FieldSpec {
  std::string kind = "GRID";
  std::int64_t step = 0;
  std::string name;
  std::int64_t level = 1;
  std::int64_t dim1 = 0, dim2 = 0;
  std::int64_t shape = 1;
  std::int64_t npack = 1;
  std::vector<double> values;  // dim1 x dim2 values (row by row)
  std::string text;            // "LABL": the 80 characters
};

// Writes the fields with putfld2 (replacing the file), and returns the values
// each field holds as stored (the packer rounds them for densities >= 2).
std::vector<std::vector<double>> write_records(const std::string& path, std::vector<FieldSpec> fields);

// A grid of dim1 x dim2 values whose last point of every row repeats the
// first, from f(row, point) for the other points.
template <class F>
std::vector<double> grid_values(std::int64_t dim1, std::int64_t dim2, F f) {
  std::vector<double> v(static_cast<std::size_t>(dim1 * dim2));
  for (std::int64_t r = 0; r < dim2; ++r) {
    for (std::int64_t i = 0; i + 1 < dim1; ++i) v[static_cast<std::size_t>(r * dim1 + i)] = f(r, i);
    v[static_cast<std::size_t>(r * dim1 + dim1 - 1)] = v[static_cast<std::size_t>(r * dim1)];
  }
  return v;
}

// A built tool (reclist, rec2nc, recplot) run in `dir`.
RunResult run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& dir);
// A program found on PATH ("" when it is not there).
std::string find_on_path(const std::string& program);

}  // namespace nephrun::testing
