/*
 * Plans a gridded dataset from packed record files and reads its fields back through that plan.
 * layout_options checks the user's choices and turns them into LayoutOptions; build_layout hands
 * these to a Surveyor, which surveys every input, settles steps, level axes and names, and only
 * then lays out dimensions, coordinates and variables. The Surveyor's steps share its members and
 * depend on that order. A FieldReader later uses the finished layout to find a record by variable,
 * time and level, check its label and decode it, with fill values where no record exists.
 */
#include "common/dataset.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <numbers>
#include <set>

#include "common/calendar.h"
#include "common/describe.h"
#include "common/recfile.h"
#include "history/pressure.h"
#include "history/units.h"
#include "jobctl/namewords.h"

namespace nephrun::tools {

namespace {

// The default fill value of a NetCDF double, which every reader knows.
constexpr double kFillDouble = 9.9692099683868690e+36;

std::string sanitized(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  // A name may not be empty or start with a digit, so "2T" becomes "v2T".
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "v" + s;
  return s;
}

// Whether two name words name the same field when case is ignored ("temp"
// and "TEMP").
bool same_name(integer a, integer b) {
  std::string x = name4(a), y = name4(b);
  for (std::string* t : {&x, &y})
    for (char& c : *t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return x == y;
}

// A variable while the inputs are surveyed.
struct Gathered {
  // Kind, name and block together identify a variable; variable_for searches by these three.
  integer kind = 0;
  integer name = 0;
  bool block = false;
  std::vector<integer> levels;  // codes in order of first appearance
  std::set<integer> steps;
  std::map<std::pair<integer, integer>, FieldSource> seen;  // (step, level) -> where
  int axis = -1;                                            // -1 without a level dimension
};

// Axes are shared when their code lists are equal element by element, so the same codes in another
// order make a separate axis.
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

// Built for a single run(): the members accumulate over the inputs, and indexes_ is moved out at
// the end. It keeps a reference to the options, which must outlive it.
class Surveyor {
 public:
  explicit Surveyor(const LayoutOptions& o) : o_(o) {}
  DatasetLayout run();

 private:
  void survey_input(std::size_t input);
  // Whether a record name is kept: every name without a choice, and "LNSP"
  // for the surface pressure of a vertical coordinate.
  bool picked(integer name) const;
  void add_vertical(DatasetLayout& d);
  void add_blocks(DatasetLayout& d);
  std::size_t variable_for(integer kind, integer name, bool block);
  void make_axes();
  void name_variables();
  void lay_out(DatasetLayout& d);
  // The time axis' name; every field is an instant of it.
  std::string time_axis() const { return o_.timed ? "time" : "step"; }
  Attribute instant() const { return {"cell_methods", time_axis() + ": point"}; }

  const LayoutOptions& o_;
  std::vector<Gathered> vars_;
  // Holds one name for each entry of vars_, in the same order.
  std::vector<std::string> names_;
  std::vector<LevelAxis> axes_;
  std::vector<Found> order_;
  std::map<integer, std::size_t> skipped_;
  // The names of the grid fields of the inputs, kept or not, in the order
  // they first appear.
  std::vector<integer> held_;
  // One index per input, in input order, so that FieldSource.input can select from it.
  std::vector<RecordIndex> indexes_;
  // Ascending and without duplicates; time_index searches it by bisection.
  std::vector<integer> steps_;
  integer ilg_ = 0, ilat_ = 0;
  bool have_grid_ = false;
  // The coefficients of the level axis the layer blocks count their levels
  // on (the one of "TEMP", or the longest), when there is a coordinate.
  int block_levels_axis_ = -1;
  LevelCoefficients block_levels_;
};

bool Surveyor::picked(integer name) const {
  if (o_.names.empty()) return true;
  // The surface pressure is kept here even when it was not asked for, because add_vertical derives
  // "ps" from it. lay_out removes the unrequested variable afterwards.
  if (o_.coordinate && name == history::field_word(unit::kSurfacePressure)) return true;
  return std::any_of(o_.names.begin(), o_.names.end(), [&](integer n) { return same_name(n, name); });
}

// Returns the index of the matching variable, adding it if it is new. Indices stay valid as vars_
// grows, whereas references into vars_ would not.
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
    RecordLabel words;
    std::uint64_t offset;
  };
  // The file's labels first: whether a name holds layer blocks depends on
  // all its level codes in the file.
  std::vector<Label> labels;
  std::map<std::pair<integer, integer>, std::set<integer>> levels_of;  // (kind, name) -> codes
  // Indexes that were already surveyed are taken as they are. They must match the inputs in number
  // and order, and at() throws if there are too few.
  indexes_.push_back(o_.surveyed.empty() ? index_record_file(path) : o_.surveyed.at(input));
  const RecordIndex& index = indexes_.back();
  // A damaged file stops the survey unless whole_fields is set; then the fields that the index
  // does list are used.
  if (index.damage && !o_.whole_fields) throw RecordError(index.damage->message);
  for (const IndexedField& f : index.fields) {
    if (f.is_text || f.is_complex) {
      // Text and complex fields have no place on the grid. They are counted by kind and reported
      // through passed_over.
      ++skipped_[f.label.kind()];
      continue;
    }
    const integer name = f.label.name();
    // Names are noted before the choice is applied, so that run() can list what the inputs hold
    // when a requested name is missing.
    if (std::find(held_.begin(), held_.end(), name) == held_.end()) held_.push_back(name);
    if (!picked(name)) continue;
    labels.push_back({f.label, f.offset});
    // The codes are collected over the whole file before any label is handled, because the block
    // decision below needs the complete set.
    levels_of[{f.label.kind(), name}].insert(f.label.level());
  }
  for (const Label& l : labels) {
    const integer kind = l.words.kind(), step = l.words.step(), name = l.words.name(), level = l.words.level();
    const integer dim1 = l.words.dim1(), dim2 = l.words.dim2();
    const std::string at = path + ": byte offset " + std::to_string(l.offset) + ": ";
    if (!have_grid_) {
      // The last point of a row repeats the first and is dropped, so a row needs two points to
      // leave one longitude.
      if (dim1 < 2 || dim2 < 1) {
        throw ToolError(at + "a grid of " + std::to_string(dim1) + " x " + std::to_string(dim2) +
                        " points has no rows of two points or more");
      }
      // The first kept field of all the inputs fixes the grid, and each later one must match it.
      ilg_ = dim1;
      ilat_ = dim2;
      have_grid_ = true;
    } else if (dim1 != ilg_ || dim2 != ilat_) {
      throw ToolError(at + "the field \"" + name4(name) + "\" has a grid of " + std::to_string(dim1) + " x " +
                      std::to_string(dim2) + " points, the fields before it " + std::to_string(ilg_) + " x " +
                      std::to_string(ilat_));
    }
    // The decision is made per file. A name whose codes are block levels in one input and not in
    // another therefore becomes two variables.
    const bool block = is_block_name(name) && are_block_levels(levels_of[{kind, name}]);
    const std::size_t vi = variable_for(kind, name, block);
    Gathered& v = vars_[vi];
    // seen spans all the inputs, so a repeated step and level is refused even when the two fields
    // come from different files. Without this, one field would silently hide the other.
    if (!v.seen.insert({{step, level}, FieldSource{input, l.offset}}).second) {
      throw ToolError(at + "a second \"" + name4(name) + "\" field of step " + std::to_string(step) +
                      " and level " + std::to_string(level));
    }
    // First appearance sets the order of the levels on the axis; nothing sorts them later.
    if (std::find(v.levels.begin(), v.levels.end(), level) == v.levels.end()) v.levels.push_back(level);
    v.steps.insert(step);
    // Records the file order in terms of step and level. It becomes indices in lay_out, once all
    // steps are known.
    order_.push_back({vi, step, level});
  }
}

// Level axes, shared by the variables with the same codes.
void Surveyor::make_axes() {
  for (Gathered& v : vars_) {
    // A variable with one level gets no level dimension; its code is written as an attribute
    // instead.
    if (v.levels.size() < 2) continue;
    for (std::size_t a = 0; a < axes_.size(); ++a) {
      // The codes must agree in order as well as in value, because the position on the axis is
      // used to place each field.
      if (axes_[a].codes == v.levels && axes_[a].block == v.block) v.axis = static_cast<int>(a);
    }
    if (v.axis >= 0) continue;
    // Block codes skip this check, since their coordinate is the code minus 900 and needs no
    // decoding.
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
    // Counts the axes of the same sort made so far, which gives "level", "level2", "level3" and,
    // separately, "block", "block2".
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
  // The names the layout itself may use are never a field's.
  std::set<std::string> taken = {"time", "step", "lat", "lon", "ps", "ap", "b", "ptop", "sigma", "bnds"};
  // The axis names must exist by now, which is why run() calls make_axes first.
  for (const LevelAxis& a : axes_) taken.insert(a.name);
  for (const Gathered& v : vars_) {
    bool kinds = false;
    // Looks for the same name under another kind. If there is one, both variables get their kind
    // as a suffix, whichever came first.
    for (const Gathered& w : vars_) kinds = kinds || (w.name == v.name && w.kind != v.kind);
    std::string base = sanitized(name_trimmed(v.name));
    if (kinds) base += "_" + sanitized(name_trimmed(v.kind));
    if (v.block) base += "_block";
    std::string name = base;
    // Names ending in "_bnds" are refused as well, because the bounds variables are named that
    // way. A clash on "TEMP" gives "TEMP_2", then "TEMP_3".
    for (int n = 2; taken.count(name) || (name.size() > 5 && name.substr(name.size() - 5) == "_bnds"); ++n) name = base + "_" + std::to_string(n);
    taken.insert(name);
    names_.push_back(name);
  }
}

Attribute text(const char* name, std::string value) { return {name, std::move(value)}; }

Attribute longs(const char* name, const std::vector<integer>& v) {
  return {name, std::vector<std::int64_t>(v.begin(), v.end())};
}

// The name of a vertical-coordinate variable of a level axis: `base` for the
// first axis ("ap"), `base_axis` for the others ("ap_level2").
std::string term_name(const std::string& base, const std::string& axis) {
  // The axis name "level" belongs to the first non-block axis, so that one keeps the bare term
  // name.
  return axis == "level" ? base : base + "_" + axis;
}

// The n + 1 edges of n Gaussian rows, south to north: sin(edge) is -1 plus
// the sum of the weights (summing to 2) of the rows south of the edge, so
// that each row's band holds the share of the sphere its weight gives; the
// southern half is summed, the northern mirrored, as the latitudes are. For
// equal bands, the bands' edges.
std::vector<double> latitude_edges(LatitudeGrid grid, integer n) {
  const std::size_t rows = static_cast<std::size_t>(n);
  std::vector<double> edge(rows + 1);
  const real degrees = 180.0 / std::numbers::pi;
  const std::vector<real> w = row_weights(grid, n);
  real sine = -1.0;
  // Runs up to the middle and fills both halves. Four equal bands give -90, -45 and 0, and the
  // mirror gives 45 and 90.
  for (std::size_t r = 0; 2 * r <= rows; ++r) {
    if (grid == LatitudeGrid::Gaussian) {
      // The pole and the equator are set outright, so rounding in the sum cannot move them. The
      // clamp keeps a sum that strays past 1 from making asin return NaN.
      edge[r] = r == 0 ? -90.0 : 2 * r == rows ? 0.0 : std::asin(std::clamp(sine, -1.0, 1.0)) * degrees;
    } else {
      edge[r] = -90.0 + static_cast<real>(r) * 180.0 / static_cast<real>(n);
    }
    edge[rows - r] = -edge[r];
    // Added after the edge is computed, so at edge r the sum covers rows 0 to r - 1.
    if (r < rows) sine += w[r];
  }
  return edge;
}

// The n + 1 edges of n longitudes 360 i / n: halfway between the points.
std::vector<double> longitude_edges(integer n) {
  std::vector<double> edge;
  // For n = 4 the edges are -45, 45, 135, 225 and 315. The first is negative, and the last lies
  // 360 degrees beyond it.
  for (integer i = 0; i <= n; ++i) edge.push_back(360.0 * static_cast<real>(2 * i - 1) / static_cast<real>(2 * n));
  return edge;
}

// Bounds of cells (cell, 2) from their n + 1 edges.
std::vector<double> cell_bounds(const std::vector<double>& edges) {
  std::vector<double> v;
  // Neighbouring cells share an edge: -90, -45, 0 becomes -90, -45, -45, 0.
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) v.insert(v.end(), {edges[i], edges[i + 1]});
  return v;
}

void Surveyor::lay_out(DatasetLayout& d) {
  d.inputs = o_.inputs;
  d.record_points = ilg_;
  d.lat = static_cast<std::size_t>(ilat_);
  // The repeated last point of each row is left out, while record_points keeps the full row length
  // needed to step through a decoded record.
  d.lon = static_cast<std::size_t>(ilg_ - 1);
  d.passed_over = skipped_;
  // Moved, so indexes_ must not be used after this. steps_ is copied instead because time_index
  // still needs it.
  d.indexes = std::move(indexes_);
  d.steps = steps_;
  const std::string time_name = time_axis();

  d.dimensions.push_back({time_name, steps_.size()});
  for (const LevelAxis& a : axes_) d.dimensions.push_back({a.name, a.codes.size()});
  d.dimensions.push_back({"lat", d.lat});
  d.dimensions.push_back({"lon", d.lon});
  d.dimensions.push_back({"bnds", 2});

  d.global_attributes = {
      text("Conventions", "CF-1.8"),
      text("title", "Packed record files of the NEPHRUN cloud diagnostics"),
      text("source", "rec2nc"),
      text("history", o_.history),
      text("comment", std::string(o_.grid == LatitudeGrid::Gaussian ? "Gaussian" : "Equally spaced") +
                          " latitudes, south to north; longitudes from 0 degrees east, the repeated last "
                          "longitude of every row dropped."),
  };

  CoordinateVariable time{time_name, {time_name}, ValueType::Float64, {}, {}};
  // With a time step of 1200 s, step 10 is written as 12000; without timing the step number itself
  // is the coordinate.
  for (integer step : steps_)
    time.values.push_back(o_.timed ? static_cast<real>(step) * o_.time_step : static_cast<real>(step));
  if (o_.timed) {
    time.attributes = {text("standard_name", "time"), text("long_name", "time"),
                       text("units", "seconds since " + o_.start), text("calendar", o_.calendar),
                       text("axis", "T")};
    if (o_.time_step > 0.0) time.attributes.push_back({"model_time_step", o_.time_step});
  } else {
    time.attributes = {text("long_name", "model time step number (no time step given)"), text("units", "1")};
    d.warnings.push_back("no time step (--time-step SECONDS, or --cards FILE): the steps are a \"step\" "
                         "coordinate, not a time that cdo reads");
  }
  d.coordinates.push_back(std::move(time));

  for (const LevelAxis& a : axes_) {
    CoordinateVariable c;
    c.name = a.name;
    c.dimensions = {a.name};
    if (a.block) {
      c.type = ValueType::Int32;
      // Block codes count from 901, so 901 becomes block 1.
      for (integer code : a.codes) c.values.push_back(static_cast<double>(code - 900));
      c.attributes = {text("long_name", "layer block (top block first)"), text("units", "1")};
    } else {
      // These values and attributes stand when there is no vertical coordinate. Otherwise
      // add_vertical replaces the attributes and keeps the values.
      for (integer code : a.codes) c.values.push_back(level_coordinate(code));
      c.attributes = {text("long_name", "model level, sigma or eta (level code / 1000)"), text("units", "1"),
                      text("positive", "down")};
    }
    c.attributes.push_back(text("axis", "Z"));
    c.attributes.push_back(longs("level_code", a.codes));
    d.coordinates.push_back(std::move(c));
  }

  CoordinateVariable lat{"lat", {"lat"}, ValueType::Float64, latitudes(o_.grid, ilat_), {}};
  lat.attributes = {text("standard_name", "latitude"), text("long_name", "latitude"),
                    text("units", "degrees_north"), text("axis", "Y"), text("bounds", "lat_bnds")};
  d.coordinates.push_back(std::move(lat));
  CoordinateVariable lat_bnds{"lat_bnds", {"lat", "bnds"}, ValueType::Float64,
                              cell_bounds(latitude_edges(o_.grid, ilat_)), {}};
  lat_bnds.attributes = {text("long_name", o_.grid == LatitudeGrid::Gaussian
                                               ? "latitude of the row's edges: sin(edge) = -1 + the sum of the "
                                                 "Gaussian weights of the rows south of it"
                                               : "latitude of the row's edges: the equal bands' edges"),
                         text("units", "degrees_north")};
  d.coordinates.push_back(std::move(lat_bnds));
  CoordinateVariable lon{"lon", {"lon"}, ValueType::Float64, longitudes(ilg_ - 1), {}};
  lon.attributes = {text("standard_name", "longitude"), text("long_name", "longitude"),
                    text("units", "degrees_east"), text("axis", "X"), text("bounds", "lon_bnds")};
  d.coordinates.push_back(std::move(lon));
  CoordinateVariable lon_bnds{"lon_bnds", {"lon", "bnds"}, ValueType::Float64, cell_bounds(longitude_edges(ilg_ - 1)),
                              {}};
  lon_bnds.attributes = {text("long_name", "longitude of the points' edges, halfway to the next points"),
                         text("units", "degrees_east")};
  d.coordinates.push_back(std::move(lon_bnds));

  auto time_index = [&](integer step) {
    // The bisection does not check for a match. It is right because steps_ is the sorted union of
    // the steps of every variable.
    return static_cast<std::size_t>(std::lower_bound(steps_.begin(), steps_.end(), step) - steps_.begin());
  };
  // For single precision the fill is rounded to float first, so that it equals the value a float
  // variable can actually store.
  const double fill = o_.float32 ? static_cast<double>(static_cast<float>(kFillDouble)) : kFillDouble;
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    const Gathered& g = vars_[i];
    DataVariable v;
    // d.variables follows vars_ index for index at this stage; the loop over order_ below relies
    // on it.
    v.name = names_[i];
    v.dimensions = {time_name};
    if (g.axis >= 0) v.dimensions.push_back(axes_[static_cast<std::size_t>(g.axis)].name);
    v.dimensions.push_back("lat");
    v.dimensions.push_back("lon");
    v.type = o_.float32 ? ValueType::Float32 : ValueType::Float64;
    v.fill_value = fill;
    v.record_name = g.name;
    v.record_kind = g.kind;
    v.times = steps_.size();
    // Without an axis this list still holds the variable's one code, which read_packed compares
    // with the record's label.
    v.level_codes = g.axis >= 0 ? axes_[static_cast<std::size_t>(g.axis)].codes : g.levels;
    v.levels = g.axis >= 0 ? v.level_codes.size() : 1;
    // Both lists are flat, with the level varying fastest. Places that no record fills stay false
    // in present and are read as fill values.
    v.fields.assign(v.times * v.levels, FieldSource{});
    v.present.assign(v.times * v.levels, false);
    for (const auto& [at, source] : g.seen) {
      // The code is certain to be found, since the shared axis has exactly the codes of this
      // variable.
      const std::size_t l = static_cast<std::size_t>(
          std::find(v.level_codes.begin(), v.level_codes.end(), at.second) - v.level_codes.begin());
      // With 10 levels, time index 2 and level index 3 give place 23.
      const std::size_t k = time_index(at.first) * v.levels + (g.axis >= 0 ? l : 0);
      v.fields[k] = source;
      v.present[k] = true;
    }
    const FieldDescription desc = describe_field(g.name, g.block);
    if (!desc.standard_name.empty()) v.attributes.push_back(text("standard_name", desc.standard_name));
    v.attributes.push_back(text("long_name", desc.long_name));
    if (!desc.units.empty()) v.attributes.push_back(text("units", desc.units));
    // Every value is the field of one step: an instant of the time axis.
    v.attributes.push_back(instant());
    v.attributes.push_back(text("record_name", name4(g.name)));
    v.attributes.push_back(text("record_kind", name4(g.kind)));
    // The level would otherwise be lost, as there is no level dimension to carry it.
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
    // The places keep the order in which the survey met the fields: input after input, and within
    // each input in the order of its index.
    d.file_order.push_back({f.variable, time_index(f.step), l});
  }

