// The CF NetCDF side of nc2rec: the input files, the variables that hold
// each of the program's fields, their axes (time, level, latitude,
// longitude, in whatever order and direction the file has them) and their
// values one time at a time on the program's grid order.
//
// A variable is found, in this order, by the name an option gives, by the
// "record_name" attribute the project's own exporter writes ("TEMP", "  GC"
// ...), by its CF standard name, and by the usual short name. Latitude and
// longitude come from one-dimensional coordinate variables or from the
// two-dimensional ones that the "coordinates" attribute names, when those
// describe a regular grid (latitude constant along one dimension, longitude
// along the other). Each input is read through InputDataset
// (input_dataset.h): an open NetCDF file or a dataset described in memory.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "nc2rec/cfunits.h"
#include "nc2rec/dimension_map.h"
#include "nc2rec/input_dataset.h"

namespace nephrun::nc2rec {

// The inputs of a conversion, in order: the NetCDF files of the paths
// given, each opened as NetcdfDataset opens it (input_dataset.h), or
// datasets made elsewhere (closed on destruction).
class InputFiles {
 public:
  explicit InputFiles(const std::vector<std::string>& paths);
  explicit InputFiles(std::vector<std::unique_ptr<InputDataset>> datasets);
  ~InputFiles();
  InputFiles(const InputFiles&) = delete;
  InputFiles& operator=(const InputFiles&) = delete;
  std::size_t size() const { return datasets_.size(); }
  const InputDataset& dataset(std::size_t k) const { return *datasets_[k]; }
  const std::string& path(std::size_t k) const { return datasets_[k]->path(); }

 private:
  std::vector<std::unique_ptr<InputDataset>> datasets_;
};

// What a field is looked for by.
struct FieldQuery {
  std::string what;         // "air temperature", for messages
  std::string option;       // "--temp"
  std::string named;        // the option's value ("" when not given)
  std::string record_name;  // "TEMP" ("" for none)
  std::vector<std::string> standard_names;
  std::vector<std::string> short_names;
};

// The grid of a variable as the file holds it, and where each of the
// program's points comes from.
struct HorizontalGrid {
  std::vector<real> lat;                // south to north
  std::vector<real> lon;                // from the first longitude at or east of 0, eastwards, in [0, 360)
  std::vector<std::size_t> row_from;    // file latitude index of each row
  std::vector<std::size_t> point_from;  // file longitude index of each point
};

// Vertical coordinate of a level variable. The source pressure of level k
// (file order) in a column of surface pressure ps:
//   sigma:    ptop + sigma[k] * (ps - ptop)
//   hybrid:   ap[k] + b[k] * ps   (ap = a * p0 when the file has a and p0)
//   pressure: plev[k]
struct VerticalCoordinate {
  enum class Kind { Sigma, Hybrid, Pressure };
  // The program's own coordinate of the levels, as attributes of the level
  // coordinate say it in a history that rec2nc exported: "level_code" (the
  // level codes, file order), "vertical_coordinate" (SIG, ETA ...),
  // "lid_pressure" (Pa) and "interface_rule". Absent without
  // "vertical_coordinate"; the others as the file has them, checked where
  // they are used.
  struct Program {
    std::string coord;
    std::optional<std::vector<long long>> codes;
    std::optional<real> lid, lay;
  };
  std::optional<Program> program;
  Kind kind = Kind::Pressure;
  std::string name;         // the level dimension's coordinate variable
  std::vector<real> sigma;  // sigma: the level values
  real ptop = 0.0;          // sigma: Pa
  std::vector<real> ap, b;  // hybrid: Pa, 1
  std::vector<real> plev;   // pressure: Pa
  // What the reading assumed, for a note ("" when nothing): p0 taken as
  // 100000 Pa where no p0 is given.
  std::string note;
  std::size_t levels() const;
  real pressure(std::size_t k, real ps) const;
  // Pressure at a surface pressure of 101325 Pa.
  real reference_pressure(std::size_t k) const { return pressure(k, 101325.0); }
  bool same_as(const VerticalCoordinate& other) const;
};

// One variable of one input file.
class SourceVariable {
 public:
  std::size_t file = 0;
  std::string path;
  std::string name;
  const InputDataset* dataset = nullptr;  // of InputFiles, which outlive it
  int varid = -1;
  std::vector<std::size_t> shape;
  int time_axis = -1, level_axis = -1, lat_axis = -1, lon_axis = -1;
  std::vector<real> times;  // seconds from the calendar's origin (time_axis >= 0)
  // The time axis' "model_time_step" attribute (s), which rec2nc writes.
  std::optional<real> model_time_step;
  Calendar calendar = Calendar::Standard;
  std::string units;
  bool has_units = false;
  HorizontalGrid grid;
  std::optional<VerticalCoordinate> vertical;  // level_axis >= 0, when the levels can be read
  // Why the level coordinate cannot be read (level_axis >= 0 and no
  // vertical): the variable is still described, so that its other problems
  // can be named in the same message.
  std::string level_problem;
  // Without a time axis: why none of its dimensions is one, for messages
  // ("its dimension "time" has the units "Month", not "<unit> since <date>"").
  std::string no_time_axis;
  std::optional<real> fill, missing;           // raw values that mark no data
  real scale = 1.0, offset = 0.0;
  bool scaled = false;

