/*
 * Turns a description of a small CF dataset into a NetCDF file, runs the converter on it and
 * gathers what came out. Cf::spec() fills an NcSpec from the point functions, a test may then
 * alter it, and convert() writes it with write_nc() into the temporary folder of a new Conversion
 * before it starts nc2rec there. records() and expect_program_runs() look at the results
 * afterwards. refusal_of() stands apart and calls a piece of code directly, without a file or a
 * process.
 */
#include "tools/nc_fixture.h"

#include "common/recfile.h"
#include "sample/history.h"
#include "support/record_file.h"

namespace nephrun::testing {

// The level count is fixed at 4, so the level vectors in use need four entries; the other lengths
// follow from the coordinate vectors.
NcSpec Cf::spec() const {
  const std::size_t nt = time.size(), nk = 4, nj = lat.size(), ni = lon.size();
  NcSpec s;
  s.dims = {{"time", nt}, {"lev", nk}, {"lat", nj}, {"lon", ni}};
  s.vars.push_back(
      {"time", {"time"}, time, {{"standard_name", "time"}, {"units", time_units}, {"calendar", calendar}}});
  NcVar lev{"lev", {"lev"}, {}, {{"positive", "down"}, {"axis", "Z"}}};
  if (levels == Levels::Sigma) {
    lev.values = sigma;
    lev.text["standard_name"] = "atmosphere_sigma_coordinate";
    lev.text["formula_terms"] = ptop_hpa > 0.0 ? "sigma: lev ps: ps ptop: ptop" : "sigma: lev ps: ps";
    lev.text["units"] = "1";
  } else if (levels == Levels::Hybrid) {
    // The nominal level is ap over 100000 Pa plus b: the first default gives 500/100000 + 0.9 =
    // 0.905, the last 0.09.
    for (std::size_t k = 0; k < nk; ++k) lev.values.push_back(ap[k] / 100000.0 + b[k]);
    lev.text["standard_name"] = "atmosphere_hybrid_sigma_pressure_coordinate";
    lev.text["formula_terms"] = "ap: ap b: b ps: ps";
    lev.text["units"] = "1";
  } else {
    lev.name = "plev";
    lev.dims = {"plev"};
    lev.values = plev;
    lev.text["standard_name"] = "air_pressure";
    lev.text["units"] = "Pa";
    // The dimension is renamed along with the variable, since write_nc() looks up each variable's
    // dimensions by name.
    s.dims[1].first = "plev";
  }
  const std::string z = lev.name;
  s.vars.push_back(lev);
  // A scalar, under the same condition that puts ptop into formula_terms, so the term never names
  // an absent variable.
  if (levels == Levels::Sigma && ptop_hpa > 0.0) s.vars.push_back({"ptop", {}, {ptop_hpa}, {{"units", "hPa"}}});
  if (levels == Levels::Hybrid) {
    s.vars.push_back({"ap", {"lev"}, ap, {{"units", "Pa"}}});
    s.vars.push_back({"b", {"lev"}, b, {{"units", "1"}}});
  }
  s.vars.push_back({"lat", {"lat"}, lat, {{"standard_name", "latitude"}, {"units", "degrees_north"}}});
  s.vars.push_back({"lon", {"lon"}, lon, {{"standard_name", "longitude"}, {"units", "degrees_east"}}});
  NcVar t{"ta", {"time", z, "lat", "lon"}, {}, {{"standard_name", "air_temperature"}, {"units", "K"}}};
  NcVar q{"hus", {"time", z, "lat", "lon"}, {}, {{"standard_name", "specific_humidity"}, {"units", "1"}}};
  t.numbers["_FillValue"] = q.numbers["_FillValue"] = 1.0e20;
  // The last dimension varies fastest, as the netCDF API expects: with 3 x 4 x 2 x 3 points, (1,
  // 0, 0, 2) lands at index 24 + 2 = 26.
  for (std::size_t a = 0; a < nt; ++a)
    for (std::size_t k = 0; k < nk; ++k)
      for (std::size_t j = 0; j < nj; ++j)
        for (std::size_t i = 0; i < ni; ++i) {
          t.values.push_back(ta(a, k, j, i));
          q.values.push_back(hus(a, k, j, i));
        }
  NcVar p{"ps", {"time", "lat", "lon"}, {}, {{"standard_name", "surface_air_pressure"}, {"units", "Pa"}}};
  NcVar c{"siconc", {"time", "lat", "lon"}, {}, {{"standard_name", "sea_ice_area_fraction"}, {"units", "1"}}};
  c.numbers["_FillValue"] = 1.0e20;
  for (std::size_t a = 0; a < nt; ++a)
    for (std::size_t j = 0; j < nj; ++j)
      for (std::size_t i = 0; i < ni; ++i) {
        p.values.push_back(ps(a, j, i));
        c.values.push_back(ice(a, j, i));
      }
  NcVar l{"sftlf", {"lat", "lon"}, {}, {{"standard_name", "land_area_fraction"}, {"units", "1"}}};
  for (std::size_t j = 0; j < nj; ++j)
    for (std::size_t i = 0; i < ni; ++i) l.values.push_back(land(j, i));
  s.vars.push_back(t);
  s.vars.push_back(q);
  s.vars.push_back(p);
  s.vars.push_back(c);
  s.vars.push_back(l);
  return s;
}

void write_nc(const std::string& path, const NcSpec& spec, int format) {
  int id = -1;
  ASSERT_EQ(nc_create(path.c_str(), format | NC_CLOBBER, &id), NC_NOERR);
  std::map<std::string, int> dimids;
  for (const auto& [name, len] : spec.dims) {
    int d = -1;
    // An unlimited dimension starts at length 0 and grows only when a variable along it is
    // written.
    ASSERT_EQ(nc_def_dim(id, name.c_str(), name == "time" && spec.time_unlimited ? NC_UNLIMITED : len, &d), NC_NOERR)
        << name;
    dimids[name] = d;
  }
  std::vector<int> varids;
  for (const NcVar& v : spec.vars) {
    std::vector<int> dims;
    // Throws when a variable names a dimension that spec.dims lacks.
    for (const std::string& d : v.dims) dims.push_back(dimids.at(d));
    int varid = -1;
    ASSERT_EQ(nc_def_var(id, v.name.c_str(), v.type, static_cast<int>(dims.size()), dims.data(), &varid), NC_NOERR)
        << v.name;
    // Scalars have no storage layout to choose. The library refuses contiguous storage along an
    // unlimited dimension, so this goes with time_unlimited false.
    if (spec.contiguous && !dims.empty() && format == NC_NETCDF4) {
      ASSERT_EQ(nc_def_var_chunking(id, varid, NC_CONTIGUOUS, nullptr), NC_NOERR) << v.name;
    }
    if (!v.chunks.empty()) {
      // The library reads one chunk size per dimension, so chunks must be as long as dims.
      ASSERT_EQ(nc_def_var_chunking(id, varid, NC_CHUNKED, v.chunks.data()), NC_NOERR) << v.name;
    }
    if (spec.checksums && !dims.empty() && format == NC_NETCDF4) {
      ASSERT_EQ(nc_def_var_fletcher32(id, varid, NC_FLETCHER32), NC_NOERR) << v.name;
    }
    for (const auto& [att, value] : v.text) nc_put_att_text(id, varid, att.c_str(), value.size(), value.c_str());
    for (const auto& [att, value] : v.numbers) {
      // NetCDF-4 takes _FillValue only in the variable's own type, hence the narrowing to float
      // here.
      if (att == "_FillValue" && v.type == NC_FLOAT) {
        const float f = static_cast<float>(value);
        nc_put_att_float(id, varid, att.c_str(), NC_FLOAT, 1, &f);
      } else {
        nc_put_att_double(id, varid, att.c_str(), v.type == NC_FLOAT ? NC_FLOAT : NC_DOUBLE, 1, &value);
      }
    }
    // Kept in step with spec.vars, so the index k below finds both the variable and its id.
    varids.push_back(varid);
  }
  // Classic formats accept data only after define mode has ended.
  ASSERT_EQ(nc_enddef(id), NC_NOERR);
  for (std::size_t k = 0; k < spec.vars.size(); ++k) {
    const NcVar& v = spec.vars[k];
    if (v.values.empty()) continue;
    std::vector<std::size_t> start, count;
    for (const std::string& d : v.dims) {
      start.push_back(0);
      // The length comes from the description, because the file still reports 0 for an unlimited
      // time before its first write. The values must number the product of these counts, 72 for
      // the default ta.
      count.push_back(spec.dim(d));
    }
    ASSERT_EQ(nc_put_vara_double(id, varids[k], start.data(), count.data(), v.values.data()), NC_NOERR) << v.name;
  }
  ASSERT_EQ(nc_close(id), NC_NOERR);
}

// Copies each record's eight label words and its values out of the callback. A negative count
// fails the test, but the records gathered until then are still returned.
std::vector<Record> records(const std::string& path) {
  std::vector<Record> out;
  std::string why;
  const long n = read_fields_through_library(
      path,
      [&](const std::int64_t* label, const double* values, long count) {
        out.push_back({std::vector<std::int64_t>(label, label + 8), std::vector<double>(values, values + count)});
      },
      &why);
  EXPECT_GE(n, 0) << path << ": " << why;
  return out;
}

std::unique_ptr<Conversion> convert(const std::vector<std::pair<std::string, NcSpec>>& files,
                                    std::vector<std::string> extra) {
  auto c = std::make_unique<Conversion>();
  std::vector<std::string> args;
  for (const auto& [name, spec] : files) {
    write_nc(c->dir.file(name), spec);
    args.push_back(name);
  }
  args.insert(args.end(), {"-o", "hist"});
  args.insert(args.end(), extra.begin(), extra.end());
  // The tool runs inside the temporary folder, so the bare file names and "hist" resolve there,
  // where Conversion::folder() points. Its exit code is left to the caller, which lets tests
  // expect refusals.
  c->run = run_tool("nc2rec", args, c->dir.path());
  return c;
}

std::unique_ptr<Conversion> convert(const NcSpec& spec, std::vector<std::string> extra) {
  return convert({{"in.nc", spec}}, std::move(extra));
}

void expect_program_runs(const Conversion& c) {
  const RunResult r = run_program(program_path("nephrun"), sample::command_arguments("", "", "cards"), c.folder());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Checked besides the exit code, so a run that ends with 0 but never reports its transfer fails
  // too.
  EXPECT_NE(r.out.find("RECORDS TRANSFERRED THROUGH NEPHRUN"), std::string::npos) << r.out;
}

std::string refusal_of(const std::function<void()>& part) {
  try {
    // Only a ToolError counts as a refusal; another exception passes through to the test.
    part();
  } catch (const nephrun::tools::ToolError& e) {
    return e.what();
  }
  return "";
}

}  // namespace nephrun::testing