  bool has_levels = false;
  for (const LevelAxis& a : axes_) has_levels = has_levels || !a.block;
  if (o_.coordinate) {
    add_vertical(d);
  } else if (has_levels) {
    d.warnings.push_back("the levels carry no vertical coordinate: give the run's control cards with --cards FILE "
                         "(or --coord NAME and --lid PA) for pressures from the formula terms");
  }
  // This has to follow add_vertical, which fills the coefficients used for the blocks' sigma
  // values.
  add_blocks(d);

  // "LNSP" read only for the surface pressure leaves the dataset: the
  // variables after it move up one place.
  const integer lnsp = history::field_word(unit::kSurfacePressure);
  if (!o_.names.empty() &&
      std::none_of(o_.names.begin(), o_.names.end(), [lnsp](integer n) { return same_name(n, lnsp); })) {
    // Running from the end means an erase shifts only variables already looked at. The transform
    // test spares "ps", which carries the same record name.
    for (std::size_t i = d.variables.size(); i-- > 0;) {
      if (d.variables[i].record_name != lnsp || d.variables[i].transform != ValueTransform::None) continue;
      d.variables.erase(d.variables.begin() + static_cast<std::ptrdiff_t>(i));
      std::vector<FieldPlace> kept;
      for (FieldPlace p : d.file_order) {
        if (p.variable == i) continue;
        // Places refer to variables by index, so after variable 3 is erased a place that named
        // variable 5 must name 4.
        if (p.variable > i) --p.variable;
        kept.push_back(p);
      }
      d.file_order = std::move(kept);
    }
  }
}

