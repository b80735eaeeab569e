// rec2nc: the NetCDF file read back with the netCDF API, ncdump and CDO, and
// the conversions it refuses.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdlib>

#include "common/grid.h"
#include "tools/tools_fixture.h"
#include "vcoord/vcoord.h"

namespace nephrun::testing {
namespace {

constexpr std::int64_t kIlg = 6, kIlat = 4;  // five distinct longitudes
const std::vector<std::int64_t> kLevels = {100, 500, -1500};

// Two files: "TEMP" at three levels in two steps (the last level missing in
// the second step), and "CLDS" with the layer blocks "ICLD" 901 and 902 and
// a text record to be passed over.
struct Sample {
  TempDir dir;
  std::vector<std::vector<double>> temp, clds;
  Sample() {
    std::vector<FieldSpec> t;
    for (std::int64_t step : {0, 18}) {
      for (std::size_t l = 0; l < kLevels.size(); ++l) {
        if (step == 18 && l == 2) continue;
        t.push_back({.step = step, .name = "TEMP", .level = kLevels[l], .dim1 = kIlg, .dim2 = kIlat, .npack = 4,
                     .values = grid_values(kIlg, kIlat, [&](std::int64_t r, std::int64_t i) {
                       return 200.0 + 10.0 * l + r + 0.1 * i + 0.01 * step;
                     })});
      }
    }
    temp = write_records(dir.file("temp.rec"), t);
    std::vector<FieldSpec> c;
    c.push_back({.kind = "LABL", .name = "INFO", .level = 0, .dim1 = 1, .dim2 = 1, .text = "CLOUDS"});
    for (std::int64_t step : {0, 18}) {
      c.push_back({.step = step, .name = "CLDS", .dim1 = kIlg, .dim2 = kIlat,
                   .values = grid_values(kIlg, kIlat, [&](std::int64_t r, std::int64_t i) {
                     return 0.01 * (r * 5 + i) + 0.001 * step;
                   })});
      for (std::int64_t b : {901, 902}) {
        c.push_back({.step = step, .name = "ICLD", .level = b, .dim1 = kIlg, .dim2 = kIlat,
                     .values = grid_values(kIlg, kIlat, [&](std::int64_t r, std::int64_t i) {
                       return 0.5 * static_cast<double>(b - 900) + 0.001 * (r + i);
                     })});
      }
    }
    clds = write_records(dir.file("clds.rec"), c);
  }
  RunResult convert(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"temp.rec", "clds.rec", "-o", "out.nc"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool("rec2nc", args, dir.path());
  }
};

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
  std::string text(int varid, const char* att) const {
    std::size_t len = 0;
    if (nc_inq_attlen(id, varid, att, &len) != NC_NOERR) return "<none>";
    std::string s(len, '\0');
    nc_get_att_text(id, varid, att, s.data());
    return s;
  }
};

TEST(Rec2nc, ValuesReadBackWithTheNetcdfApiAsStored) {
  Sample s;
  RunResult r = s.convert();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without a time step or a vertical coordinate the file says what is
  // missing and which option gives it.
  EXPECT_EQ(r.err,
            "rec2nc: warning: no time step (--time-step SECONDS, or --cards FILE): the steps are a \"step\" "
            "coordinate, not a time that cdo reads\n"
            "rec2nc: warning: the levels carry no vertical coordinate: give the run's control cards with --cards FILE "
            "(or --coord NAME and --lid PA) for pressures from the formula terms\n"
            "rec2nc: note: 1 \"LABL\" record passed over\n");
  EXPECT_FALSE(file_exists(s.dir.file("out.nc.partial")));

  NcFile nc(s.dir.file("out.nc"));
  int format = 0;
  nc_inq_format(nc.id, &format);
  EXPECT_EQ(format, NC_FORMAT_NETCDF4);
  EXPECT_EQ(nc.dim("step"), 2u);
  EXPECT_EQ(nc.dim("time"), 0u);
  EXPECT_EQ(nc.dim("level"), 3u);
  EXPECT_EQ(nc.dim("block"), 2u);
  EXPECT_EQ(nc.dim("lat"), 4u);
  EXPECT_EQ(nc.dim("lon"), 5u);  // the repeated longitude dropped

  EXPECT_EQ(nc.values("step"), (std::vector<double>{0, 18}));
  EXPECT_EQ(nc.text(nc.var("step"), "standard_name"), "<none>");
  EXPECT_EQ(nc.values("lon"), (std::vector<double>{0, 72, 144, 216, 288}));
  EXPECT_EQ(nc.values("lat"), tools::gaussian_latitudes(4));
  EXPECT_EQ(nc.values("level"),
            (std::vector<double>{lvdcode_value(100) * 0.001, lvdcode_value(500) * 0.001, lvdcode_value(-1500) * 0.001}));
  EXPECT_EQ(nc.values("block"), (std::vector<double>{1, 2}));
  long long codes[3] = {};
  EXPECT_EQ(nc_get_att_longlong(nc.id, nc.var("level"), "level_code", codes), NC_NOERR);
  EXPECT_EQ(std::vector<long long>(codes, codes + 3), (std::vector<long long>{100, 500, -1500}));

  // TEMP(time, level, lat, lon): every stored value minus the last point of
  // each row, and the fill value for the missing level of step 18.
  const std::vector<double> temp = nc.values("TEMP");
  ASSERT_EQ(temp.size(), 2u * 3 * 4 * 5);
  std::size_t field = 0;
  for (std::size_t t = 0; t < 2; ++t) {
    for (std::size_t l = 0; l < 3; ++l) {
      for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t i = 0; i < 5; ++i) {
          const double got = temp[((t * 3 + l) * 4 + r) * 5 + i];
          if (t == 1 && l == 2) {
            EXPECT_EQ(got, NC_FILL_DOUBLE);
          } else {
            EXPECT_EQ(got, s.temp[field][r * kIlg + i]) << t << " " << l << " " << r << " " << i;
          }
        }
      }
      if (!(t == 1 && l == 2)) ++field;
    }
  }
  // CLDS(time, lat, lon) and ICLD_block(time, block, lat, lon).
  const std::vector<double> clds = nc.values("CLDS"), blocks = nc.values("ICLD_block");
  ASSERT_EQ(clds.size(), 2u * 4 * 5);
  ASSERT_EQ(blocks.size(), 2u * 2 * 4 * 5);
  for (std::size_t t = 0; t < 2; ++t) {
    for (std::size_t r = 0; r < 4; ++r) {
      for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(clds[(t * 4 + r) * 5 + i], s.clds[1 + 3 * t][r * kIlg + i]);
        for (std::size_t b = 0; b < 2; ++b)
          EXPECT_EQ(blocks[((t * 2 + b) * 4 + r) * 5 + i], s.clds[2 + 3 * t + b][r * kIlg + i]);
      }
    }
  }

  EXPECT_EQ(nc.text(NC_GLOBAL, "Conventions"), "CF-1.8");
  const int c = nc.var("CLDS");
  EXPECT_EQ(nc.text(c, "long_name"), "total cloud cover of the column (maximum-random overlap of the level clouds)");
  EXPECT_EQ(nc.text(c, "standard_name"), "cloud_area_fraction");
  EXPECT_EQ(nc.text(c, "units"), "1");
  EXPECT_EQ(nc.text(nc.var("TEMP"), "units"), "K");
  EXPECT_EQ(nc.text(nc.var("lat"), "units"), "degrees_north");
}

