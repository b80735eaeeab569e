// Fixtures of nc2rec's tests: small CF files written with the netCDF API
// from a description (NcSpec), the CF history of a few points the tests
// start from (Cf), and runs of the built tool on them.
#pragma once

#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/tools_fixture.h"

namespace nephrun::testing {

// ---- A NetCDF file read back ----------------------------------------------------

// An open NetCDF file (closed on destruction) and what the tests read of it.
struct NcFile {
  int id = -1;
  explicit NcFile(const std::string& path) { EXPECT_EQ(nc_open(path.c_str(), NC_NOWRITE, &id), NC_NOERR) << path; }
  ~NcFile() {
    if (id >= 0) nc_close(id);
  }
  std::size_t dim(const char* name) const {
    int d = -1;
    std::size_t n = 0;
    if (nc_inq_dimid(id, name, &d) != NC_NOERR || nc_inq_dimlen(id, d, &n) != NC_NOERR) return 0;
    return n;
  }
  int var(const char* name) const {
    int v = -1;
    EXPECT_EQ(nc_inq_varid(id, name, &v), NC_NOERR) << name;
    return v;
  }
  std::vector<double> values(const char* name) const {
    const int v = var(name);
    int nd = 0;
    nc_inq_varndims(id, v, &nd);
    std::vector<int> dims(static_cast<std::size_t>(nd));
    nc_inq_vardimid(id, v, dims.data());
    std::size_t n = 1;
    for (int d : dims) {
      std::size_t len = 0;
      nc_inq_dimlen(id, d, &len);
      n *= len;
    }
    std::vector<double> out(n);
    EXPECT_EQ(nc_get_var_double(id, v, out.data()), NC_NOERR) << name;
    return out;
  }
  std::vector<double> attribute(int varid, const char* att) const {
    std::size_t len = 0;
    if (nc_inq_attlen(id, varid, att, &len) != NC_NOERR) return {};
    std::vector<double> v(len);
    nc_get_att_double(id, varid, att, v.data());
    return v;
  }
  bool has_var(const char* name) const {
    int v = -1;
    return nc_inq_varid(id, name, &v) == NC_NOERR;
  }
  // The text attribute `att` of variable `name` ("<no variable>" when the
  // file has none of that name, "<none>" without the attribute).
  std::string text(const char* name, const char* att) const {
    int v = -1;
    if (nc_inq_varid(id, name, &v) != NC_NOERR) return "<no variable>";
    return text(v, att);
  }
  std::string text(int varid, const char* att) const {
    std::size_t len = 0;
    if (nc_inq_attlen(id, varid, att, &len) != NC_NOERR) return "<none>";
    std::string s(len, '\0');
    nc_get_att_text(id, varid, att, s.data());
    return s;
  }
};

// ---- A small CF file writer ---------------------------------------------------

struct NcVar {
  std::string name;
  std::vector<std::string> dims;
  std::vector<double> values;
  std::map<std::string, std::string> text;
  std::map<std::string, double> numbers;
  nc_type type = NC_DOUBLE;
  std::vector<std::size_t> chunks;  // NetCDF-4: its chunk sizes (empty: the library's)
};

struct NcSpec {
  std::vector<std::pair<std::string, std::size_t>> dims;  // "time" is unlimited (unless not)
  bool time_unlimited = true;
  bool contiguous = false;  // NetCDF-4: variables stored contiguously, not in chunks
  bool checksums = false;   // NetCDF-4: each chunk of a variable with its Fletcher-32 checksum
  std::vector<NcVar> vars;
  NcVar& var(const std::string& name) {
    for (NcVar& v : vars)
      if (v.name == name) return v;
    ADD_FAILURE() << "no variable " << name;
    return vars.front();
  }
  void drop(const std::string& name) {
    std::erase_if(vars, [&](const NcVar& v) { return v.name == name; });
  }
  std::size_t dim(const std::string& name) const {
    for (const auto& [n, len] : dims)
      if (n == name) return len;
    return 0;
  }
};

// Writes the file (replacing it) in `format` (NC_NETCDF4, or a classic
// one: 0, NC_64BIT_OFFSET, NC_64BIT_DATA), the values of each variable in
// the order of its dimensions (a variable without values is left unwritten).
void write_nc(const std::string& path, const NcSpec& spec, int format = NC_NETCDF4);

// ---- A CF history of a few points --------------------------------------------

enum class Levels { Sigma, Hybrid, Pressure };

// Three times, four source levels (bottom first, as model files often have
// them), two latitudes by three longitudes.
struct Cf {
  Levels levels = Levels::Sigma;
  std::vector<double> lat = {-30.0, 30.0};
  std::vector<double> lon = {0.0, 120.0, 240.0};
  std::vector<double> time = {0.0, 6.0, 12.0};
  std::string time_units = "hours since 2000-01-01 00:00:00";
  std::string calendar = "standard";
  std::vector<double> sigma = {0.9, 0.7, 0.3, 0.1};
  double ptop_hpa = 0.0;  // above 0: a ptop term, in hPa
  std::vector<double> ap = {500.0, 4000.0, 12000.0, 9000.0}, b = {0.9, 0.6, 0.2, 0.0};
  std::vector<double> plev = {100000.0, 85000.0, 50000.0, 20000.0};
  // ta, hus in K and kg/kg at (time, level, row, point) of the file's order.
  std::function<double(std::size_t, std::size_t, std::size_t, std::size_t)> ta = [](auto t, auto k, auto j, auto i) {
    return 290.0 - 20.0 * static_cast<double>(k) + 0.5 * static_cast<double>(j) + 0.25 * static_cast<double>(i) +
           0.125 * static_cast<double>(t);
  };
  std::function<double(std::size_t, std::size_t, std::size_t, std::size_t)> hus = [](auto t, auto k, auto j, auto i) {
    return 0.012 / (1.0 + static_cast<double>(k)) + 0.0001 * static_cast<double>(j + i + t);
  };
  std::function<double(std::size_t, std::size_t, std::size_t)> ps = [](auto t, auto j, auto i) {
    return 98000.0 + 1000.0 * static_cast<double>(i) + 500.0 * static_cast<double>(j) + 10.0 * static_cast<double>(t);
  };
  std::function<double(std::size_t, std::size_t)> land = [](auto j, auto i) { return j == 0 && i == 1 ? 1.0 : 0.0; };
  std::function<double(std::size_t, std::size_t, std::size_t)> ice = [](auto, auto j, auto i) {
    return j == 1 && i == 2 ? 0.5 : 0.0;
  };

  NcSpec spec() const;
};

// ---- Runs and what they wrote ------------------------------------------------

struct Record {
  std::vector<std::int64_t> label;
  std::vector<double> values;
};

std::vector<Record> records(const std::string& path);

const char* const kWritten[] = {"temp.rec", "shum.rec", "lnsp.rec", "pblt.rec", "tcv.rec", "gc.rec", "cards"};

struct Conversion {
  TempDir dir;
  RunResult run;
  std::string folder() const { return dir.file("hist"); }
  std::string file(const std::string& name) const { return folder() + "/" + name; }
};

// Writes the files (in.nc, or the names given), converts them to hist/.
std::unique_ptr<Conversion> convert(const std::vector<std::pair<std::string, NcSpec>>& files,
                                    std::vector<std::string> extra);
std::unique_ptr<Conversion> convert(const NcSpec& spec, std::vector<std::string> extra = {});

// The program on the converted history: a normal end.
void expect_program_runs(const Conversion& c);

// ---- Parts of nc2rec on their own -----------------------------------------------

// What a part of nc2rec refuses with (the ToolError's text), "" when `part`
// returns.
std::string refusal_of(const std::function<void()>& part);

}  // namespace nephrun::testing