void Surveyor::add_vertical(DatasetLayout& d) {
  // Requires a coordinate; lay_out calls this only when one is set.
  const RunCoordinate& rc = *o_.coordinate;
  // Sigma levels are written in the hybrid form (ap = 0, b = sigma) unless
  // the plain sigma coordinate is asked for: readers that interpolate to
  // pressure (cdo's ml2pl) know the hybrid form only, and the program's
  // sigma levels lie exactly at 0 + sigma x ps.
  const bool plain_sigma = is_sigma(rc.icoord) && o_.plain_sigma;

  // "ps" from the one-level "LNSP" of the inputs; its fields follow LNSP's
  // in the file order.
  bool have_ps = false;
  for (std::size_t i = 0; i < d.variables.size() && !have_ps; ++i) {
    const DataVariable& lnsp = d.variables[i];
    // The first surface pressure variable with a single level is used.
    if (lnsp.record_name != history::field_word(unit::kSurfacePressure) || lnsp.levels != 1) continue;
    // The copy shares the field sources, so "ps" is read from the same records and converted as
    // they are read.
    DataVariable ps = lnsp;
    ps.name = "ps";
    // Pressure is kept in double precision even when the other variables are written as floats,
    // and the fill value is set to match.
    ps.type = ValueType::Float64;
    ps.fill_value = kFillDouble;
    ps.transform = ValueTransform::ExpHectopascalToPascal;
    ps.attributes = {text("standard_name", "surface_air_pressure"),
                     text("long_name", "surface pressure (exp(LNSP) x 100)"), text("units", "Pa"), instant(),
                     text("record_name", name4(lnsp.record_name)), text("record_kind", name4(lnsp.record_kind))};
    // lnsp refers into this vector, and the push may move its contents, so it must not be used
    // after this line.
    d.variables.push_back(std::move(ps));
    const std::size_t psi = d.variables.size() - 1;
    std::vector<FieldPlace> order;
    for (const FieldPlace& p : d.file_order) {
      order.push_back(p);
      // Both places refer to the same record, and putting them side by side lets a reader going in
      // file order meet it twice in succession.
      if (p.variable == i) order.push_back({psi, p.time, p.level});
    }
    d.file_order = std::move(order);
    have_ps = true;
  }
  if (!have_ps) {
    d.warnings.push_back("no \"LNSP\" field among the inputs: the level coordinate has no surface pressure, and no "
                         "formula_terms");
  }
  if (!rc.lay) {
    d.warnings.push_back("no interface rule (--lay N, or --cards FILE): the levels have no bounds");
  }

  if (plain_sigma && have_ps) {
    // The program's sigma levels lie at p = sigma x ps: no pressure offset.
    CoordinateVariable ptop{"ptop", {}, ValueType::Float64, {0.0}, {}};
    ptop.attributes = {text("long_name", "pressure at the top of the sigma coordinate (p = sigma x ps)"),
                       text("units", "Pa")};
    d.coordinates.push_back(std::move(ptop));
  }
  int axis_index = 0;
  for (std::size_t a = 0; a < axes_.size(); ++a) {
    const LevelAxis& axis = axes_[a];
    // Block axes get their attributes in add_blocks.
    if (axis.block) continue;
    // lay_out has made a coordinate for each axis, so one is found. The pointer is good only until
    // the next push into d.coordinates, so the attributes are assigned before any bounds or terms
    // are added.
    CoordinateVariable* level = nullptr;
    for (CoordinateVariable& c : d.coordinates)
      if (c.name == axis.name) level = &c;
    // The coefficients come from the program's level values, not from the
    // decimals the coordinate shows.
    std::vector<real> values;
    for (integer code : axis.codes) values.push_back(level_value(code));
    const LevelCoefficients k = level_coefficients(rc, values);
    const std::size_t n = values.size();
    // Saved for add_blocks. run() has chosen this axis before the layout starts.
    if (static_cast<int>(a) == block_levels_axis_) block_levels_ = k;
    ++axis_index;

    std::vector<Attribute> attrs;
    attrs.push_back(text("standard_name", plain_sigma ? "atmosphere_sigma_coordinate"
                                                      : "atmosphere_hybrid_sigma_pressure_coordinate"));
    attrs.push_back(text("long_name", plain_sigma            ? "sigma at model levels"
                                      : is_sigma(rc.icoord) ? "sigma at model levels, as a hybrid sigma-pressure "
                                                              "coordinate (ap = 0, b = sigma)"
                                                            : "hybrid sigma-pressure coordinate at model levels "
                                                              "(ap / 101320 Pa + b)"));
    attrs.push_back(text("units", "1"));
    attrs.push_back(text("positive", "down"));
    attrs.push_back(text("axis", "Z"));
    // Formula terms name "ps", so they are left out when that variable could not be made.
    if (have_ps) {
      attrs.push_back(text("formula_terms", plain_sigma ? "sigma: " + term_name("sigma", axis.name) +
                                                              " ps: ps ptop: ptop"
                                                        : "ap: " + term_name("ap", axis.name) + " b: " +
                                                              term_name("b", axis.name) + " ps: ps"));
    }
    if (rc.lay) attrs.push_back(text("bounds", axis.name + "_bnds"));
    attrs.push_back(longs("level_code", axis.codes));
    attrs.push_back(text("vertical_coordinate", name_trimmed(rc.icoord)));
    attrs.push_back({"lid_pressure", rc.plid});
    if (rc.lay) attrs.push_back({"interface_rule", static_cast<std::int64_t>(*rc.lay)});
    // Replaces everything lay_out wrote for this axis, which is why units, positive, axis and
    // level_code are given again above.
    level->attributes = std::move(attrs);

    // Bounds: the interface above each level (the lid for the first) and
    // the one below.
    auto bounds = [&](real lid, const std::vector<real>& below) {
      std::vector<double> v;
      // A lid of 0.01 with interfaces 0.1, 0.3 and 1 gives the pairs (0.01, 0.1), (0.1, 0.3) and
      // (0.3, 1).
      for (std::size_t l = 0; l < n; ++l) {
        v.push_back(l == 0 ? lid : below[l - 1]);
        v.push_back(below[l]);
      }
      return v;
    };
    if (rc.lay) {
      CoordinateVariable lb{axis.name + "_bnds", {axis.name, "bnds"}, ValueType::Float64,
                            bounds(k.lid_value, k.interface_value), {}};
      lb.attributes = {text("long_name", "coordinate value at the interfaces above and below each level "
                                         "(the lid at lid_pressure / 101320 Pa above the first)"),
                       text("units", "1")};
      // The names put in this string must match the bounds variables made below, which add "_bnds"
      // to the term's name. Plain sigma needs no such extra variable, because the axis bounds are
      // themselves its sigma values.
      if (have_ps) {
        lb.attributes.push_back(text("formula_terms", plain_sigma
                                                          ? "sigma: " + axis.name + "_bnds ps: ps ptop: ptop"
                                                          : "ap: " + term_name("ap", axis.name) + "_bnds b: " +
                                                                term_name("b", axis.name) + "_bnds ps: ps"));
      }
      d.coordinates.push_back(std::move(lb));
    }
    if (plain_sigma) {
      // The term is the program's sigma (code x 0.001), which its pressures
      // are computed from; the coordinate shows the codes' decimals, within
      // a unit in the last place of it.
      CoordinateVariable term{term_name("sigma", axis.name), {axis.name}, ValueType::Float64, k.level_b, {}};
      term.attributes = {text("long_name", "vertical coordinate formula term: sigma(k), the program's sigma of the "
                                           "level (level code x 0.001)"),
                         text("units", "1")};
      d.coordinates.push_back(std::move(term));
    } else {
      CoordinateVariable ap{term_name("ap", axis.name), {axis.name}, ValueType::Float64, k.level_a, {}};
      ap.attributes = {text("long_name", "vertical coordinate formula term: ap(k)"), text("units", "Pa")};
      CoordinateVariable b{term_name("b", axis.name), {axis.name}, ValueType::Float64, k.level_b, {}};
      b.attributes = {text("long_name", "vertical coordinate formula term: b(k)"), text("units", "1")};
      if (rc.lay) {
        ap.attributes.push_back(text("bounds", ap.name + "_bnds"));
        b.attributes.push_back(text("bounds", b.name + "_bnds"));
      }
      // Pushed as copies, because the names of ap and b are still needed for their bounds.
      d.coordinates.push_back(ap);
      d.coordinates.push_back(b);
      if (rc.lay) {
        CoordinateVariable apb{ap.name + "_bnds", {axis.name, "bnds"}, ValueType::Float64,
                               bounds(rc.plid, k.interface_a), {}};
        apb.attributes = {text("long_name", "vertical coordinate formula term: ap(k+1/2)"), text("units", "Pa")};
        CoordinateVariable bb{b.name + "_bnds", {axis.name, "bnds"}, ValueType::Float64, bounds(0.0, k.interface_b),
                              {}};
        bb.attributes = {text("long_name", "vertical coordinate formula term: b(k+1/2)"), text("units", "1")};
        d.coordinates.push_back(std::move(apb));
        d.coordinates.push_back(std::move(bb));
      }
    }
  }
}