// A model level at code 901 among the others is a level, not layer block 1:
// the blocks are told by all the codes of a name in its file.
TEST(Rec2nc, AModelLevelAtABlockCodeStaysALevel) {
  TempDir dir;
  std::vector<FieldSpec> f;
  for (std::int64_t code : {868, 901, 952})
    f.push_back({.name = "ICLD", .level = code, .dim1 = 3, .dim2 = 2, .values = {0, 0, 0, 1, 1, 1}});
  write_records(dir.file("icld.rec"), f);
  write_records(dir.file("bcld.rec"), {{.name = "ICLD", .level = 901, .dim1 = 3, .dim2 = 2, .values = {1, 1, 1, 0, 0, 0}}});
  ASSERT_EQ(run_tool("rec2nc", {"icld.rec", "bcld.rec", "-o", "out.nc"}, dir.path()).exit_code, 0);
  NcFile nc(dir.file("out.nc"));
  EXPECT_EQ(nc.dim("level"), 3u);
  EXPECT_EQ(nc.values("ICLD"), (std::vector<double>{0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}));
  // One block record: a single code, so no block dimension, but its own variable.
  EXPECT_EQ(nc.values("ICLD_block"), (std::vector<double>{1, 1, 0, 0}));
  EXPECT_EQ(nc.text(nc.var("ICLD_block"), "long_name"), "cloud cover of the layer block (maximum-random overlap of its levels)");
}

TEST(Rec2nc, ValuesEqualWhatReclistPrints) {
  Sample s;
  ASSERT_EQ(s.convert().exit_code, 0);
  RunResult csv = run_tool("reclist", {"--csv", "--name", "TEMP", "--step", "18", "--level", "500", "temp.rec"},
                           s.dir.path());
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  std::vector<double> listed;
  for (const std::string& line : split_lines(csv.out)) {
    const char* p = line.c_str();
    for (std::int64_t i = 0; i < kIlg; ++i) {
      char* end = nullptr;
      const double v = std::strtod(p, &end);
      if (i + 1 < kIlg) listed.push_back(v);  // the repeated longitude is not in the NetCDF file
      p = *end == ',' ? end + 1 : end;
    }
  }
  NcFile nc(s.dir.file("out.nc"));
  std::vector<double> slab(4 * 5);
  const std::size_t start[4] = {1, 1, 0, 0}, count[4] = {1, 1, 4, 5};
  ASSERT_EQ(nc_get_vara_double(nc.id, nc.var("TEMP"), start, count, slab.data()), NC_NOERR);
  EXPECT_EQ(listed, slab);
}

