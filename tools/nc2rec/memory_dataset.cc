// A dataset described in memory: dimensions, variables, attributes and the
// values it holds, given whole.
#include <cmath>
#include <set>

#include "common/recfile.h"
#include "nc2rec/input_dataset.h"

namespace nephrun::nc2rec {

using tools::ToolError;

// Dimension and variable ids are positions in the given vectors. What later reads rely on is
// checked here: unique names, known dimensions, as many values as the shape asks for, and whole
// numbers that fit long long.
MemoryDataset::MemoryDataset(std::string path, std::vector<MemoryDimension> dimensions,
                             std::vector<MemoryVariable> variables)
    : path_(std::move(path)), dimensions_(std::move(dimensions)) {
  std::map<std::string, int> dimension_ids;
  for (std::size_t d = 0; d < dimensions_.size(); ++d) {
    if (!dimension_ids.emplace(dimensions_[d].name, static_cast<int>(d)).second) {
      throw ToolError(path_ + ": two dimensions are named \"" + dimensions_[d].name + "\"");
    }
  }
  std::set<std::string> names;
  for (MemoryVariable& given : variables) {
    const std::string where = path_ + ": \"" + given.name + "\"";
    if (!names.insert(given.name).second) throw ToolError(path_ + ": two variables are named \"" + given.name + "\"");
    Variable v;
    // Stays 1 for a variable without dimensions, which holds a single value.
    std::size_t count = 1;
    for (const std::string& d : given.dimensions) {
      const auto it = dimension_ids.find(d);
      if (it == dimension_ids.end()) throw ToolError(where + ": its dimension \"" + d + "\" is none of the dataset's");
      v.dims.push_back(it->second);
      v.shape.push_back(dimensions_[static_cast<std::size_t>(it->second)].length);
      count *= v.shape.back();
    }
    // No values at all is accepted: such a variable can be described and inquired about, and
    // held() refuses it only when its values are read.
    if (!given.values.empty() && given.values.size() != count) {
      throw ToolError(where + ": it holds " + std::to_string(given.values.size()) + " values for its shape of " +
                      std::to_string(count));
    }
    for (const auto& [name, value] : given.attributes) {
      const MemoryNumbers* numbers = std::get_if<MemoryNumbers>(&value);
      if (!numbers || !numbers->whole) continue;
      // attribute_integers casts these numbers to long long, which is defined only within that
      // range. NaN fails the first comparison and is refused as well.
      for (double x : numbers->values) {
        // Whole numbers within long long's range: [-2^63, 2^63).
        if (!(std::trunc(x) == x && x >= -0x1p63 && x < 0x1p63)) {
          throw ToolError(where + ": its attribute " + name + " of whole numbers holds " + tools::short_number(x));
        }
      }
    }
    // Moved last, because the checks above still read the names, values and attributes of `given`.
    v.given = std::move(given);
    variables_.push_back(std::move(v));
  }
}

// The one way from an id to a variable: the inquiries and reads by id go through it, so a bad id
// ends in a ToolError and not in an access outside the vector.
const MemoryDataset::Variable& MemoryDataset::variable(int varid) const {
  if (varid < 0 || static_cast<std::size_t>(varid) >= variables_.size()) {
    throw ToolError(path_ + ": no variable of id " + std::to_string(varid));
  }
  return variables_[static_cast<std::size_t>(varid)];
}

const MemoryDimension& MemoryDataset::dimension(int dimid) const {
  if (dimid < 0 || static_cast<std::size_t>(dimid) >= dimensions_.size()) {
    throw ToolError(path_ + ": no dimension of id " + std::to_string(dimid));
  }
  return dimensions_[static_cast<std::size_t>(dimid)];
}

// ---- Variables and dimensions ---------------------------------------------------

int MemoryDataset::variable_count() const { return static_cast<int>(variables_.size()); }

std::string MemoryDataset::variable_name(int varid) const { return variable(varid).given.name; }

// Names are unique since the constructor, so the first match is the only one. An unknown name is
// an empty result, not an error.
std::optional<int> MemoryDataset::variable_id(const std::string& name) const {
  for (std::size_t v = 0; v < variables_.size(); ++v)
    if (variables_[v].given.name == name) return static_cast<int>(v);
  return std::nullopt;
}

std::vector<int> MemoryDataset::variable_dimensions(int varid) const { return variable(varid).dims; }

bool MemoryDataset::holds_text(int varid, const std::string&) const { return variable(varid).given.text; }

// No default fill value exists for values given in memory, so the answer is empty whatever the id,
// which is not checked.
std::optional<real> MemoryDataset::default_fill(int) const { return std::nullopt; }

std::string MemoryDataset::dimension_name(int dimid) const { return dimension(dimid).name; }

std::size_t MemoryDataset::dimension_length(int dimid) const { return dimension(dimid).length; }

// The ids come out ascending. Nothing here can fail, so the text for an error message is left
// unnamed.
std::vector<int> MemoryDataset::unlimited_dimensions(const std::string&) const {
  std::vector<int> ids;
  for (std::size_t d = 0; d < dimensions_.size(); ++d)
    if (dimensions_[d].unlimited) ids.push_back(static_cast<int>(d));
  return ids;
}

// ---- Attributes -----------------------------------------------------------------

const MemoryAttribute& MemoryDataset::attribute_of(int varid, const std::string& name) const {
  const auto& attributes = variable(varid).given.attributes;
  const auto it = attributes.find(name);
  if (it == attributes.end()) throw ToolError("attribute " + name + ": the variable has none of that name");
  return it->second;
}

// An absent attribute gives an empty result here, while the getters below go through attribute_of
// and throw for it. A bad variable id throws in both. The length is in characters for text and in
// numbers otherwise.
std::optional<InputDataset::AttributeShape> MemoryDataset::attribute(int varid, const std::string& name) const {
  const auto& attributes = variable(varid).given.attributes;
  const auto it = attributes.find(name);
  if (it == attributes.end()) return std::nullopt;
  if (const std::string* text = std::get_if<std::string>(&it->second)) {
    return AttributeShape{AttributeKind::Text, text->size()};
  }
  const MemoryNumbers& numbers = std::get<MemoryNumbers>(it->second);
  return AttributeShape{numbers.whole ? AttributeKind::Integers : AttributeKind::Numbers, numbers.values.size()};
}

std::string MemoryDataset::attribute_text(int varid, const std::string& name) const {
  const std::string* text = std::get_if<std::string>(&attribute_of(varid, name));
  if (!text) throw ToolError("attribute " + name + ": it holds numbers, not text");
  return *text;
}

std::vector<double> MemoryDataset::attribute_numbers(int varid, const std::string& name) const {
  const MemoryNumbers* numbers = std::get_if<MemoryNumbers>(&attribute_of(varid, name));
  if (!numbers) throw ToolError("attribute " + name + ": it holds text, not numbers");
  return numbers->values;
}

// Numbers marked whole were checked by the constructor and convert exactly. Fractions in an
// attribute not so marked are cut towards zero, 2.7 to 2.
std::vector<long long> MemoryDataset::attribute_integers(int varid, const std::string& name) const {
  const std::vector<double> values = attribute_numbers(varid, name);
  std::vector<long long> whole;
  whole.reserve(values.size());
  for (double x : values) whole.push_back(static_cast<long long>(x));
  return whole;
}

// ---- Values ---------------------------------------------------------------------

const std::vector<real>& MemoryDataset::held(const Variable& v, const std::string& what) const {
  std::size_t count = 1;
  for (std::size_t n : v.shape) count *= n;
  // With a dimension of length 0 the shape asks for no values, so an empty vector is then complete
  // and is returned as it is.
  if (count > 0 && v.given.values.empty()) {
    throw ToolError(what + ": the values of \"" + v.given.name + "\" are not held here");
  }
  return v.given.values;
}

// The caller's n must be the variable's full count: a shorter or longer buffer is refused before
// anything is copied.
void MemoryDataset::read_all(int varid, real* into, std::size_t n, const std::string& what) const {
  const std::vector<real>& values = held(variable(varid), what);
  if (n != values.size()) {
    throw ToolError(what + ": " + std::to_string(n) + " values asked of \"" + variable(varid).given.name +
                    "\", which holds " + std::to_string(values.size()));
  }
  for (std::size_t c = 0; c < n; ++c) into[c] = values[c];
}

// The bounds are checked before the values are looked up, and `into` is filled densely in the
// order of the dimensions, without gaps for what the hyperslab skips.
void MemoryDataset::read_slab(int varid, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
                              real* into, const std::string& what) const {
  const Variable& v = variable(varid);
  const std::size_t dims = v.shape.size();
  std::size_t n = 1;
  // The ranks are compared first, so the loop never indexes past the end of start or count.
  bool inside = start.size() == dims && count.size() == dims;
  for (std::size_t a = 0; inside && a < dims; ++a) {
    // The count is compared with the room left after start, since start + count could wrap around.
    // With a length of 10 and a start of 8, at most 2 values fit; a start of 10 is allowed with a
    // count of 0 only.
    inside = start[a] <= v.shape[a] && count[a] <= v.shape[a] - start[a];
    n *= count[a];
  }
  if (!inside) throw ToolError(what + ": the hyperslab lies outside \"" + v.given.name + "\"");
  // An empty hyperslab must still lie inside the variable, but it needs no values, so it succeeds
  // even where none are held.
  if (n == 0) return;
  const std::vector<real>& values = held(v, what);
  // A scalar has no last dimension, and dims - 1 below would wrap around.
  if (dims == 0) {
    into[0] = values[0];
    return;
  }
  // The rows of the hyperslab, the last dimension fastest, from the offset
  // of its first value in the variable's values.
  std::vector<std::size_t> stride(dims, 1);
  // A step along one dimension skips all values of the later ones: a shape of 2 x 3 x 4 has the
  // strides 12, 4, 1. The loop starts at the last dimension but one, and its test before the
  // decrement ends it at 0 although the index is unsigned.
  for (std::size_t a = dims - 1; a-- > 0;) stride[a] = stride[a + 1] * v.shape[a + 1];
  // With those strides a start of 1, 0, 2 gives the offset 14.
  std::size_t at = 0;
  for (std::size_t a = 0; a < dims; ++a) at += start[a] * stride[a];
  const std::size_t inner = count[dims - 1];
  // Values along the last dimension are adjacent, its stride being 1, so each call copies one run:
  // c is its place in `into`, from its place in the held values.
  for_each_slab_row(count, stride, at, [&](std::size_t c, std::size_t from) {
    for (std::size_t i = 0; i < inner; ++i) into[c + i] = values[from + i];
  });
}

}  // namespace nephrun::nc2rec
