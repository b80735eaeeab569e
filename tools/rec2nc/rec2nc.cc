// rec2nc: packed record files to one NetCDF-4 file following the CF
// conventions.
//
//   rec2nc IN... -o OUT.nc [--lat gaussian|equal] [--time-step SECONDS [--start DATE]]
//
// Every name (and kind) of grid field becomes one variable over time, level,
// latitude and longitude. The time axis holds the step numbers of all fields
// (or the steps times the model time step, in seconds since the start date);
// a name found at more than one level code has a level dimension whose
// coordinate holds the decoded level values (sigma or eta, the code / 1000)
// and whose level_code attribute lists the codes; a name found at one level
// code only has none, and carries the code as an attribute. The program's
// layer-block records ("ICLD", "ITAC", "IEMI" whose codes in a file are all
// within 901 ... 905) become separate variables over a block dimension. The repeated last longitude of
// every row is dropped. Steps or levels missing for a variable hold the fill
// value. "SPEC", "FOUR", "LABL" and "CHAR" records are passed over with a
// note on standard error.
//
// The two passes over the inputs (survey, then the values) keep no more than
// one field in memory. The output is written under a temporary name and
// renamed at the end, so a failed conversion leaves no partial file behind.
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/describe.h"
#include "common/grid.h"
#include "common/recfile.h"
#include "jobctl/namewords.h"

namespace {

using namespace nephrun;
using namespace nephrun::tools;

constexpr integer kUnit = 1;

const char kUsage[] =
    "usage: rec2nc IN... -o OUT.nc [--lat gaussian|equal] [--time-step SECONDS [--start DATE]]\n"
    "Converts packed record files to one NetCDF-4 file (CF-1.8): a variable per field\n"
    "name over time, level, lat and lon, without the repeated last longitude.\n"
    "  -o OUT.nc            the NetCDF file to write (replaced when it exists)\n"
    "  --lat gaussian       Gaussian latitudes, south to north (the default)\n"
    "  --lat equal          equally spaced latitudes at the centres of equal bands\n"
    "  --time-step SECONDS  the model time step: time becomes step x SECONDS in\n"
    "                       seconds since DATE (without it, time holds the step numbers)\n"
    "  --start DATE         \"YYYY-MM-DD\" or \"YYYY-MM-DD hh:mm:ss\" [0001-01-01 00:00:00]\n"
    "Exit status: 0 written, 1 an input or output error, 2 usage.\n";

struct Options {
  std::vector<std::string> inputs;
  std::string output;
  LatitudeGrid grid = LatitudeGrid::Gaussian;
  bool timed = false;
  real time_step = 0.0;
  std::string start = "0001-01-01 00:00:00";
};

// One level dimension: the level codes of the variables that use it.
struct LevelAxis {
  std::vector<integer> codes;
  bool block = false;
  std::string name;
  int dimid = -1;
};

struct Variable {
  integer kind = 0;
  integer name = 0;
  bool block = false;
  std::vector<integer> levels;  // codes in order of first appearance
  std::set<integer> steps;
  std::set<std::pair<integer, integer>> seen;  // (step, level) of the fields
  std::string nc_name;
  int axis = -1;  // index into the level axes; -1 without a level dimension
  int varid = -1;
};

// Where each field of an input goes: a variable index (-1: passed over).
struct FieldPlace {
  int variable;
  integer step;
  integer level;
};

void check(int status, const std::string& what) {
  if (status != NC_NOERR) throw ToolError(what + ": " + nc_strerror(status));
}

std::string sanitized(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s = "v" + s;
  return s;
}

bool valid_date(const std::string& d) {
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (i >= d.size() || !std::isdigit(static_cast<unsigned char>(d[i]))) return false;
    return true;
  };
  if (d.size() != 10 && d.size() != 19) return false;
  if (!digits(0, 4) || d[4] != '-' || !digits(5, 2) || d[7] != '-' || !digits(8, 2)) return false;
  if (d.size() == 19 && (d[10] != ' ' || !digits(11, 2) || d[13] != ':' || !digits(14, 2) || d[16] != ':' ||
                         !digits(17, 2)))
    return false;
  return true;
}

