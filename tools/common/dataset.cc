#include "common/dataset.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <set>

#include "common/describe.h"
#include "common/recfile.h"

namespace nephrun::tools {

namespace {

// The default fill value of a NetCDF double, which every reader knows.
constexpr double kFillDouble = 9.9692099683868690e+36;

std::string sanitized(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "v" + s;
  return s;
}

// A variable while the inputs are surveyed.
struct Gathered {
  integer kind = 0;
  integer name = 0;
  bool block = false;
  std::vector<integer> levels;  // codes in order of first appearance
  std::set<integer> steps;
  std::map<std::pair<integer, integer>, FieldSource> seen;  // (step, level) -> where
  int axis = -1;                                            // -1 without a level dimension
};

struct LevelAxis {
  std::vector<integer> codes;
  bool block = false;
  std::string name;
};

// A field in file order while surveying: the variable, step and level.
struct Found {
  std::size_t variable;
  integer step;
  integer level;
};

class Surveyor {
 public:
  explicit Surveyor(const LayoutOptions& o) : o_(o) {}
  DatasetLayout run();

 private:
  void survey_input(std::size_t input);
  std::size_t variable_for(integer kind, integer name, bool block);
  void make_axes();
  void name_variables();
  void lay_out(DatasetLayout& d);

  const LayoutOptions& o_;
  std::vector<Gathered> vars_;
  std::vector<std::string> names_;
  std::vector<LevelAxis> axes_;
  std::vector<Found> order_;
  std::map<integer, std::size_t> skipped_;
  std::vector<integer> steps_;
  integer ilg_ = 0, ilat_ = 0;
  bool have_grid_ = false;
};

std::size_t Surveyor::variable_for(integer kind, integer name, bool block) {
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    const Gathered& v = vars_[i];
    if (v.kind == kind && v.name == name && v.block == block) return i;
  }
  Gathered v;
  v.kind = kind;
  v.name = name;
  v.block = block;
  vars_.push_back(v);
  return vars_.size() - 1;
}

void Surveyor::survey_input(std::size_t input) {
  const std::string& path = o_.inputs[input];
  struct Label {
    std::array<integer, 8> words;
    std::uint64_t offset;
  };
  // The file's labels first: whether a name holds layer blocks depends on
  // all its level codes in the file.
  std::vector<Label> labels;
  std::map<std::pair<integer, integer>, std::set<integer>> levels_of;  // (kind, name) -> codes
  {
    RecordFile file(path, 1);
    Field f;
    while (file.next(f)) {
      if (f.is_text() || f.is_complex()) {
        ++skipped_[f.kind()];
        continue;
      }
      labels.push_back({f.label, f.offset});
      levels_of[{f.kind(), f.name()}].insert(f.level());
    }
  }
  for (const Label& l : labels) {
    const integer kind = l.words[0], step = l.words[1], name = l.words[2], level = l.words[3];
    const integer dim1 = l.words[4], dim2 = l.words[5];
    const std::string at = path + ": byte offset " + std::to_string(l.offset) + ": ";
    if (!have_grid_) {
      if (dim1 < 2 || dim2 < 1) {
        throw ToolError(at + "a grid of " + std::to_string(dim1) + " x " + std::to_string(dim2) +
                        " points has no rows of two points or more");
      }
      ilg_ = dim1;
      ilat_ = dim2;
      have_grid_ = true;
    } else if (dim1 != ilg_ || dim2 != ilat_) {
      throw ToolError(at + "the field \"" + name4(name) + "\" has a grid of " + std::to_string(dim1) + " x " +
                      std::to_string(dim2) + " points, the fields before it " + std::to_string(ilg_) + " x " +
                      std::to_string(ilat_));
    }
    const bool block = is_block_name(name) && are_block_levels(levels_of[{kind, name}]);
    const std::size_t vi = variable_for(kind, name, block);
    Gathered& v = vars_[vi];
    if (!v.seen.insert({{step, level}, FieldSource{input, l.offset}}).second) {
      throw ToolError(at + "a second \"" + name4(name) + "\" field of step " + std::to_string(step) +
                      " and level " + std::to_string(level));
    }
    if (std::find(v.levels.begin(), v.levels.end(), level) == v.levels.end()) v.levels.push_back(level);
    v.steps.insert(step);
    order_.push_back({vi, step, level});
  }
}

// Level axes, shared by the variables with the same codes.
void Surveyor::make_axes() {
  for (Gathered& v : vars_) {
    if (v.levels.size() < 2) continue;
    for (std::size_t a = 0; a < axes_.size(); ++a) {
      if (axes_[a].codes == v.levels && axes_[a].block == v.block) v.axis = static_cast<int>(a);
    }
    if (v.axis >= 0) continue;
    if (!v.block) {
      for (integer code : v.levels) {
        if (!level_decodable(code)) {
          throw ToolError("the level code " + std::to_string(code) + " of \"" + name4(v.name) +
                          "\" cannot be decoded");
        }
      }
    }
    LevelAxis axis;
    axis.codes = v.levels;
    axis.block = v.block;
    std::size_t same = 0;
    for (const LevelAxis& a : axes_) same += a.block == v.block ? 1 : 0;
    axis.name = std::string(v.block ? "block" : "level") + (same == 0 ? "" : std::to_string(same + 1));
    axes_.push_back(axis);
    v.axis = static_cast<int>(axes_.size() - 1);
  }
}

// Variable names: the field name, with the kind when a name comes in more
// than one kind, "_block" for the layer blocks, and a number against any
// remaining clash.
void Surveyor::name_variables() {
  std::set<std::string> taken = {"time", "lat", "lon"};
  for (const LevelAxis& a : axes_) taken.insert(a.name);
  for (const Gathered& v : vars_) {
    bool kinds = false;
    for (const Gathered& w : vars_) kinds = kinds || (w.name == v.name && w.kind != v.kind);
    std::string base = sanitized(name_trimmed(v.name));
    if (kinds) base += "_" + sanitized(name_trimmed(v.kind));
    if (v.block) base += "_block";
    std::string name = base;
    for (int n = 2; taken.count(name); ++n) name = base + "_" + std::to_string(n);
    taken.insert(name);
    names_.push_back(name);
  }
}

Attribute text(const char* name, std::string value) { return {name, std::move(value)}; }

void Surveyor::lay_out(DatasetLayout& d) {
  d.inputs = o_.inputs;
  d.record_points = ilg_;
  d.lat = static_cast<std::size_t>(ilat_);
  d.lon = static_cast<std::size_t>(ilg_ - 1);
  d.passed_over = skipped_;
  d.steps = steps_;

  d.dimensions.push_back({"time", steps_.size()});
  for (const LevelAxis& a : axes_) d.dimensions.push_back({a.name, a.codes.size()});
  d.dimensions.push_back({"lat", d.lat});
  d.dimensions.push_back({"lon", d.lon});

  d.global_attributes = {
      text("Conventions", "CF-1.8"),
      text("title", "Packed record files of the NEPHRUN cloud diagnostics"),
      text("source", "rec2nc"),
      text("history", o_.history),
      text("comment", std::string(o_.grid == LatitudeGrid::Gaussian ? "Gaussian" : "Equally spaced") +
                          " latitudes, south to north; longitudes from 0 degrees east, the repeated last "
                          "longitude of every row dropped."),
  };

  CoordinateVariable time{"time", {"time"}, ValueType::Float64, {}, {}};
  for (integer step : steps_)
    time.values.push_back(o_.timed ? static_cast<real>(step) * o_.time_step : static_cast<real>(step));
  if (o_.timed) {
    time.attributes = {text("standard_name", "time"), text("long_name", "time"),
                       text("units", "seconds since " + o_.start), text("calendar", "proleptic_gregorian"),
                       text("axis", "T"), {"model_time_step", o_.time_step}};
  } else {
    time.attributes = {text("long_name", "model time step number")};
  }
  d.coordinates.push_back(std::move(time));

  for (const LevelAxis& a : axes_) {
    CoordinateVariable c;
    c.name = a.name;
    c.dimensions = {a.name};
    if (a.block) {
      c.type = ValueType::Int32;
      for (integer code : a.codes) c.values.push_back(static_cast<double>(code - 900));
      c.attributes = {text("long_name", "layer block (top block first)")};
    } else {
      for (integer code : a.codes) c.values.push_back(level_coordinate(code));
      c.attributes = {text("long_name", "model level, sigma or eta (level code / 1000)"), text("units", "1"),
                      text("positive", "down")};
    }
    c.attributes.push_back(text("axis", "Z"));
    c.attributes.push_back({"level_code", std::vector<std::int64_t>(a.codes.begin(), a.codes.end())});
    d.coordinates.push_back(std::move(c));
  }

  CoordinateVariable lat{"lat", {"lat"}, ValueType::Float64, latitudes(o_.grid, ilat_), {}};
  lat.attributes = {text("standard_name", "latitude"), text("long_name", "latitude"),
                    text("units", "degrees_north"), text("axis", "Y")};
  d.coordinates.push_back(std::move(lat));
  CoordinateVariable lon{"lon", {"lon"}, ValueType::Float64, longitudes(ilg_ - 1), {}};
  lon.attributes = {text("standard_name", "longitude"), text("long_name", "longitude"),
                    text("units", "degrees_east"), text("axis", "X")};
  d.coordinates.push_back(std::move(lon));

  auto time_index = [&](integer step) {
    return static_cast<std::size_t>(std::lower_bound(steps_.begin(), steps_.end(), step) - steps_.begin());
  };
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    const Gathered& g = vars_[i];
    DataVariable v;
    v.name = names_[i];
    v.dimensions = {"time"};
    if (g.axis >= 0) v.dimensions.push_back(axes_[static_cast<std::size_t>(g.axis)].name);
    v.dimensions.push_back("lat");
    v.dimensions.push_back("lon");
    v.fill_value = kFillDouble;
    v.record_name = g.name;
    v.record_kind = g.kind;
    v.times = steps_.size();
    v.level_codes = g.axis >= 0 ? axes_[static_cast<std::size_t>(g.axis)].codes : g.levels;
    v.levels = g.axis >= 0 ? v.level_codes.size() : 1;
    v.fields.assign(v.times * v.levels, FieldSource{});
    v.present.assign(v.times * v.levels, false);
    for (const auto& [at, source] : g.seen) {
      const std::size_t l = static_cast<std::size_t>(
          std::find(v.level_codes.begin(), v.level_codes.end(), at.second) - v.level_codes.begin());
      const std::size_t k = time_index(at.first) * v.levels + (g.axis >= 0 ? l : 0);
      v.fields[k] = source;
      v.present[k] = true;
    }
    const FieldDescription desc = describe_field(g.name, g.block);
    if (!desc.standard_name.empty()) v.attributes.push_back(text("standard_name", desc.standard_name));
    v.attributes.push_back(text("long_name", desc.long_name));
    if (!desc.units.empty()) v.attributes.push_back(text("units", desc.units));
    v.attributes.push_back(text("record_name", name4(g.name)));
    v.attributes.push_back(text("record_kind", name4(g.kind)));
    if (g.axis < 0) v.attributes.push_back({"level_code", static_cast<std::int64_t>(g.levels.front())});
    d.variables.push_back(std::move(v));
  }