TEST(Rec2nc, TimeInSecondsAndEquallySpacedLatitudesOnRequest) {
  Sample s;
  ASSERT_EQ(s.convert({"--time-step", "1200", "--start", "2000-01-01", "--lat", "equal"}).exit_code, 0);
  NcFile nc(s.dir.file("out.nc"));
  EXPECT_EQ(nc.values("time"), (std::vector<double>{0, 21600}));
  EXPECT_EQ(nc.text(nc.var("time"), "units"), "seconds since 2000-01-01 00:00:00");
  EXPECT_EQ(nc.values("lat"), (std::vector<double>{-67.5, -22.5, 22.5, 67.5}));
}

TEST(Rec2nc, NcdumpShowsTheDimensionsAndAttributes) {
  const std::string ncdump = find_on_path("ncdump");
  ASSERT_FALSE(ncdump.empty()) << "ncdump is missing (Debian netcdf-bin; tools/deps.sh installs it)";
  Sample s;
  ASSERT_EQ(s.convert().exit_code, 0);
  RunResult r = run_program(ncdump, {"-h", "out.nc"}, s.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* want :
       {"\tstep = 2 ;", "\tlevel = 3 ;", "\tblock = 2 ;", "\tlat = 4 ;", "\tlon = 5 ;", "double TEMP(step, level, lat, lon) ;",
        "double CLDS(step, lat, lon) ;", "double ICLD_block(step, block, lat, lon) ;",
        "CLDS:standard_name = \"cloud_area_fraction\" ;", "CLDS:units = \"1\" ;", "CLDS:level_code = 1LL ;",
        "TEMP:standard_name = \"air_temperature\" ;", "ICLD_block:record_name = \"ICLD\" ;",
        "lat:units = \"degrees_north\" ;", "lon:units = \"degrees_east\" ;", ":Conventions = \"CF-1.8\" ;"}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  }
}

TEST(Rec2nc, CdoReadsTheFileWithoutWarnings) {
  const std::string cdo = find_on_path("cdo");
  ASSERT_FALSE(cdo.empty()) << "cdo is missing (Debian cdo; tools/deps.sh installs it)";
  Sample s;
  ASSERT_EQ(s.convert({"--time-step", "1200"}).exit_code, 0);
  RunResult r = run_program(cdo, {"sinfon", "out.nc"}, s.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
  // The latitudes are recognised as a Gaussian grid.
  EXPECT_NE(r.out.find("gaussian"), std::string::npos) << r.out;
  for (const char* name : {": TEMP", ": CLDS", ": ICLD_block"}) EXPECT_NE(r.out.find(name), std::string::npos) << name;
}

TEST(Rec2nc, RefusesInputsItCannotConvertAndLeavesNoFile) {
  Sample s;
  write_records(s.dir.file("coarse.rec"), {{.name = "CLDS", .dim1 = 3, .dim2 = 2, .values = {0, 0, 0, 0, 0, 0}}});
  write_records(s.dir.file("twice.rec"), {{.name = "CLDS", .dim1 = 3, .dim2 = 2, .values = {0, 0, 0, 0, 0, 0}},
                                          {.name = "CLDS", .dim1 = 3, .dim2 = 2, .values = {1, 1, 1, 1, 1, 1}}});
  write_records(s.dir.file("text.rec"), {{.kind = "LABL", .name = "INFO", .dim1 = 1, .dim2 = 1, .text = "X"}});
  write_file(s.dir.file("cut.rec"), read_file(s.dir.file("clds.rec")).substr(0, 300));
  struct Case {
    std::vector<std::string> inputs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"temp.rec", "coarse.rec"},
       "rec2nc: coarse.rec: byte offset 0: the field \"CLDS\" has a grid of 3 x 2 points, the fields before it 6 x 4\n"},
      {{"twice.rec"}, "rec2nc: twice.rec: byte offset 128: a second \"CLDS\" field of step 0 and level 1\n"},
      {{"text.rec"}, "rec2nc: the files hold no grid field\n"},
      {{"cut.rec"}, "rec2nc: cut.rec: damaged data record at byte offset 232 (GRID step 0 \"CLDS\" level 1)\n"},
      {{"missing.rec"}, "rec2nc: missing.rec: cannot open: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.inputs;
    args.insert(args.end(), {"-o", "bad.nc"});
    RunResult r = run_tool("rec2nc", args, s.dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(file_exists(s.dir.file("bad.nc")));
    EXPECT_FALSE(file_exists(s.dir.file("bad.nc.partial")));
  }
  RunResult r = run_tool("rec2nc", {"temp.rec"}, s.dir.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("rec2nc: no output file named (-o OUT.nc)\n", 0), 0u) << r.err;
}

}  // namespace
}  // namespace nephrun::testing
