// What nc2rec reads of one input: its variables, dimensions and attributes,
// and the values of a variable, whole or one hyperslab at a time. The
// search and the checks of source.h read an input through here alone, so an
// open NetCDF file and a dataset described in memory are found and checked
// by the same code, with the same messages.
//
// Variables and dimensions have integer ids, 0-based, in the order the
// dataset has them. An operation that takes `what` begins the message of
// its failure (a ToolError) with it: "in.nc: \"ta\": cannot read time index
// 3: <reason>"; the others name what failed themselves ("variable name:
// <reason>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/numeric.h"

namespace nephrun::nc2rec {

class InputDataset {
 public:
  virtual ~InputDataset() = default;
  InputDataset() = default;
  InputDataset(const InputDataset&) = delete;
  InputDataset& operator=(const InputDataset&) = delete;

  // The name of the input in messages (a file's path).
  virtual const std::string& path() const = 0;

  // ---- Variables
  virtual int variable_count() const = 0;
  virtual std::string variable_name(int varid) const = 0;
  virtual std::optional<int> variable_id(const std::string& name) const = 0;
  virtual std::vector<int> variable_dimensions(int varid) const = 0;
  // Whether the variable holds text, not numbers.
  virtual bool holds_text(int varid, const std::string& what) const = 0;
  // The value that marks what was never written in a variable without a
  // _FillValue attribute (its type's default fill, when filling is on);
  // none when no value does.
  virtual std::optional<real> default_fill(int varid) const = 0;

  // ---- Dimensions
  virtual std::string dimension_name(int dimid) const = 0;
  virtual std::size_t dimension_length(int dimid) const = 0;
  virtual std::vector<int> unlimited_dimensions(const std::string& what) const = 0;

  // ---- Attributes of a variable
  // Integers: values of a signed integer type (8 to 64 bits), the only ones
  // read as whole numbers; Numbers: values of any other number type.
  enum class AttributeKind { Text, Integers, Numbers };
  struct AttributeShape {
    AttributeKind kind = AttributeKind::Text;
    std::size_t length = 0;  // characters of a text, values of numbers
  };
  // None when the variable has no such attribute, or one of a kind no
  // reader takes (a list of several strings).
  virtual std::optional<AttributeShape> attribute(int varid, const std::string& name) const = 0;
  // The text of a Text attribute, as stored (trailing NULs included).
  virtual std::string attribute_text(int varid, const std::string& name) const = 0;
  // The values of a number attribute (either kind).
  virtual std::vector<double> attribute_numbers(int varid, const std::string& name) const = 0;
  virtual std::vector<long long> attribute_integers(int varid, const std::string& name) const = 0;

  // ---- Values, in the order of the variable's dimensions, the last fastest
  // All `n` values of the variable (n: its dimensions' lengths multiplied,
  // checked by the caller before anything is allocated).
  virtual void read_all(int varid, real* into, std::size_t n, const std::string& what) const = 0;
  // The values of one hyperslab (start and count per dimension).
  virtual void read_slab(int varid, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
                         real* into, const std::string& what) const = 0;

  // Checks of the way the variable of `shape` (time dimension `time_axis`,
  // -1 for none) is stored, before any of its values is read: a ToolError
  // beginning with `where` refuses it; it may also set up the reads of
  // one time at a time.
  virtual void check_storage(int varid, const std::vector<std::size_t>& shape, int time_axis,
                             const std::string& where) const = 0;
};

// An open NetCDF file (closed on destruction). It is first opened as a
// regular file only (a named pipe, a device or a folder is refused without
// waiting on it) and its size taken; a NetCDF classic file (CDF-1, 2 or 5)
// shorter than its header says is refused (classic_header.h). Its storage
// check refuses a contiguous variable larger than the file and a chunk
// larger than kMostChunkBytes, and sizes the chunk cache for one time.
class NetcdfDataset final : public InputDataset {
 public:
  explicit NetcdfDataset(const std::string& path);
  ~NetcdfDataset() override;

  // The file's size in bytes.
  std::uint64_t bytes() const { return bytes_; }

  const std::string& path() const override { return path_; }
  int variable_count() const override;
  std::string variable_name(int varid) const override;
  std::optional<int> variable_id(const std::string& name) const override;
  std::vector<int> variable_dimensions(int varid) const override;
  bool holds_text(int varid, const std::string& what) const override;
  std::optional<real> default_fill(int varid) const override;
  std::string dimension_name(int dimid) const override;
  std::size_t dimension_length(int dimid) const override;
  std::vector<int> unlimited_dimensions(const std::string& what) const override;
  std::optional<AttributeShape> attribute(int varid, const std::string& name) const override;
  std::string attribute_text(int varid, const std::string& name) const override;
  std::vector<double> attribute_numbers(int varid, const std::string& name) const override;
  std::vector<long long> attribute_integers(int varid, const std::string& name) const override;
  void read_all(int varid, real* into, std::size_t n, const std::string& what) const override;
  void read_slab(int varid, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count, real* into,
                 const std::string& what) const override;
  void check_storage(int varid, const std::vector<std::size_t>& shape, int time_axis,
                     const std::string& where) const override;