class Converter {
 public:
  explicit Converter(const Options& o) : o_(o) {}

  void survey();
  void write(const std::string& path, const std::string& history);

 private:
  void define(int ncid, const std::string& history);
  void put_values(int ncid);
  int variable_for(integer kind, integer name, bool block);

  const Options& o_;
  std::vector<Variable> vars_;
  std::vector<LevelAxis> axes_;
  std::vector<std::vector<FieldPlace>> places_;  // per input
  std::map<integer, std::size_t> skipped_;       // kind -> count
  std::vector<integer> steps_;                   // the time axis
  integer ilg_ = 0, ilat_ = 0;
  bool have_grid_ = false;
};

int Converter::variable_for(integer kind, integer name, bool block) {
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    const Variable& v = vars_[i];
    if (v.kind == kind && v.name == name && v.block == block) return static_cast<int>(i);
  }
  Variable v;
  v.kind = kind;
  v.name = name;
  v.block = block;
  vars_.push_back(v);
  return static_cast<int>(vars_.size() - 1);
}

void Converter::survey() {
  struct Label {
    std::array<integer, 8> words;
    std::uint64_t offset;
  };
  for (const std::string& path : o_.inputs) {
    // The file's labels first: whether a name holds layer blocks depends on
    // all its level codes in the file.
    std::vector<Label> labels;
    std::map<std::pair<integer, integer>, std::set<integer>> levels_of;  // (kind, name) -> codes
    {
      RecordFile file(path, kUnit);
      Field f;
      while (file.next(f)) {
        if (f.is_text() || f.is_complex()) {
          ++skipped_[f.kind()];
          labels.push_back({f.label, f.offset});
          labels.back().words[0] = 0;  // passed over
          continue;
        }
        labels.push_back({f.label, f.offset});
        levels_of[{f.kind(), f.name()}].insert(f.level());
      }
    }
    std::vector<FieldPlace> places;
    for (const Label& l : labels) {
      const integer kind = l.words[0], step = l.words[1], name = l.words[2], level = l.words[3];
      const integer dim1 = l.words[4], dim2 = l.words[5];
      if (kind == 0) {
        places.push_back({-1, 0, 0});
        continue;
      }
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
      const int vi = variable_for(kind, name, block);
      Variable& v = vars_[static_cast<std::size_t>(vi)];
      if (!v.seen.insert({step, level}).second) {
        throw ToolError(at + "a second \"" + name4(name) + "\" field of step " + std::to_string(step) +
                        " and level " + std::to_string(level));
      }
      if (std::find(v.levels.begin(), v.levels.end(), level) == v.levels.end()) v.levels.push_back(level);
      v.steps.insert(step);
      places.push_back({vi, step, level});
    }
    places_.push_back(std::move(places));
  }
  if (vars_.empty()) throw ToolError("the files hold no grid field");

  std::set<integer> all;
  for (const Variable& v : vars_) all.insert(v.steps.begin(), v.steps.end());
  steps_.assign(all.begin(), all.end());

  // Level axes, shared by the variables with the same codes.
  for (Variable& v : vars_) {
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

  // Variable names: the field name, with the kind when a name comes in more
  // than one kind, "_block" for the layer blocks, and a number against any
  // remaining clash.
  std::set<std::string> taken = {"time", "lat", "lon"};
  for (const LevelAxis& a : axes_) taken.insert(a.name);
  for (Variable& v : vars_) {
    bool kinds = false;
    for (const Variable& w : vars_) kinds = kinds || (w.name == v.name && w.kind != v.kind);
    std::string base = sanitized(name_trimmed(v.name));
    if (kinds) base += "_" + sanitized(name_trimmed(v.kind));
    if (v.block) base += "_block";
    std::string name = base;
    for (int n = 2; taken.count(name); ++n) name = base + "_" + std::to_string(n);
    taken.insert(name);
    v.nc_name = name;
  }
}

void put_text(int ncid, int varid, const char* att, const std::string& value) {
  check(nc_put_att_text(ncid, varid, att, value.size(), value.c_str()), std::string("attribute ") + att);
}

void Converter::define(int ncid, const std::string& history) {
  const std::size_t nlon = static_cast<std::size_t>(ilg_ - 1), nlat = static_cast<std::size_t>(ilat_);
  int time_dim, lat_dim, lon_dim;
  check(nc_def_dim(ncid, "time", steps_.size(), &time_dim), "dimension time");
  for (LevelAxis& a : axes_) check(nc_def_dim(ncid, a.name.c_str(), a.codes.size(), &a.dimid), "dimension " + a.name);
  check(nc_def_dim(ncid, "lat", nlat, &lat_dim), "dimension lat");
  check(nc_def_dim(ncid, "lon", nlon, &lon_dim), "dimension lon");

  put_text(ncid, NC_GLOBAL, "Conventions", "CF-1.8");
  put_text(ncid, NC_GLOBAL, "title", "Packed record files of the NEPHRUN cloud diagnostics");
  put_text(ncid, NC_GLOBAL, "source", "rec2nc");
  put_text(ncid, NC_GLOBAL, "history", history);
  put_text(ncid, NC_GLOBAL, "comment",
           std::string(o_.grid == LatitudeGrid::Gaussian ? "Gaussian" : "Equally spaced") +
               " latitudes, south to north; longitudes from 0 degrees east, the repeated last longitude of "
               "every row dropped.");

  int varid;
  check(nc_def_var(ncid, "time", NC_DOUBLE, 1, &time_dim, &varid), "variable time");
  if (o_.timed) {
    put_text(ncid, varid, "standard_name", "time");
    put_text(ncid, varid, "long_name", "time");
    put_text(ncid, varid, "units", "seconds since " + o_.start);
    put_text(ncid, varid, "calendar", "proleptic_gregorian");
    put_text(ncid, varid, "axis", "T");
    check(nc_put_att_double(ncid, varid, "model_time_step", NC_DOUBLE, 1, &o_.time_step), "attribute");
  } else {
    put_text(ncid, varid, "long_name", "model time step number");
  }

  for (LevelAxis& a : axes_) {
    if (a.block) {
      check(nc_def_var(ncid, a.name.c_str(), NC_INT, 1, &a.dimid, &varid), "variable " + a.name);
      put_text(ncid, varid, "long_name", "layer block (top block first)");
    } else {
      check(nc_def_var(ncid, a.name.c_str(), NC_DOUBLE, 1, &a.dimid, &varid), "variable " + a.name);
      put_text(ncid, varid, "long_name", "model level, sigma or eta (level code / 1000)");
      put_text(ncid, varid, "units", "1");
      put_text(ncid, varid, "positive", "down");
    }
    put_text(ncid, varid, "axis", "Z");
    const std::vector<long long> codes(a.codes.begin(), a.codes.end());
    check(nc_put_att_longlong(ncid, varid, "level_code", NC_INT64, codes.size(), codes.data()), "attribute");
  }

  check(nc_def_var(ncid, "lat", NC_DOUBLE, 1, &lat_dim, &varid), "variable lat");
  put_text(ncid, varid, "standard_name", "latitude");
  put_text(ncid, varid, "long_name", "latitude");
  put_text(ncid, varid, "units", "degrees_north");
  put_text(ncid, varid, "axis", "Y");
  check(nc_def_var(ncid, "lon", NC_DOUBLE, 1, &lon_dim, &varid), "variable lon");
  put_text(ncid, varid, "standard_name", "longitude");
  put_text(ncid, varid, "long_name", "longitude");
  put_text(ncid, varid, "units", "degrees_east");
  put_text(ncid, varid, "axis", "X");

  for (Variable& v : vars_) {
    std::vector<int> dims = {time_dim};
    std::vector<std::size_t> chunks = {1};
    if (v.axis >= 0) {
      dims.push_back(axes_[static_cast<std::size_t>(v.axis)].dimid);
      chunks.push_back(1);
    }
    dims.push_back(lat_dim);
    dims.push_back(lon_dim);
    chunks.push_back(nlat);
    chunks.push_back(nlon);
    const std::string what = "variable " + v.nc_name;
    check(nc_def_var(ncid, v.nc_name.c_str(), NC_DOUBLE, static_cast<int>(dims.size()), dims.data(), &v.varid), what);
    check(nc_def_var_chunking(ncid, v.varid, NC_CHUNKED, chunks.data()), what);
    check(nc_def_var_deflate(ncid, v.varid, 1, 1, 1), what);
    const double fill = NC_FILL_DOUBLE;
    check(nc_put_att_double(ncid, v.varid, "_FillValue", NC_DOUBLE, 1, &fill), what);
    const FieldDescription d = describe_field(v.name, v.block);
    if (!d.standard_name.empty()) put_text(ncid, v.varid, "standard_name", d.standard_name);
    put_text(ncid, v.varid, "long_name", d.long_name);
    if (!d.units.empty()) put_text(ncid, v.varid, "units", d.units);
    put_text(ncid, v.varid, "record_name", name4(v.name));
    put_text(ncid, v.varid, "record_kind", name4(v.kind));
    if (v.axis < 0) {
      const long long code = v.levels.front();
      check(nc_put_att_longlong(ncid, v.varid, "level_code", NC_INT64, 1, &code), what);
    }
  }
  check(nc_enddef(ncid), "end of the definitions");

  // Coordinates.
  std::vector<double> time(steps_.size());
  for (std::size_t t = 0; t < steps_.size(); ++t) {
    time[t] = o_.timed ? static_cast<real>(steps_[t]) * o_.time_step : static_cast<real>(steps_[t]);
  }
  check(nc_inq_varid(ncid, "time", &varid), "time");
  check(nc_put_var_double(ncid, varid, time.data()), "time values");
  for (const LevelAxis& a : axes_) {
    check(nc_inq_varid(ncid, a.name.c_str(), &varid), a.name);
    if (a.block) {
      std::vector<int> blocks;
      for (integer code : a.codes) blocks.push_back(static_cast<int>(code - 900));
      check(nc_put_var_int(ncid, varid, blocks.data()), a.name + " values");
    } else {
      std::vector<double> values;
      for (integer code : a.codes) values.push_back(level_coordinate(code));
      check(nc_put_var_double(ncid, varid, values.data()), a.name + " values");
    }
  }
  const std::vector<real> lat = latitudes(o_.grid, ilat_), lon = longitudes(ilg_ - 1);
  check(nc_inq_varid(ncid, "lat", &varid), "lat");
  check(nc_put_var_double(ncid, varid, lat.data()), "lat values");
  check(nc_inq_varid(ncid, "lon", &varid), "lon");
  check(nc_put_var_double(ncid, varid, lon.data()), "lon values");
}

void Converter::put_values(int ncid) {
  const std::size_t nlon = static_cast<std::size_t>(ilg_ - 1), nlat = static_cast<std::size_t>(ilat_);
  std::vector<double> slab(nlat * nlon);
  for (std::size_t k = 0; k < o_.inputs.size(); ++k) {
    RecordFile file(o_.inputs[k], kUnit);
    const std::vector<FieldPlace>& places = places_[k];
    Field f;
    std::size_t n = 0;
    for (; file.next(f); ++n) {
      if (n >= places.size()) break;
      const FieldPlace& p = places[n];
      if (p.variable < 0) continue;
      if (f.step() != p.step || f.level() != p.level) break;
      const Variable& v = vars_[static_cast<std::size_t>(p.variable)];
      for (std::size_t r = 0; r < nlat; ++r)
        for (std::size_t i = 0; i < nlon; ++i)
          slab[r * nlon + i] = f.values[r * static_cast<std::size_t>(ilg_) + i];
      std::vector<std::size_t> start, count;
      start.push_back(static_cast<std::size_t>(std::lower_bound(steps_.begin(), steps_.end(), p.step) - steps_.begin()));
      count.push_back(1);
      if (v.axis >= 0) {
        const std::vector<integer>& codes = axes_[static_cast<std::size_t>(v.axis)].codes;
        start.push_back(static_cast<std::size_t>(std::find(codes.begin(), codes.end(), p.level) - codes.begin()));
        count.push_back(1);
      }
      start.insert(start.end(), {0, 0});
      count.insert(count.end(), {nlat, nlon});
      check(nc_put_vara_double(ncid, v.varid, start.data(), count.data(), slab.data()), "values of " + v.nc_name);
    }
    if (n != places.size()) throw ToolError(o_.inputs[k] + ": the file changed during the conversion");
  }
}

void Converter::write(const std::string& path, const std::string& history) {
  const std::string partial = path + ".partial";
  int ncid = -1;
  try {
    check(nc_create(partial.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), partial);
    define(ncid, history);
    put_values(ncid);
    const int status = nc_close(ncid);
    ncid = -1;
    check(status, partial);
    if (std::rename(partial.c_str(), path.c_str()) != 0) throw ToolError(path + ": cannot write it");
  } catch (...) {
    if (ncid >= 0) nc_close(ncid);
    std::remove(partial.c_str());
    throw;
  }
  for (const auto& [kind, count] : skipped_) {
    std::fprintf(stderr, "rec2nc: note: %zu \"%s\" record%s passed over\n", count, name4(kind).c_str(),
                 count == 1 ? "" : "s");
  }
}

std::string history_text(int argc, char** argv) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (gmtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string text = std::string(stamp) + ":";
  for (int i = 0; i < argc; ++i) text += std::string(" ") + argv[i];
  return text;
}

int run(int argc, char** argv) {
  Options o;
  bool started = false;
  CommandLine args(argc, argv);
  for (std::string arg; args.next(arg);) {
    auto value = [&](const char* option) { return args.value(option); };
    if (CommandLine::is_help(arg)) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "-o") {
      o.output = value("-o");
    } else if (arg == "--lat") {
      o.grid = parse_latitude_grid(value("--lat"));
    } else if (arg == "--time-step") {
      o.time_step = parse_real(value("--time-step"), "--time-step");
      if (!(o.time_step > 0.0)) throw ToolError("--time-step must be above 0");
      o.timed = true;
    } else if (arg == "--start") {
      o.start = value("--start");
      if (!valid_date(o.start)) throw ToolError("--start is \"YYYY-MM-DD\" or \"YYYY-MM-DD hh:mm:ss\"");
      if (o.start.size() == 10) o.start += " 00:00:00";
      started = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("rec2nc", kUsage, "unknown option " + arg);
    } else {
      o.inputs.push_back(arg);
    }
  }
  if (o.inputs.empty()) return usage_error("rec2nc", kUsage, "no input file named");
  if (o.output.empty()) return usage_error("rec2nc", kUsage, "no output file named (-o OUT.nc)");
  if (started && !o.timed) return usage_error("rec2nc", kUsage, "--start goes with --time-step");

  start_tool();
  try {
    Converter c(o);
    c.survey();
    c.write(o.output, history_text(argc, argv));
  } catch (const ToolError& e) {
    std::fprintf(stderr, "rec2nc: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return nephrun::tools::tool_main("rec2nc", kUsage, argc, argv, run); }