// The block axes' attributes: the model levels each block covers and their
// sigma at a surface pressure of 1000 hPa.
void Surveyor::add_blocks(DatasetLayout& d) {
  // Needs both the run's block limits and a level axis to count them on; otherwise the block axes
  // stay as lay_out wrote them.
  if (!o_.blocks_known || block_levels_axis_ < 0) return;
  const LevelAxis& levels = axes_[static_cast<std::size_t>(block_levels_axis_)];
  std::vector<real> values;
  for (integer code : levels.codes) values.push_back(level_value(code));
  // Copied because default_blocks fills the lists in, and the options are read-only here.
  std::vector<integer> levtop = o_.levtop, levbase = o_.levbase;
  if (o_.default_blocks) default_blocks(values, levtop, levbase);
  const integer nlev = static_cast<integer>(values.size());
  for (const LevelAxis& a : axes_) {
    if (!a.block) continue;
    CoordinateVariable* c = nullptr;
    for (CoordinateVariable& v : d.coordinates)
      if (v.name == a.name) c = &v;
    std::vector<integer> top, base;
    std::vector<double> top_sigma, base_sigma;
    // The coefficients are empty unless add_vertical computed them; the level ranges are then
    // written without sigma values.
    bool sigmas = !block_levels_.level_a.empty();
    for (integer code : a.codes) {
      // Code 901 is entry 0. A code below 901 wraps to a huge unsigned number and is caught by the
      // size test. That test looks at levtop alone, so levbase must be as long.
      const std::size_t n = static_cast<std::size_t>(code - 901);
      if (n >= levtop.size()) return;  // a block the run did not make: the records are not this run's
      top.push_back(levtop[n]);
      // levbase is the level just below the block: with levtop 5 and levbase 8, the block covers
      // levels 5 to 7.
      base.push_back(levbase[n] - 1);
      for (integer l : {levtop[n], levbase[n] - 1})
        sigmas = sigmas && l >= 1 && l <= nlev;
      // Once a limit falls outside 1 to nlev, the flag stays false and both sigma attributes are
      // dropped, so a partly filled list is not written.
      if (sigmas) {
        auto at_1000 = [&](integer l) {
          const std::size_t i = static_cast<std::size_t>(l - 1);
          // The pressure at a surface of 100000 Pa divided by that surface pressure: 5000 Pa with
          // b = 0.9 gives 0.05 + 0.9 = 0.95.
          return block_levels_.level_a[i] / 100000.0 + block_levels_.level_b[i];
        };
        top_sigma.push_back(at_1000(levtop[n]));
        base_sigma.push_back(at_1000(levbase[n] - 1));
      }
    }
    c->attributes.push_back(longs("top_level", top));
    c->attributes.push_back(longs("base_level", base));
    if (sigmas) {
      c->attributes.push_back({"top_level_sigma_at_1000hPa", top_sigma});
      c->attributes.push_back({"base_level_sigma_at_1000hPa", base_sigma});
    }
    c->attributes.push_back(text("comment", "block n covers the model levels top_level(n) ... base_level(n) of the "
                                            "\"" + levels.name + "\" coordinate, counted from 1 at its first "
                                            "(top) level"));
  }
}