  for (const Found& f : order_) {
    const DataVariable& v = d.variables[f.variable];
    const std::size_t l = vars_[f.variable].axis >= 0
                              ? static_cast<std::size_t>(std::find(v.level_codes.begin(), v.level_codes.end(),
                                                                   f.level) -
                                                         v.level_codes.begin())
                              : 0;
    d.file_order.push_back({f.variable, time_index(f.step), l});
  }
}

DatasetLayout Surveyor::run() {
  for (std::size_t k = 0; k < o_.inputs.size(); ++k) survey_input(k);
  if (vars_.empty()) throw ToolError("the files hold no grid field");
  std::set<integer> all;
  for (const Gathered& v : vars_) all.insert(v.steps.begin(), v.steps.end());
  steps_.assign(all.begin(), all.end());
  make_axes();
  name_variables();
  DatasetLayout d;
  lay_out(d);
  return d;
}

template <class T>
const T* find_named(const std::vector<T>& list, const std::string& name) {
  for (const T& item : list)
    if (item.name == name) return &item;
  return nullptr;
}

}  // namespace

const Dimension* DatasetLayout::dimension(const std::string& name) const { return find_named(dimensions, name); }
const CoordinateVariable* DatasetLayout::coordinate(const std::string& name) const {
  return find_named(coordinates, name);
}
const DataVariable* DatasetLayout::variable(const std::string& name) const { return find_named(variables, name); }

