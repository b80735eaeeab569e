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
#include <variant>
#include <vector>

#include "common/dataset.h"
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

void check(int status, const std::string& what) {
  if (status != NC_NOERR) throw ToolError(what + ": " + nc_strerror(status));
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

nc_type nc_type_of(ValueType type) {
  switch (type) {
    case ValueType::Float32: return NC_FLOAT;
    case ValueType::Int32: return NC_INT;
    case ValueType::Float64: break;
  }
  return NC_DOUBLE;
}

void put_attribute(int ncid, int varid, const Attribute& a) {
  const std::string what = "attribute " + a.name;
  const char* name = a.name.c_str();
  if (const auto* t = std::get_if<std::string>(&a.value)) {
    check(nc_put_att_text(ncid, varid, name, t->size(), t->c_str()), what);
  } else if (const auto* d = std::get_if<double>(&a.value)) {
    check(nc_put_att_double(ncid, varid, name, NC_DOUBLE, 1, d), what);
  } else if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
    const long long v = *i;
    check(nc_put_att_longlong(ncid, varid, name, NC_INT64, 1, &v), what);
  } else if (const auto* ds = std::get_if<std::vector<double>>(&a.value)) {
    check(nc_put_att_double(ncid, varid, name, NC_DOUBLE, ds->size(), ds->data()), what);
  } else if (const auto* is = std::get_if<std::vector<std::int64_t>>(&a.value)) {
    const std::vector<long long> v(is->begin(), is->end());
    check(nc_put_att_longlong(ncid, varid, name, NC_INT64, v.size(), v.data()), what);
  }
}

// The layout as NetCDF-4: dimensions, coordinates with their values, then
// every data variable, one chunk per field, its fields read in the order the
// inputs hold them.
class NetcdfWriter {
 public:
  explicit NetcdfWriter(const DatasetLayout& d) : d_(d) {}
  void write(const std::string& path);

 private:
  void define(int ncid);
  void put_coordinates(int ncid);
  void put_values(int ncid);
  int dimension_id(const std::string& name) const { return dim_ids_.at(name); }

  const DatasetLayout& d_;
  std::map<std::string, int> dim_ids_;
  std::vector<int> data_ids_;
};

void NetcdfWriter::define(int ncid) {
  for (const Dimension& dim : d_.dimensions) {
    int id = -1;
    check(nc_def_dim(ncid, dim.name.c_str(), dim.length, &id), "dimension " + dim.name);
    dim_ids_[dim.name] = id;
  }
  for (const Attribute& a : d_.global_attributes) put_attribute(ncid, NC_GLOBAL, a);
  for (const CoordinateVariable& c : d_.coordinates) {
    std::vector<int> dims;
    for (const std::string& name : c.dimensions) dims.push_back(dimension_id(name));
    int varid = -1;
    check(nc_def_var(ncid, c.name.c_str(), nc_type_of(c.type), static_cast<int>(dims.size()), dims.data(), &varid),
          "variable " + c.name);
    for (const Attribute& a : c.attributes) put_attribute(ncid, varid, a);
  }
  for (const DataVariable& v : d_.variables) {
    std::vector<int> dims;
    std::vector<std::size_t> chunks;
    for (const std::string& name : v.dimensions) {
      dims.push_back(dimension_id(name));
      chunks.push_back(name == "lat" ? d_.lat : name == "lon" ? d_.lon : 1);
    }
    const std::string what = "variable " + v.name;
    int varid = -1;
    check(nc_def_var(ncid, v.name.c_str(), nc_type_of(v.type), static_cast<int>(dims.size()), dims.data(), &varid),
          what);
    check(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunks.data()), what);
    check(nc_def_var_deflate(ncid, varid, 1, 1, 1), what);
    check(nc_put_att_double(ncid, varid, "_FillValue", nc_type_of(v.type), 1, &v.fill_value), what);
    for (const Attribute& a : v.attributes) put_attribute(ncid, varid, a);
    data_ids_.push_back(varid);
  }
  check(nc_enddef(ncid), "end of the definitions");
}

void NetcdfWriter::put_coordinates(int ncid) {
  for (const CoordinateVariable& c : d_.coordinates) {
    int varid = -1;
    check(nc_inq_varid(ncid, c.name.c_str(), &varid), c.name);
    check(nc_put_var_double(ncid, varid, c.values.data()), c.name + " values");
  }
}

void NetcdfWriter::put_values(int ncid) {
  std::vector<double> slab(d_.lat * d_.lon);
  FieldReader reader(d_, kUnit);
  for (const FieldPlace& p : d_.file_order) {
    const DataVariable& v = d_.variables[p.variable];
    reader.read(p.variable, p.time, p.level, slab.data());
    std::vector<std::size_t> start = {p.time}, count = {1};
    if (v.dimensions.size() == 4) {
      start.push_back(p.level);
      count.push_back(1);
    }
    start.insert(start.end(), {0, 0});
    count.insert(count.end(), {d_.lat, d_.lon});
    check(nc_put_vara_double(ncid, data_ids_[p.variable], start.data(), count.data(), slab.data()),
          "values of " + v.name);
  }
}

void NetcdfWriter::write(const std::string& path) {
  const std::string partial = path + ".partial";
  int ncid = -1;
  try {
    check(nc_create(partial.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), partial);
    define(ncid);
    put_coordinates(ncid);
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
  for (const auto& [kind, count] : d_.passed_over) {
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
  LayoutOptions o;
  std::string output;
  bool started = false;
  CommandLine args(argc, argv);
  for (std::string arg; args.next(arg);) {
    auto value = [&](const char* option) { return args.value(option); };
    if (CommandLine::is_help(arg)) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "-o") {
      output = value("-o");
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
  if (output.empty()) return usage_error("rec2nc", kUsage, "no output file named (-o OUT.nc)");
  if (started && !o.timed) return usage_error("rec2nc", kUsage, "--start goes with --time-step");

  start_tool();
  try {
    o.history = history_text(argc, argv);
    const DatasetLayout layout = build_layout(o);
    NetcdfWriter(layout).write(output);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "rec2nc: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return nephrun::tools::tool_main("rec2nc", kUsage, argc, argv, run); }