DatasetLayout Surveyor::run() {
  // All inputs are surveyed before anything is decided, because steps, axes and names depend on
  // the whole set.
  for (std::size_t k = 0; k < o_.inputs.size(); ++k) survey_input(k);
  for (integer name : o_.names) {
    bool found = false;
    for (const Gathered& v : vars_) found = found || same_name(v.name, name);
    // A requested name must be matched by at least one kept field, ignoring case; the error lists
    // the names the inputs do hold.
    if (!found) {
      std::string held;
      for (integer h : held_) held += (held.empty() ? "\"" : ", \"") + name4(h) + "\"";
      throw ToolError("--names: no \"" + name4(name) + "\" field in the inputs, which hold " +
                      (held.empty() ? std::string("no grid field") : held));
    }
  }
  if (vars_.empty()) throw ToolError("the files hold no grid field");
  // The set merges the steps of all variables in ascending order. A variable without a field at
  // some step has a gap there.
  std::set<integer> all;
  for (const Gathered& v : vars_) all.insert(v.steps.begin(), v.steps.end());
  steps_.assign(all.begin(), all.end());
  // layout_options sets this message when a start or calendar came without a time step. One step
  // can stand at the start itself, but the spacing of several would be unknown.
  if (!o_.one_time_only.empty() && steps_.size() > 1) throw ChoiceError(o_.one_time_only);
  make_axes();
  name_variables();
  // The levels the layer blocks count on: those of "TEMP", or else the
  // longest level axis.
  for (const Gathered& v : vars_)
    if (v.name == history::field_word(unit::kTemperature) && !v.block && v.axis >= 0)
      block_levels_axis_ = v.axis;
  if (block_levels_axis_ < 0) {
    for (std::size_t a = 0; a < axes_.size(); ++a) {
      if (axes_[a].block) continue;
      // A strict comparison, so the first of several equally long axes is kept.
      if (block_levels_axis_ < 0 || axes_[a].codes.size() > axes_[static_cast<std::size_t>(block_levels_axis_)].codes.size())
        block_levels_axis_ = static_cast<int>(a);
    }
  }
  DatasetLayout d;
  // The axis for the blocks must be settled by now, because add_vertical saves the coefficients of
  // that axis alone.
  lay_out(d);
  return d;
}