 private:
  void check_contiguous_size(int varid, const std::vector<std::size_t>& shape, const std::string& where) const;
  void fit_chunk_cache(int varid, const std::vector<std::size_t>& shape, int time_axis,
                       const std::string& where) const;
  std::string path_;
  std::uint64_t bytes_ = 0;
  int id_ = -1;
};

// The innermost rows of a hyperslab of extents `count` (at least one
// dimension, the last fastest), in order: row(c, at) for each, c the place
// of the row's first value among the slab's values (count.back() of them a
// row), `at` its place in an array whose dimension a has its indices
// stride[a] apart, the slab's first value at `at` itself.
template <class Row>
void for_each_slab_row(const std::vector<std::size_t>& count, const std::vector<std::size_t>& stride, std::size_t at,
                       Row&& row) {
  const std::size_t last = count.size() - 1, inner = count[last];
  std::size_t n = 1;
  for (std::size_t c : count) n *= c;
  std::vector<std::size_t> index(count.size(), 0);
  for (std::size_t c = 0; c < n; c += inner) {
    row(c, at);
    for (std::size_t a = last; a-- > 0;) {
      if (++index[a] < count[a]) {
        at += stride[a];
        break;
      }
      at -= (count[a] - 1) * stride[a];
      index[a] = 0;
    }
  }
}

// ---- A dataset described in memory ---------------------------------------------

struct MemoryNumbers {
  std::vector<double> values;
  bool whole = false;  // whole numbers, read as a signed integer type's
};
using MemoryAttribute = std::variant<std::string, MemoryNumbers>;

struct MemoryDimension {
  std::string name;
  std::size_t length = 0;
  bool unlimited = false;
};

struct MemoryVariable {
  std::string name;
  std::vector<std::string> dimensions;  // by name, slowest first
  std::map<std::string, MemoryAttribute> attributes;
  // Every value in the order of the dimensions, the last fastest; empty
  // when they are not held here (a data variable whose values are read
  // elsewhere): reading them is then refused.
  std::vector<real> values;
  bool text = false;  // holds text, not numbers
};

// Dimensions and variables in the order given, their ids so. No value marks
// what was never written (values in memory mark no data by NaN). Refused
// (ToolError naming `path`): two dimensions or two variables of one name, a
// variable naming a dimension the dataset lacks, values whose count is not
// the variable's shape, a whole-number attribute holding another value.
class MemoryDataset final : public InputDataset {
 public:
  MemoryDataset(std::string path, std::vector<MemoryDimension> dimensions, std::vector<MemoryVariable> variables);

  const std::string& path() const override { return path_; }
  int variable_count() const override;
  std::string variable_name(int varid) const override;
  std::optional<int> variable_id(const std::string& name) const override;
  std::vector<int> variable_dimensions(int varid) const override;
  bool holds_text(int varid, const std::string& what) const override;
  std::optional<real> default_fill(int varid) const override;
  std::string dimension_name(int dimid) const override;
  std::size_t dimension_length(int dimid) const override;
  std::vector<int> unlimited_dimensions(const std::string& what) const override;
  std::optional<AttributeShape> attribute(int varid, const std::string& name) const override;
  std::string attribute_text(int varid, const std::string& name) const override;
  std::vector<double> attribute_numbers(int varid, const std::string& name) const override;
  std::vector<long long> attribute_integers(int varid, const std::string& name) const override;
  void read_all(int varid, real* into, std::size_t n, const std::string& what) const override;
  void read_slab(int varid, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count, real* into,
                 const std::string& what) const override;
  void check_storage(int, const std::vector<std::size_t>&, int, const std::string&) const override {}

 private:
  struct Variable {
    MemoryVariable given;
    std::vector<int> dims;
    std::vector<std::size_t> shape;
  };
  const Variable& variable(int varid) const;
  const MemoryDimension& dimension(int dimid) const;
  const MemoryAttribute& attribute_of(int varid, const std::string& name) const;
  // The values of variable v, refused (beginning with `what`) when none are held.
  const std::vector<real>& held(const Variable& v, const std::string& what) const;
  std::string path_;
  std::vector<MemoryDimension> dimensions_;
  std::vector<Variable> variables_;
};

}  // namespace nephrun::nc2rec