  // "FILE: "ta"", for messages.
  std::string where() const;
  std::size_t level_count() const { return map_.levels(); }
  // The values at file time index t (0 without a time axis) in the order of
  // offset_of, as read (before scale_factor and add_offset); scratch holds
  // the file's order when it differs. `at` names the step for messages.
  void read_raw(std::size_t t, std::vector<real>& raw, std::vector<real>& scratch, const std::string& at) const {
    map_.read(*dataset, varid, t, raw, scratch, where(), at);
  }
  // Offset into read_raw's values of file level k, file row j, file point i.
  std::size_t offset_of(std::size_t k, std::size_t j, std::size_t i) const { return map_.offset_of(k, j, i); }
  const DimensionMap& map() const { return map_; }
  // Whether a raw value marks no data (fill value, missing value or NaN).
  bool no_data(real raw) const;
  real value(real raw) const { return scaled ? raw * scale + offset : raw; }

 private:
  friend class SourceFinder;
  DimensionMap map_;
};

// Hybrid coefficients named on the command line (--hybrid A,B[,P0]): the
// variables of A and B, and p0 as a variable's name or a value in Pa.
struct HybridNames {
  std::string a, b;
  std::string p0;                 // "" when not named
  std::optional<real> p0_value;   // Pa
};

// What the command line says of the files beyond the names of the fields.
struct SourceOptions {
  // A variable's units in place of its units attribute (--units VAR=UNIT),
  // by variable name, in every file.
  std::map<std::string, std::string> units;
  // The level coordinate of the level fields (temperature, humidity).
  std::optional<HybridNames> hybrid;
};

// Finds variables in the input files.
class SourceFinder {
 public:
  SourceFinder(const InputFiles& files, const UnitSystem& units, SourceOptions options = {})
      : files_(files), units_(units), options_(std::move(options)) {}
  // The variable of every file that has one (empty when none has). The
  // levels of a level field follow --hybrid when it is given.
  std::vector<SourceVariable> find(const FieldQuery& query, bool level_field = false) const;
  // The names the search looked for, for messages: "the standard name
  // air_temperature or the name ta".
  static std::string looked_for(const FieldQuery& query);

 private:
  std::optional<int> find_in(std::size_t file, const FieldQuery& query) const;
  SourceVariable describe(std::size_t file, int varid, bool level_field) const;
  // The steps of describe, in order.
  struct Axes;
  Axes axes_of(SourceVariable& s, bool level_field) const;
  void check_axis_sizes(const Axes& a, const SourceVariable& s) const;
  void read_grid_values(const Axes& a, SourceVariable& s, std::vector<real>& lat, std::vector<real>& lon) const;
  void regular_grid(const Axes& a, SourceVariable& s, std::vector<real>& lat, std::vector<real>& lon) const;
  void map_dimensions(const Axes& a, SourceVariable& s) const;
  std::string not_time(const Axes& a, std::size_t k) const;
  bool time_like(const Axes& a, std::size_t k) const;
  void read_times(const Axes& a, SourceVariable& s) const;
  void read_levels(const Axes& a, bool level_field, SourceVariable& s) const;
  void read_packing(const Axes& a, SourceVariable& s) const;
  VerticalCoordinate vertical(const InputDataset& ds, int lv, std::size_t n, const std::string& lw,
                              bool level_field) const;
  // The units of a variable: --units' when it names the variable, else its
  // attribute's.
  std::optional<std::string> units_of(const InputDataset& ds, int varid) const;
  const InputFiles& files_;
  const UnitSystem& units_;
  SourceOptions options_;
};

// The variables that --units names and no input file has ("" when it names
// none such).
std::string unknown_variables(const InputFiles& files, const SourceOptions& options);

// The pressure unit conversion of a coordinate or a formula term.
Conversion pressure_conversion(const UnitSystem& units, const std::string& unit, const std::string& what);

}  // namespace nephrun::nc2rec