DatasetLayout build_layout(const LayoutOptions& options) { return Surveyor(options).run(); }

// The input open on the reader's unit, and the field buffer reused for every
// read.
struct FieldReader::Open {
  std::size_t input = 0;
  std::unique_ptr<RecordFile> file;
  Field field;
};

FieldReader::FieldReader(const DatasetLayout& layout, integer unit)
    : layout_(layout), unit_(unit), open_(std::make_unique<Open>()) {}

FieldReader::~FieldReader() = default;

void FieldReader::read(std::size_t variable, std::size_t time, std::size_t level, double* out) {
  const DataVariable& v = layout_.variables.at(variable);
  const std::size_t k = time * v.levels + level;
  const std::size_t n = layout_.lat * layout_.lon;
  if (time >= v.times || level >= v.levels) throw ToolError("no field " + v.name + " at this time and level");
  if (!v.present[k]) {
    std::fill(out, out + n, v.fill_value);
    return;
  }
  const FieldSource& at = v.fields[k];
  const std::string& path = layout_.inputs[at.input];
  if (!open_->file || open_->input != at.input) {
    open_->file.reset();
    open_->file = std::make_unique<RecordFile>(path, unit_);
    open_->input = at.input;
  }
  RecordFile& file = *open_->file;
  if (file.position() != at.offset) file.seek(at.offset);
  Field& f = open_->field;
  const integer want_level = v.level_codes[v.levels > 1 ? level : 0];
  if (!file.next(f) || f.offset != at.offset || f.step() != layout_.steps[time] || f.name() != v.record_name || f.kind() != v.record_kind ||
      f.level() != want_level || f.dim1() != layout_.record_points ||
      f.dim2() != static_cast<integer>(layout_.lat)) {
    throw ToolError(path + ": the file changed during the conversion");
  }
  const std::size_t ilg = static_cast<std::size_t>(layout_.record_points);
  for (std::size_t r = 0; r < layout_.lat; ++r) {
    const real* row = f.values.data() + r * ilg;
    double* to = out + r * layout_.lon;
    switch (v.transform) {
      case ValueTransform::None:
        std::copy(row, row + layout_.lon, to);
        break;
      case ValueTransform::ExpHectopascalToPascal:
        for (std::size_t i = 0; i < layout_.lon; ++i) to[i] = std::exp(row[i]) * 100.0;
        break;
    }
  }
}

}  // namespace nephrun::tools
