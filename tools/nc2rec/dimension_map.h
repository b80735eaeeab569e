// One time of a variable read by the roles of its dimensions.
//
// A variable's dimensions may come in any order: (time, lev, lat, lon) as
// most files have them, (lon, lat, lev, time), (lat, lon, time) ... and with
// or without time and level. A DimensionMap knows which file dimension plays
// which role (dimensions of no role have length 1) and gives:
//   - the hyperslab of one time (start and count per file dimension: the
//     time's index and 1 on the time dimension, all of every other), and
//   - the copy of the values of that hyperslab, as the library returns them
//     (file order, the last dimension fastest), into the tool's order:
//     level, then latitude row, then longitude point, the point fastest,
//     all in the file's own index order along each.
// Strides are those of the hyperslab read, never those of the whole shape.
//
// It also holds the limits a variable's sizes are checked against before
// anything is allocated for it: the program's grid (kMostLongitudes
// longitudes, a field of maxx points with the repeated first longitude), the
// source levels one step may have, the times one conversion may have, and
// the bytes of a chunk read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/numeric.h"

namespace nephrun::nc2rec {

class InputDataset;

// Longitudes of a file row: the program's row holds maxi + 1 points with
// the repeated first longitude.
inline constexpr std::size_t kMostLongitudes = static_cast<std::size_t>(maxi);
// Source levels of one variable: more than the program's levels may be
// interpolated to them (a reanalysis has 137), twice as many bound a step.
inline constexpr std::size_t kMostSourceLevels = 2 * static_cast<std::size_t>(maxl);
// Times of one conversion (each costs a few words of memory for its place
// and its step; a million are more than a century of hourly data).
inline constexpr std::size_t kMostTimes = 1000000;
// Bytes of one chunk of a NetCDF-4 variable (a read decompresses whole
// chunks; the library's own default makes them of a few MiB at most).
inline constexpr std::size_t kMostChunkBytes = std::size_t{256} << 20;

// Refuses (ToolError, prefixed by `where`) a grid of nlon x nlat file points
// that the program cannot hold, or an empty one.
void check_grid_size(std::size_t nlon, std::size_t nlat, const std::string& where);

class DimensionMap {
 public:
  DimensionMap() = default;
  // The roles are file dimension indices into `shape` (-1: the variable has
  // none; a variable without latitude or longitude is refused). Every other
  // dimension must have length 1 (ToolError naming it by `names`).
  DimensionMap(const std::vector<std::size_t>& shape, const std::vector<std::string>& names, int time, int level,
               int lat, int lon, const std::string& where);

  std::size_t levels() const { return levels_; }
  std::size_t rows() const { return rows_; }
  std::size_t points() const { return points_; }
  // Values of one time: levels x rows x points.
  std::size_t slice_size() const { return levels_ * rows_ * points_; }
  bool has_time() const { return time_ >= 0; }
  // Offset in the tool's order of file level k, file row j, file point i.
  std::size_t offset_of(std::size_t k, std::size_t j, std::size_t i) const { return (k * rows_ + j) * points_ + i; }

  // The hyperslab of time index t (0 without time).
  void hyperslab(std::size_t t, std::vector<std::size_t>& start, std::vector<std::size_t>& count) const;
  // Whether the hyperslab's values come in the tool's order already.
  bool in_tool_order() const { return identity_; }
  // The hyperslab's values in file order (slice_size() of them) into `to`
  // in the tool's order.
  void to_tool_order(const real* from, real* to) const;

  // Time index t of variable varid of `dataset` into `out` (resized to
  // slice_size()), in the tool's order; a failed read is a ToolError naming
  // `where` and `at` (the step).
  void read(const InputDataset& dataset, int varid, std::size_t t, std::vector<real>& out, std::vector<real>& scratch,
            const std::string& where, const std::string& at) const;

 private:
  std::vector<std::size_t> shape_;
  int time_ = -1;
  std::size_t levels_ = 1, rows_ = 1, points_ = 1;
  // Per file dimension: its count in the hyperslab and its stride in the
  // tool's order (0 for the time and for dimensions of length 1).
  std::vector<std::size_t> count_, tool_stride_;
  bool identity_ = true;
};

}  // namespace nephrun::nc2rec