template <class T>
const T* find_named(const std::vector<T>& list, const std::string& name) {
  // The pointer refers into the list and is null when no item has the name. Adding to or erasing
  // from the list can invalidate it.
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

namespace {

// A start date as the time axis' units take it, "YYYY-MM-DD hh:mm:ss", from
// "YYYY-MM-DD", "YYYY-MM-DD hh:mm:ss" or ISO 8601's "YYYY-MM-DDThh:mm:ss"
// with or without a "Z" (the axis is in UTC); nullopt for any other form.
// The date itself is checked in its calendar by the caller.
std::optional<std::string> start_text(std::string d, integer& year, integer& month, integer& day) {
  auto digits = [&](std::size_t from, std::size_t n) {
    // Running past the end counts as "not digits", so a short text is refused rather than read out
    // of range.
    for (std::size_t i = from; i < from + n; ++i)
      if (i >= d.size() || !std::isdigit(static_cast<unsigned char>(d[i]))) return false;
    return true;
  };
  // Valid only after digits() has accepted the same range, since stoi throws on text that is no
  // number.
  auto number = [&](std::size_t from, std::size_t n) { return static_cast<integer>(std::stoi(d.substr(from, n))); };
  // The "Z" is accepted only with the "T" form; "2000-01-01 00:00:00Z" keeps its 20 characters and
  // fails the length test.
  if (d.size() == 20 && d[10] == 'T' && d[19] == 'Z') d.pop_back();
  // A date alone means midnight: "2000-01-01" becomes "2000-01-01 00:00:00".
  if (d.size() == 10) d += " 00:00:00";
  if (d.size() != 19) return std::nullopt;
  if (!digits(0, 4) || d[4] != '-' || !digits(5, 2) || d[7] != '-' || !digits(8, 2)) return std::nullopt;
  if ((d[10] != ' ' && d[10] != 'T') || !digits(11, 2) || d[13] != ':' || !digits(14, 2) || d[16] != ':' ||
      !digits(17, 2))
    return std::nullopt;
  if (number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 59) return std::nullopt;
  year = number(0, 4);
  month = number(5, 2);
  day = number(8, 2);
  d[10] = ' ';
  return d;
}

}  // namespace

LayoutOptions layout_options(const LayoutChoices& c) {
  const LayoutChoices::Spelling& say = c.spelling;
  LayoutOptions o;
  // Each value in its range first, then the choices together, then the
  // cards.
  try {
    // A ToolError from a parser is passed on as a ChoiceError, so a bad option value is reported
    // as a wrong choice. The calendar and coordinate names are handled the same way.
    o.grid = parse_latitude_grid(c.lat);
  } catch (const ToolError& e) {
    throw ChoiceError(e.what());
  }
  if (c.time_step) {
    // Written as "not above 0" so that a NaN fails too; infinity needs its own test.
    if (!(*c.time_step > 0.0) || !std::isfinite(*c.time_step)) throw ChoiceError(say.time_step + " must be above 0");
    o.timed = true;
    o.time_step = *c.time_step;
  }
  // The start date is checked against this calendar when none is named.
  Calendar calendar = Calendar::ProlepticGregorian;
  if (c.calendar) {
    try {
      // parse_calendar would take a blank name as standard, so a blank choice is refused before it
      // gets there.
      if (c.calendar->find_first_not_of(" \t") == std::string::npos)
        throw ToolError(say.calendar + " names no calendar");
      calendar = parse_calendar(*c.calendar, say.calendar);
    } catch (const ToolError& e) {
      throw ChoiceError(e.what());
    }
    o.calendar.clear();
    // Keeps the user's own spelling in lower case without blanks, so "365_Day" is stored as
    // "365_day" and is not changed to "noleap".
    for (char ch : *c.calendar)
      if (ch != ' ' && ch != '\t') o.calendar += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (c.start) {
    integer year = 0, month = 0, day = 0, days = 0;
    const std::optional<std::string> start = start_text(*c.start, year, month, day);
    if (!start) {
      throw ChoiceError(say.start +
                        " is \"YYYY-MM-DD\", \"YYYY-MM-DD hh:mm:ss\" or \"YYYY-MM-DDThh:mm:ss[Z]\", not \"" +
                        *c.start + "\"");
    }
    // Only whether the date exists matters here; the day count is not used. This check must follow
    // the calendar choice, since 30 February exists in a 360-day calendar alone.
    if (!days_from_origin(calendar, year, month, day, days)) {
      throw ChoiceError(say.start + ": " + start->substr(0, 10) + " is not a date of the " + o.calendar +
                        " calendar");
    }
    o.start = *start;
  }
  std::optional<integer> icoord;
  if (c.coord) {
    try {
      icoord = parse_coordinate(*c.coord);
    } catch (const ToolError& e) {
      throw ChoiceError(e.what());
    }
  }
  // The negated test also refuses a NaN.
  if (c.lid && !(*c.lid >= 0.0)) throw ChoiceError(say.lid + " is a pressure in Pa, 0 or above");
  if (c.lay && (*c.lay < 0 || *c.lay > 4)) throw ChoiceError(say.lay + " is an interface rule 0 ... 4");
  if (c.cards && (c.coord || c.lid || c.lay)) {
    throw ChoiceError(say.cards + " gives the coordinate: " + say.coord + ", " + say.lid + " and " + say.lay +
                      " go without it");
  }
  // Past this point a coordinate implies a lid, which is what allows the lid to be dereferenced
  // further down.
  if (c.coord.has_value() != c.lid.has_value()) throw ChoiceError(say.coord + " and " + say.lid + " go together");
  if (c.lay && !c.coord) throw ChoiceError(say.lay + " goes with " + say.coord + " and " + say.lid);

  if (c.cards) {
    const RunCards cards = read_run_cards(*c.cards);
    o.coordinate = cards.coordinate;
    o.blocks_known = true;
    // Without a positive block count in the cards, add_blocks works out the block limits from the
    // level values.
    o.default_blocks = cards.nblks <= 0;
    o.levtop = cards.levtop;
    o.levbase = cards.levbase;
    // A time step given as a choice takes precedence over the one in the cards.
    if (!o.timed && cards.delt > 0.0) {
      o.timed = true;
      o.time_step = cards.delt;
    }
  } else if (icoord) {
    o.coordinate = RunCoordinate{*icoord, history::floored_lid(*c.lid), c.lay};
  }
  // One step needs no time step: the start is its time. More steps are
  // refused once the inputs are surveyed.
  if ((c.start || c.calendar) && !o.timed) {
    o.timed = true;
    o.one_time_only = (c.start ? say.start : say.calendar) + " goes with a time step (" + say.time_step +
                      ", or the cards' time step)";
  }
  // Tested last, because the coordinate may come from the cards or from the choices.
  if (c.plain_sigma && !(o.coordinate && is_sigma(o.coordinate->icoord))) {
    throw ChoiceError(say.plain_sigma + " goes with the sigma coordinate (SIG, from " + say.cards + " or " +
                      say.coord + ")");
  }
  o.plain_sigma = c.plain_sigma;
  return o;
}

FieldReader::FieldReader(const DatasetLayout& layout) : layout_(layout) {
  // The files are opened in the order of the inputs, so a FieldSource's input number selects the
  // right one.
  for (const std::string& path : layout_.inputs) files_.push_back(std::make_unique<IndexedFile>(path));
}

FieldReader::~FieldReader() = default;

void FieldReader::read(std::size_t variable, std::size_t time, std::size_t level, double* out) const {
  // Both buffers are new on each call. A caller with many fields can use read_packed and
  // decode_field directly and reuse its own.
  std::vector<integer> record;
  std::vector<real> scratch;
  read_packed(variable, time, level, record);
  decode_field(layout_, variable, record, scratch, out);
}

void FieldReader::read_packed(std::size_t variable, std::size_t time, std::size_t level,
                              std::vector<integer>& record) const {
  // An unknown variable index makes at() throw; time and level are checked next because the flat
  // index below would accept some wrong pairs.
  const DataVariable& v = layout_.variables.at(variable);
  if (time >= v.times || level >= v.levels) throw ToolError("no field " + v.name + " at this time and level");
  const std::size_t k = time * v.levels + level;
  // An empty record is the sign for "no field here", which decode_field turns into fill values.
  if (!v.present[k]) {
    record.clear();
    return;
  }
  const FieldSource& at = v.fields[k];
  const IndexedFile& file = *files_.at(at.input);
  // Null when the input has no index or the index has no field at this offset; both lead to the
  // error below.
  const IndexedField* f = at.input < layout_.indexes.size() ? layout_.indexes[at.input].at(at.offset) : nullptr;
  const integer want_level = v.level_codes[v.levels > 1 ? level : 0];
  // The indexed label must agree with the layout in step, name, kind, level and grid. A layout
  // paired with the wrong index then fails here instead of giving another field's values.
  if (!f || f->label.step() != layout_.steps[time] || f->label.name() != v.record_name ||
      f->label.kind() != v.record_kind || f->label.level() != want_level || f->label.dim1() != layout_.record_points ||
      f->label.dim2() != static_cast<integer>(layout_.lat)) {
    throw RecordError(file.path() + ": no field " + v.name + " at byte offset " + std::to_string(at.offset));
  }
  file.read_record(*f, record);
}

void decode_field(const DatasetLayout& layout, std::size_t variable, std::vector<integer>& record,
                  std::vector<real>& scratch, double* out) {
  const DataVariable& v = layout.variables.at(variable);
  const std::size_t n = layout.lat * layout.lon;
  // out must have room for lat x lon values, whether or not the record exists.
  if (record.empty()) {
    std::fill(out, out + n, v.fill_value);
    return;
  }
  unpack_record(record, scratch);
  const std::size_t ilg = static_cast<std::size_t>(layout.record_points);
  // The rows are read at full record length, so a shorter record would be read past its end.
  if (scratch.size() < layout.lat * ilg) throw ToolError(v.name + ": a record shorter than its grid");
  variable_values(layout, v, scratch.data(), out);
}

void variable_values(const DatasetLayout& layout, const DataVariable& v, const real* decoded, double* out) {
  const std::size_t ilg = static_cast<std::size_t>(layout.record_points);
  for (std::size_t r = 0; r < layout.lat; ++r) {
    const real* row = decoded + r * ilg;
    // The input steps by the full row and the output by one point less. With 5 points a row, row 1
    // is read from index 5 and written from index 4.
    double* to = out + r * layout.lon;
    switch (v.transform) {
      case ValueTransform::None:
        std::copy(row, row + layout.lon, to);
        break;
      case ValueTransform::ExpHectopascalToPascal:
        // Applied to the decoded values one by one, so "ps" needs no stored data of its own.
        for (std::size_t i = 0; i < layout.lon; ++i) to[i] = history::lnsp_to_pa(row[i]);
        break;
    }
  }
}

}  // namespace nephrun::tools
