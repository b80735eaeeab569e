// rec2nc: the NetCDF file read back with the netCDF API, ncdump and CDO, and
// the conversions it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/grid.h"
#include "common/recfile.h"
#include "jobctl/namewords.h"
#include "sample/history.h"
#include "tools/nc_fixture.h"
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
  // The CSV's points (latitude, longitude, value after a header line) leave
  // the repeated longitude out, as the NetCDF file does.
  std::vector<double> listed;
  const std::vector<std::string> lines = split_lines(csv.out);
  for (std::size_t k = 1; k < lines.size(); ++k)
    listed.push_back(std::strtod(lines[k].c_str() + lines[k].rfind(',') + 1, nullptr));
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
  write_records(s.dir.file("huge.rec"), {{.name = "HUGE", .dim1 = 3, .dim2 = 2, .values = {1e300, 1e300, 1e300, 1e300, 1e300, 1e300}}});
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
      {{"huge.rec", "--float32", "--time-step", "1"},
       "rec2nc: bad.nc: the values of HUGE exceed the range of a 32-bit float (convert without --float32)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.inputs;
    args.insert(args.end(), {"-o", "bad.nc"});
    RunResult r = run_tool("rec2nc", args, s.dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(file_exists(s.dir.file("bad.nc")));
    EXPECT_FALSE(file_exists(s.dir.file("bad.nc.partial")));
    EXPECT_FALSE(file_exists(s.dir.file("bad.nc.partial.lock")));
  }
  RunResult r = run_tool("rec2nc", {"temp.rec"}, s.dir.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("rec2nc: no output file named (-o OUT.nc)\n", 0), 0u) << r.err;
}

// ---- The run's vertical coordinate, time axis and storage ----------------

// A diagnostic run of the program on a small sample history: the six inputs,
// the twelve outputs and the run's cards, which the program leaves in
// Ftn_Unit_5.
struct SampleRun {
  TempDir dir;
  sample::HistoryOptions options;
  explicit SampleRun(sample::HistoryOptions o = small()) : options(o) {
    sample::write_history(dir.path(), options);
    RunResult run = run_program(program_path("nephrun"), sample::command_arguments("", "nephrun.log"), dir.path());
    EXPECT_TRUE(run.exited_normally()) << run.err << read_file(dir.file("nephrun.log"));
  }
  static sample::HistoryOptions small() {
    sample::HistoryOptions o;
    o.ilg = 33;
    o.ilat = 16;
    o.levels = 20;
    o.steps = 2;
    return o;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> f(std::begin(sample::kInputFiles), std::end(sample::kInputFiles));
    f.insert(f.end(), std::begin(sample::kOutputFiles), std::end(sample::kOutputFiles));
    return f;
  }
  RunResult convert(const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = files();
    args.insert(args.end(), {"-o", out});
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool("rec2nc", args, dir.path());
  }
  // The program's coefficients for the sample's levels (the record files'
  // level codes, top first): levels, interfaces below each level.
  struct Coefficients {
    std::vector<double> sh, shb, ach, bch, ah, bh;
  };
  Coefficients coefficients(const char* coord, int lay, double plid) const {
    tools::start_tool();  // sigloc prints its lists on unit 6
    Coefficients c;
    for (std::int64_t code : sample::level_codes(options.levels)) c.sh.push_back(lvdcode_value(code) * 0.001);
    const std::size_t n = c.sh.size();
    c.shb.resize(n), c.ach.resize(n), c.bch.resize(n), c.ah.resize(n), c.bh.resize(n);
    sigloc(c.ach.data(), c.bch.data(), c.ah.data(), c.bh.data(), c.sh.data(), c.shb.data(), static_cast<integer>(n),
           lay, nc4to8(coord), plid);
    return c;
  }
  // exp(LNSP) x 100 of every step, (lat, lon) without the repeated longitude.
  std::vector<double> surface_pressure() const {
    tools::RecordFile file(dir.file("lnsp.rec"));
    tools::Field f;
    std::vector<double> ps;
    while (file.next(f)) {
      for (int r = 0; r < options.ilat; ++r)
        for (int i = 0; i + 1 < options.ilg; ++i)
          ps.push_back(std::exp(f.values[static_cast<std::size_t>(r * options.ilg + i)]) * 100.0);
    }
    return ps;
  }
};

// Pressures of every (time, level, lat, lon) that xarray computes from the
// level coordinate's formula terms, as exact hexadecimal floats.
const char kXarrayPressure[] = R"(
import sys, numpy, xarray
ds = xarray.open_dataset(sys.argv[1])
level = ds["level"]
terms = level.attrs["formula_terms"].split()
t = {terms[i].rstrip(":"): ds[terms[i + 1]] for i in range(0, len(terms), 2)}
if level.attrs["standard_name"] == "atmosphere_sigma_coordinate":
    p = t["ptop"] + t["sigma"] * (t["ps"] - t["ptop"])
else:
    p = t["ap"] + t["b"] * t["ps"]
p = p.transpose(ds["TEMP"].dims[0], "level", "lat", "lon")
print(ds["ps"].attrs["units"], p.dtype)
for v in p.values.ravel():
    print(float(v).hex())
)";

std::vector<double> hex_values(const std::vector<std::string>& lines, std::size_t first) {
  std::vector<double> v;
  for (std::size_t i = first; i < lines.size(); ++i) v.push_back(std::strtod(lines[i].c_str(), nullptr));
  return v;
}

// The formula terms give the program's own pressures: ap and b are the
// program's coefficients, ps is exp(LNSP) x 100, and xarray's p = ap + b x ps
// is that of the coordinate bit for bit; for an eta coordinate read from the
// cards and for sigma (in its hybrid form) given on the command line. The
// level coordinate holds the codes' decimals.
TEST(Rec2ncCoordinate, XarrayComputesTheProgramsPressureFromTheFormulaTerms) {
  SampleRun run;
  const std::vector<double> ps = run.surface_pressure();
  struct Case {
    std::vector<std::string> options;
    const char* coord;
    int lay;
    double plid;
  };
  for (const Case& c : {Case{{"--cards", "Ftn_Unit_5"}, " ETA", 2, 500.0},
                        Case{{"--coord", "SIG", "--lid", "0", "--lay", "1"}, " SIG", 1, 1.0E-10}}) {
    SCOPED_TRACE(c.coord);
    RunResult r = run.convert("cf.nc", c.options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const SampleRun::Coefficients k = run.coefficients(c.coord, c.lay, c.plid);
    const std::size_t nlev = k.sh.size(), points = ps.size() / 2;
    {
      NcFile nc(run.dir.file("cf.nc"));
      EXPECT_EQ(nc.values("ps"), ps);
      const int level = nc.var("level");
      EXPECT_EQ(nc.text(level, "standard_name"), "atmosphere_hybrid_sigma_pressure_coordinate");
      EXPECT_EQ(nc.text(level, "formula_terms"), "ap: ap b: b ps: ps");
      EXPECT_EQ(nc.values("ap"), k.ach);
      EXPECT_EQ(nc.values("b"), k.bch);
      // Bounds: the lid (A = plid, B = 0) above the first level, then the
      // interfaces below each level.
      std::vector<double> ap_bnds, b_bnds;
      for (std::size_t l = 0; l < nlev; ++l) {
        ap_bnds.insert(ap_bnds.end(), {l == 0 ? c.plid : k.ah[l - 1], k.ah[l]});
        b_bnds.insert(b_bnds.end(), {l == 0 ? 0.0 : k.bh[l - 1], k.bh[l]});
      }
      EXPECT_EQ(nc.values("ap_bnds"), ap_bnds);
      EXPECT_EQ(nc.values("b_bnds"), b_bnds);
      std::vector<double> decimals;
      for (std::int64_t code : sample::level_codes(run.options.levels)) decimals.push_back(tools::level_coordinate(code));
      EXPECT_EQ(nc.values("level"), decimals);
      EXPECT_EQ(nc.text(level, "positive"), "down");
      EXPECT_EQ(nc.text(level, "bounds"), "level_bnds");
      EXPECT_EQ(nc.text(nc.var("ps"), "units"), "Pa");
    }
    write_file(run.dir.file("pressure.py"), kXarrayPressure);
    RunResult py = run_program("/usr/bin/python3", {"pressure.py", "cf.nc"}, run.dir.path());
    ASSERT_EQ(py.exit_code, 0) << py.err;
    const std::vector<std::string> lines = split_lines(py.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Pa float64");
    const std::vector<double> p = hex_values(lines, 1);
    ASSERT_EQ(p.size(), 2 * nlev * points);
    std::size_t differing = 0;
    for (std::size_t t = 0; t < 2; ++t)
      for (std::size_t l = 0; l < nlev; ++l)
        for (std::size_t j = 0; j < points; ++j)
          differing += p[(t * nlev + l) * points + j] != k.ach[l] + k.bch[l] * ps[t * points + j];
    EXPECT_EQ(differing, 0u);
  }
}

// cdo's ml2pl interpolates every level variable of the export (the inputs
// and the outputs) to 850 and 500 hPa. Its arithmetic: the pressure of a
// level is the mean of its two interfaces' pressures ap_bnds + b_bnds x ps,
// and the values are linear in pressure between the levels around the
// target. That is reproduced here from the exported values; it stays within
// 0.1 K of the interpolation between the levels' own pressures ap + b x ps
// (20 levels: the mean of the interfaces is not the level's pressure). The
// same for the levels taken as sigma, which the export writes as a hybrid
// coordinate with ap = 0.
TEST(Rec2ncCoordinate, CdoMl2plInterpolatesTheExportToPressureLevels) {
  const std::string cdo = find_on_path("cdo");
  ASSERT_FALSE(cdo.empty()) << "cdo is missing (Debian cdo; tools/deps.sh installs it)";
  SampleRun run;
  const std::vector<std::vector<std::string>> coordinates = {
      {"--cards", "Ftn_Unit_5"}, {"--coord", "SIG", "--lid", "0", "--lay", "1", "--time-step", "1200"}};
  for (const std::vector<std::string>& coordinate : coordinates) {
    SCOPED_TRACE(coordinate[1]);
    std::remove(run.dir.file("pl.nc").c_str());
    ASSERT_EQ(run.convert("ml.nc", coordinate).exit_code, 0);
    RunResult r = run_program(cdo, {"-s", "ml2pl,85000,50000", "ml.nc", "pl.nc"}, run.dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    NcFile ml(run.dir.file("ml.nc")), pl(run.dir.file("pl.nc"));
    EXPECT_EQ(pl.values("plev"), (std::vector<double>{85000, 50000}));
    for (const char* name : {"TEMP", "SHUM", "ICLD", "IEMI", "ITAC", "ZTAC", "LWCD", "RADE", "RHC"}) {
      int dims[4] = {}, nd = 0, plev = -1;
      nc_inq_varndims(pl.id, pl.var(name), &nd);
      nc_inq_vardimid(pl.id, pl.var(name), dims);
      nc_inq_dimid(pl.id, "plev", &plev);
      EXPECT_TRUE(nd == 4 && dims[1] == plev) << name << " is not on pressure levels";
    }
    const std::vector<double> t_ml = ml.values("TEMP"), t_pl = pl.values("TEMP"), ps = ml.values("ps");
    const std::vector<double> ap = ml.values("ap"), b = ml.values("b");
    const std::vector<double> apb = ml.values("ap_bnds"), bb = ml.values("b_bnds");
    const std::size_t nlev = ap.size(), points = ps.size() / 2;
    std::size_t compared = 0;
    for (std::size_t t = 0; t < 2; ++t) {
      for (std::size_t j = 0; j < points; ++j) {
        const double s = ps[t * points + j];
        std::vector<double> cdo_p, own_p, temp;
        for (std::size_t l = 0; l < nlev; ++l) {
          cdo_p.push_back(0.5 * ((apb[2 * l] + bb[2 * l] * s) + (apb[2 * l + 1] + bb[2 * l + 1] * s)));
          own_p.push_back(ap[l] + b[l] * s);
          temp.push_back(t_ml[(t * nlev + l) * points + j]);
        }
        auto linear = [&](const std::vector<double>& p, double target) {
          for (std::size_t l = 0; l + 1 < nlev; ++l)
            if (p[l] <= target && target <= p[l + 1])
              return temp[l] + (temp[l + 1] - temp[l]) * (target - p[l]) / (p[l + 1] - p[l]);
          return std::nan("");
        };
        for (std::size_t k = 0; k < 2; ++k) {
          const double target = k == 0 ? 85000.0 : 50000.0, got = t_pl[(t * 2 + k) * points + j];
          const double want = linear(cdo_p, target);
          if (std::isnan(want)) continue;  // below the lowest level: cdo extrapolates
          EXPECT_NEAR(got, want, 1e-9 * want) << t << " " << k << " " << j;
          EXPECT_NEAR(got, linear(own_p, target), 0.1) << t << " " << k << " " << j;
          ++compared;
        }
      }
    }
    EXPECT_GT(compared, points * 3);
  }
}

// The layer blocks carry the levels they cover, as the program chose them
// (its log's LEVTOP and LEVBASE lines), for its default blocks and for
// blocks from the cards; and their sigma at 1000 hPa.
TEST(Rec2ncCoordinate, BlocksCarryTheLevelsTheProgramChose) {
  sample::HistoryOptions given = SampleRun::small();
  given.nblks = 2;
  given.levtop = {1, 9};
  given.levbase = {9, 21};
  for (const sample::HistoryOptions& o : {SampleRun::small(), given}) {
    SampleRun run(o);
    ASSERT_EQ(run.convert("b.nc", {"--cards", "Ftn_Unit_5"}).exit_code, 0);
    std::vector<double> top, base;
    for (const std::string& line : split_lines(read_file(run.dir.file("nephrun.log")))) {
      std::vector<double>* list = line.rfind(" LEVTOP = ", 0) == 0 ? &top : line.rfind(" LEVBASE= ", 0) == 0 ? &base : nullptr;
      if (!list || !list->empty()) continue;
      std::istringstream in(line.substr(10));
      for (double v; in >> v;) list->push_back(v);
    }
    ASSERT_FALSE(top.empty());
    for (double& v : base) v -= 1;  // the last level of the block
    NcFile nc(run.dir.file("b.nc"));
    const int block = nc.var("block");
    EXPECT_EQ(nc.dim("block"), top.size());
    EXPECT_EQ(nc.attribute(block, "top_level"), top);
    EXPECT_EQ(nc.attribute(block, "base_level"), base);
    EXPECT_EQ(nc.text(block, "units"), "1");
    const SampleRun::Coefficients k = run.coefficients(" ETA", 2, 500.0);
    std::vector<double> sigma;
    for (double l : top) sigma.push_back(k.ach[static_cast<std::size_t>(l) - 1] / 100000.0 + k.bch[static_cast<std::size_t>(l) - 1]);
    EXPECT_EQ(nc.attribute(block, "top_level_sigma_at_1000hPa"), sigma);
  }
}

// Time: the time step from the cards (cdo shows the dates from year 1); with
// no time step a "step" coordinate of the step numbers, as xarray sees it.
TEST(Rec2ncCoordinate, TimeFromTheCardsOrAStepCoordinate) {
  SampleRun run;
  ASSERT_EQ(run.convert("t.nc", {"--cards", "Ftn_Unit_5", "--names", "CLDS"}).exit_code, 0);
  {
    NcFile nc(run.dir.file("t.nc"));
    EXPECT_EQ(nc.values("time"), (std::vector<double>{0.0, 18 * 1200.0}));
    EXPECT_EQ(nc.text(nc.var("time"), "units"), "seconds since 0001-01-01 00:00:00");
    // "LNSP" is read for the surface pressure, but not kept.
    EXPECT_TRUE(nc.has_var("ps"));
    EXPECT_FALSE(nc.has_var("LNSP"));
  }
  const std::string cdo = find_on_path("cdo");
  ASSERT_FALSE(cdo.empty());
  RunResult dates = run_program(cdo, {"-s", "showtimestamp", "t.nc"}, run.dir.path());
  EXPECT_EQ(dates.out, "  0001-01-01T00:00:00  0001-01-01T06:00:00\n") << dates.err;

  RunResult r = run.convert("s.nc", {"--names", "CLDS"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("rec2nc: warning: no time step (--time-step SECONDS, or --cards FILE)"), std::string::npos)
      << r.err;
  write_file(run.dir.file("steps.py"),
             "import xarray\nds = xarray.open_dataset('s.nc')\n"
             "print(list(ds['CLDS'].dims), 'time' in ds.variables, [int(s) for s in ds['step'].values])\n");
  RunResult py = run_program("/usr/bin/python3", {"steps.py"}, run.dir.path());
  EXPECT_EQ(py.out, "['step', 'lat', 'lon'] False [0, 18]\n") << py.err;
}

// --float32 and --deflate: the types and filters ncdump shows, the values
// the netCDF API and xarray read back (the stored values rounded to 32
// bits), with any number of compression threads.
TEST(Rec2ncStorage, Float32AndDeflateReadBackByNcdumpAndXarray) {
  Sample s;
  const std::string ncdump = find_on_path("ncdump");
  ASSERT_FALSE(ncdump.empty());
  write_file(s.dir.file("read.py"),
             "import sys, xarray\nds = xarray.open_dataset(sys.argv[1])\nt = ds['TEMP']\n"
             "e = t.encoding\nprint(t.dtype, e.get('zlib', False), e.get('complevel', 0), e.get('shuffle', False))\n"
             "for v in t.values[0].ravel():\n    print(float(v).hex())\n");
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> ncdump_lines;  // in `ncdump -hs`
    std::string xarray_line;
    bool float32;
  };
  const std::vector<Case> cases = {
      {{}, {"double TEMP(step, level, lat, lon) ;", "TEMP:_DeflateLevel = 1 ;", "TEMP:_Shuffle = \"true\" ;",
            "TEMP:_ChunkSizes = 1, 1, 4, 5 ;"}, "float64 True 1 True", false},
      {{"--float32", "--deflate", "6", "--threads", "1"},
       {"float TEMP(step, level, lat, lon) ;", "TEMP:_DeflateLevel = 6 ;", "TEMP:_Shuffle = \"true\" ;",
        "double level(level) ;"}, "float32 True 6 True", true},
      {{"--float32", "--deflate", "6", "--threads", "3"}, {"float TEMP(step, level, lat, lon) ;"},
       "float32 True 6 True", true},
      {{"--deflate", "0"}, {"double TEMP(step, level, lat, lon) ;"}, "float64 False 0 False", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xarray_line);
    ASSERT_EQ(s.convert(c.options).exit_code, 0);
    RunResult dump = run_program(ncdump, {"-hs", "out.nc"}, s.dir.path());
    for (const std::string& line : c.ncdump_lines)
      EXPECT_NE(dump.out.find(line), std::string::npos) << line << "\n" << dump.out;
    if (c.options.size() >= 2 && c.options[1] == "0") {
      EXPECT_EQ(dump.out.find("_DeflateLevel"), std::string::npos);
    }
    // TEMP of step 0: every level, the stored values (as 32-bit floats).
    std::vector<double> want;
    for (std::size_t l = 0; l < 3; ++l)
      for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t i = 0; i < 5; ++i) {
          const double v = s.temp[l][r * kIlg + i];
          want.push_back(c.float32 ? static_cast<double>(static_cast<float>(v)) : v);
        }
    NcFile nc(s.dir.file("out.nc"));
    std::vector<double> got = nc.values("TEMP");
    got.resize(want.size());
    EXPECT_EQ(got, want);
    RunResult py = run_program("/usr/bin/python3", {"read.py", "out.nc"}, s.dir.path());
    const std::vector<std::string> lines = split_lines(py.out);
    ASSERT_FALSE(lines.empty()) << py.err;
    EXPECT_EQ(lines[0], c.xarray_line);
    EXPECT_EQ(hex_values(lines, 1), want);
  }
}

// --names keeps the fields named (as reclist names them), and says so when
// one is not in the inputs.
TEST(Rec2ncStorage, NamesPickTheFields) {
  Sample s;
  ASSERT_EQ(s.convert({"--names", "CLDS,ICLD"}).exit_code, 0);
  NcFile nc(s.dir.file("out.nc"));
  EXPECT_TRUE(nc.has_var("CLDS"));
  EXPECT_TRUE(nc.has_var("ICLD_block"));
  EXPECT_FALSE(nc.has_var("TEMP"));
  EXPECT_EQ(nc.dim("level"), 0u);
  RunResult r = s.convert({"--names", "CLDS,RHC", "-o", "other.nc"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "rec2nc: --names: no \" RHC\" field in the inputs, which hold \"TEMP\", \"CLDS\", \"ICLD\"\n");
  EXPECT_FALSE(file_exists(s.dir.file("other.nc")));
}

// The messages name the output as the user gave it and the real reason, and
// nothing of the user's is replaced or removed.
TEST(Rec2ncStorage, OutputProblemsNameTheFileAndTheReason) {
  Sample s;
  ASSERT_EQ(::mkdir(s.dir.file("folder").c_str(), 0755), 0);
  write_file(s.dir.file("busy.nc.partial"), "mine");
  write_file(s.dir.file("cards"), "  NEPHRUN     2  XYZ     500.0    1200.0    0\n");
  write_file(s.dir.file("short-cards"), "  NEPHRUN     2  ETA     500.0    1200.0    2\n");
  write_file(s.dir.file("next-cards"), "  NEXTPROG     1\n");
  const std::string temp = read_file(s.dir.file("temp.rec"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-o", "missing/x.nc"}, "rec2nc: missing/x.nc: cannot write it: the folder missing does not exist\n"},
      {{"-o", "/missing/x.nc"}, "rec2nc: /missing/x.nc: cannot write it: the folder /missing does not exist\n"},
      {{"-o", "temp.rec/x.nc"}, "rec2nc: temp.rec/x.nc: cannot write it: temp.rec is not a folder\n"},
      {{"-o", "folder"}, "rec2nc: folder: cannot write it: it is a folder\n"},
      {{"-o", "temp.rec"}, "rec2nc: temp.rec: is also an input: the output must be another file\n"},
      {{"-o", "busy.nc"},
       "rec2nc: busy.nc: cannot write it: the temporary file busy.nc.partial is in the way (rec2nc did not make "
       "it)\n"},
      {{"-o", "c.nc", "--cards", "cards"},
       "rec2nc: cards: first control card, columns 17-20: \" XYZ\" is not a coordinate the program knows "
       "(\" SIG\", \"ET10\", \" ETA\", \"ET15\", \"ET16\")\n"},
      {{"-o", "c.nc", "--cards", "short-cards"}, "rec2nc: short-cards: the levtop card is missing\n"},
      {{"-o", "c.nc", "--cards", "next-cards"},
       "rec2nc: next-cards: first control card, columns 17-20: \"    \" is not a coordinate the program knows "
       "(\" SIG\", \"ET10\", \" ETA\", \"ET15\", \"ET16\") (the card is headed \"NEXTPROG\": after a run the "
       "program's cards are in Ftn_Unit_5)\n"},
      {{"-o", "c.nc", "--cards", "nothing"}, "rec2nc: --cards nothing: cannot open: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"temp.rec", "clds.rec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_tool("rec2nc", args, s.dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(read_file(s.dir.file("temp.rec")), temp);
  EXPECT_EQ(read_file(s.dir.file("busy.nc.partial")), "mine");
  EXPECT_FALSE(file_exists(s.dir.file("busy.nc")));
  EXPECT_FALSE(file_exists(s.dir.file("busy.nc.partial.lock")));
  EXPECT_FALSE(file_exists(s.dir.file("c.nc")));
}

// On a terminal one line counts the fields written, rewritten in place and
// cleared at the end (without a terminal nothing is printed but the
// warnings and notes: the first test above).
TEST(Rec2ncStorage, ProgressOnATerminalOnly) {
  Sample s;
  RunOptions terminal;
  terminal.stderr_on_terminal = true;
  const RunResult r = run_program(program_path("rec2nc"), {"temp.rec", "clds.rec", "-o", "out.nc", "--time-step", "60"},
                                  s.dir.path(), terminal);
  ASSERT_TRUE(r.exited_normally()) << r.err;
  const std::string& screen = r.err;
  const std::string last = "\rrec2nc: 11 of 11 fields written (100%)\r\033[K";
  EXPECT_NE(screen.find(last), std::string::npos) << screen;
  EXPECT_TRUE(file_exists(s.dir.file("out.nc")));
}

// ---- What is the user's stays the user's ---------------------------------

// "TEMP" at `levels` levels of 193 x 96 points, of values that do not
// compress much: a conversion that takes long enough to be caught at work,
// and more than a small file system holds.
void write_large(const std::string& path, int levels) {
  std::vector<FieldSpec> fields;
  std::uint64_t seed = 12345;
  for (int l = 1; l <= levels; ++l) {
    fields.push_back({.name = "TEMP", .level = l, .dim1 = 193, .dim2 = 96,
                      .values = grid_values(193, 96, [&](std::int64_t, std::int64_t) {
                        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                        return 200.0 + static_cast<double>(seed >> 11) * 0x1.0p-53 * 100.0;
                      })});
  }
  write_records(path, fields);
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Standard error without the warnings of what the inputs lack.
std::string without_warnings(const std::string& err) {
  std::string kept;
  for (const std::string& line : split_lines(err))
    if (line.rfind("rec2nc: warning: ", 0) != 0) kept += line + "\n";
  return kept;
}

// Every byte of a message is printable text (or a line's end).
bool printable(const std::string& text) {
  for (const unsigned char c : text)
    if ((c < 0x20 && c != '\n') || c > 0x7e) return false;
  return true;
}

// The card file is an input like the record files: never the output (by
// its name, through a link, or as another name of the same file), read only
// when it is a regular file no larger than a card file (64 KiB), and a byte
// that is not text named by its place and value, never printed.
TEST(Rec2ncCards, TheCardFileIsAnInputLikeTheOthers) {
  Sample s;
  const std::string card = "  NEPHRUN     2  ETA     500.0    1200.0    0\n";
  write_file(s.dir.file("mycards"), card);
  ASSERT_EQ(::symlink("mycards", s.dir.file("to-cards").c_str()), 0);
  ASSERT_EQ(::link(s.dir.file("mycards").c_str(), s.dir.file("same-cards").c_str()), 0);
  ASSERT_EQ(::mkfifo(s.dir.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(s.dir.file("folder").c_str(), 0755), 0);
  write_file(s.dir.file("binary"), std::string("  NEPHRUN\0\x01\x02\x7f" "ELF", 15));
  write_file(s.dir.file("accented"), card + "  NEXT \xE9t\xE9\n");
  write_file(s.dir.file("crlf"), "  NEPHRUN     2  ETA     500.0    1200.0    0\r\n");
  // Other programs' cards after the first: a file of exactly the bound, and
  // one byte more.
  std::string full = card;
  while (full.size() + 81 <= 65536) full += std::string(80, 'X') + "\n";
  full += std::string(65536 - full.size() - 1, 'Y') + "\n";
  ASSERT_EQ(full.size(), 65536u);
  write_file(s.dir.file("at-bound"), full);
  write_file(s.dir.file("over-bound"), full + "Z");
  struct Case {
    std::vector<std::string> args;  // after the two inputs
    std::string error;              // "" for a conversion written to ok.nc
  };
  const std::string also = ": is also an input: the output must be another file\n";
  const std::vector<Case> cases = {
      {{"-o", "mycards", "--cards", "mycards"}, "rec2nc: mycards" + also},
      {{"-o", "to-cards", "--cards", "mycards"}, "rec2nc: to-cards" + also},
      {{"-o", "same-cards", "--cards", "./mycards"}, "rec2nc: same-cards" + also},
      {{"-o", "mycards", "--cards", "same-cards"}, "rec2nc: mycards" + also},
      // An output of the same name as an input that does not exist (yet).
      {{"new.rec", "-o", "./new.rec"}, "rec2nc: ./new.rec" + also},
      {{"-o", "ok.nc", "--cards", "/dev/zero"}, "rec2nc: --cards /dev/zero: cannot open: not a regular file\n"},
      {{"-o", "ok.nc", "--cards", "fifo"}, "rec2nc: --cards fifo: cannot open: not a regular file\n"},
      {{"-o", "ok.nc", "--cards", "folder"}, "rec2nc: --cards folder: cannot open: it is a directory\n"},
      {{"-o", "ok.nc", "--cards", "binary"},
       "rec2nc: --cards binary: not a text file of cards: byte 0x00 at line 1, column 10 (byte offset 9)\n"},
      {{"-o", "ok.nc", "--cards", "accented"},
       "rec2nc: --cards accented: not a text file of cards: byte 0xE9 at line 2, column 8 (byte offset " +
           std::to_string(card.size() + 7) + ")\n"},
      {{"-o", "ok.nc", "--cards", "over-bound"},
       "rec2nc: --cards over-bound: a file of 65537 bytes is no card file (at most 65536)\n"},
      {{"-o", "ok.nc", "--cards", "at-bound"}, ""},
      {{"-o", "ok.nc", "--cards", "crlf"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"temp.rec", "clds.rec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tool("rec2nc", args, s.dir.path());
    EXPECT_TRUE(printable(r.err)) << r.err;
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err.find("--cards"), std::string::npos) << r.err;
      NcFile nc(s.dir.file("ok.nc"));
      EXPECT_TRUE(nc.has_var("ap"));
      ::unlink(s.dir.file("ok.nc").c_str());
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.error);
      EXPECT_FALSE(file_exists(s.dir.file("ok.nc")));
    }
  }
  EXPECT_EQ(read_file(s.dir.file("mycards")), card);
  EXPECT_FALSE(file_exists(s.dir.file("new.rec")));
  for (const char* left : {"mycards.partial", "ok.nc.partial", "ok.nc.partial.lock", "mycards.partial.lock"})
    EXPECT_FALSE(file_exists(s.dir.file(left))) << left;
}

// A rec2nc killed at work leaves its partial file and the side file that
// names it. While it still runs (stopped here) another conversion to the
// same output is refused, naming it; once it is gone, the next conversion
// replaces what it left, with a note.
TEST(Rec2ncPartial, AKilledWritersFileIsReplacedARunningOnesIsRespected) {
  TempDir dir;
  write_large(dir.file("big.rec"), 40);
  const std::string partial = dir.file("out.nc.partial"), lock = partial + ".lock";
  RunResult second;
  int writer = 0;
  RunOptions options;
  options.while_running = [&](int pid) {
    if (writer != 0 || read_file(lock).find("\npartial=") == std::string::npos) return;
    writer = pid;
    ::kill(pid, SIGSTOP);
    second = run_tool("rec2nc", {"big.rec", "-o", "out.nc"}, dir.path());
    ::kill(pid, SIGKILL);
  };
  const RunResult first = run_program(program_path("rec2nc"),
                                      {"big.rec", "-o", "out.nc", "--deflate", "9", "--threads", "1"}, dir.path(),
                                      options);
  ASSERT_NE(writer, 0) << "the conversion ended before it was caught at work: " << first.err;
  EXPECT_EQ(first.signal, SIGKILL);
  const std::string who = "rec2nc process " + std::to_string(writer) + " on " + host_name();
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "rec2nc: out.nc: cannot write it: out.nc.partial is being written by " + who +
                            ", which is still running: wait for it to end, or name another output\n");
  EXPECT_TRUE(file_exists(partial));
  EXPECT_TRUE(file_exists(lock));
  EXPECT_FALSE(file_exists(dir.file("out.nc")));

  const RunResult third = run_tool("rec2nc", {"big.rec", "-o", "out.nc", "--time-step", "60"}, dir.path());
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(split_lines(third.err).at(0),
            "rec2nc: note: out.nc.partial was left by " + who + ", which no longer runs: it is replaced");
  EXPECT_FALSE(file_exists(partial));
  EXPECT_FALSE(file_exists(lock));
  NcFile nc(dir.file("out.nc"));
  EXPECT_EQ(nc.dim("level"), 40u);
}

// What a conversion finds under the temporary name of its output, and what
// it does: the files of a rec2nc that no longer runs on this host go (with a
// note for a partial file); a file that rec2nc cannot know for its own, or
// whose writer may still run, stays as it is and the output is refused,
// saying why.
TEST(Rec2ncPartial, WhatIsFoundUnderTheTemporaryName) {
  Sample s;
  const std::string host = host_name();
  const std::string ended = std::to_string(ended_process());
  const std::string running = std::to_string(::getpid());
  enum class Lock { None, Ended, EndedOtherFile, Held, OtherHost, NotRecNc, Empty };
  struct Case {
    std::string why;
    std::optional<std::string> partial;  // its bytes ("clds.rec": a copy of that file)
    Lock lock;
    bool partial_is_input;
    std::string error;  // after "rec2nc: OUT: cannot write it: "; "" when written
    bool note;          // the conversion notes the partial file replaced
    bool kept;          // partial and side file left as they were
  };
  const std::vector<Case> cases = {
      {"a partial file whose writer ended", "half", Lock::Ended, false, "", true, false},
      {"the side file alone of a writer that ended", std::nullopt, Lock::Ended, false, "", false, false},
      {"a file that is not the one the ended writer made", "mine", Lock::EndedOtherFile, false,
       "the temporary file PARTIAL is in the way (rec2nc did not make it)", false, false},
      {"a writer that holds its lock", "half", Lock::Held, false,
       "PARTIAL is being written by rec2nc process " + running + " on " + host +
           ", which is still running: wait for it to end, or name another output",
       false, true},
      {"a writer on another host", "half", Lock::OtherHost, false,
       "PARTIAL was made by rec2nc process " + ended +
           " on elsewhere.example, which this host cannot see: if that run has ended, remove PARTIAL and "
           "PARTIAL.lock",
       false, true},
      {"a side file that is not rec2nc's", "mine", Lock::NotRecNc, false,
       "PARTIAL.lock is in the way (rec2nc did not make it)", false, true},
      {"an empty side file", std::nullopt, Lock::Empty, false,
       "PARTIAL.lock is in the way (it is empty: rec2nc did not make it, or was killed as it made it)", false, true},
      {"an ended writer's partial file named as an input", "clds.rec", Lock::Ended, true,
       "PARTIAL, left by rec2nc process " + ended + " on " + host +
           ", which no longer runs, is also an input: it is not removed",
       false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string out = "c" + std::to_string(++n) + ".nc", partial = out + ".partial", lock = partial + ".lock";
    const std::string partial_bytes =
        !c.partial ? "" : *c.partial == "clds.rec" ? read_file(s.dir.file("clds.rec")) : *c.partial;
    if (c.partial) write_file(s.dir.file(partial), partial_bytes);
    struct stat st {};
    ::stat(s.dir.file(c.lock == Lock::EndedOtherFile ? "temp.rec" : partial).c_str(), &st);
    const std::string made = "partial=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n";
    const std::string lock_bytes =
        c.lock == Lock::None      ? ""
        : c.lock == Lock::Empty   ? ""
        : c.lock == Lock::NotRecNc ? "my notes\n"
        : c.lock == Lock::Held    ? "rec2nc\npid=" + running + "\nhost=" + host + "\n" + made
        : c.lock == Lock::OtherHost ? "rec2nc\npid=" + ended + "\nhost=elsewhere.example\n" + made
                                    : "rec2nc\npid=" + ended + "\nhost=" + host + "\n" + (c.partial ? made : "");
    if (c.lock != Lock::None) write_file(s.dir.file(lock), lock_bytes);
    int held = -1;
    if (c.lock == Lock::Held) {
      held = ::open(s.dir.file(lock).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    }
    std::vector<std::string> args = {"temp.rec"};
    if (c.partial_is_input) args.push_back(partial);
    args.insert(args.end(), {"-o", out, "--time-step", "60"});
    const RunResult r = run_tool("rec2nc", args, s.dir.path());
    if (held >= 0) ::close(held);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const std::string note = "rec2nc: note: " + partial + " was left by rec2nc process " + ended + " on " + host +
                               ", which no longer runs: it is replaced\n";
      EXPECT_EQ(without_warnings(r.err), c.note ? note : "");
      EXPECT_TRUE(file_exists(s.dir.file(out)));
    } else {
      std::string error = c.error;
      for (std::size_t at; (at = error.find("PARTIAL")) != std::string::npos;) error.replace(at, 7, partial);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "rec2nc: " + out + ": cannot write it: " + error + "\n");
      EXPECT_FALSE(file_exists(s.dir.file(out)));
    }
    if (c.kept) {
      EXPECT_EQ(read_file(s.dir.file(lock)), lock_bytes);
    } else {
      EXPECT_FALSE(file_exists(s.dir.file(lock)));
    }
    // A partial file that rec2nc did not make, or whose writer may run, is
    // never touched.
    if (c.kept || c.lock == Lock::EndedOtherFile) {
      EXPECT_EQ(read_file(s.dir.file(partial)), partial_bytes);
    } else {
      EXPECT_FALSE(file_exists(s.dir.file(partial)));
    }
  }
}

// A write that fails names the system's reason, and leaves nothing behind:
// under a file size limit (which does not end the process), and on a full
// file system (a small tmpfs mounted for the test, where the test may mount
// one).
TEST(Rec2ncStorage, AFailedWriteNamesTheCause) {
  TempDir dir;
  write_large(dir.file("big.rec"), 40);
  const std::vector<std::string> options = {"--deflate", "0", "--time-step", "60"};
  auto convert = [&](const std::string& out, const RunOptions& run) {
    std::vector<std::string> args = {"big.rec", "-o", out};
    args.insert(args.end(), options.begin(), options.end());
    return run_program(program_path("rec2nc"), args, dir.path(), run);
  };
  // A limit the definitions exceed, and one the first field's chunk does.
  for (const auto& [limit, error] : {std::pair<long long, std::string>{
                                         4096, "cannot write it: end of the definitions: NetCDF: HDF error"},
                                     {200000, "cannot write the values of TEMP"}}) {
    SCOPED_TRACE(limit);
    RunOptions limited;
    limited.file_size_limit = limit;
    const RunResult r = convert("out.nc", limited);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(without_warnings(r.err), "rec2nc: out.nc: " + error + ": File too large\n");
    EXPECT_FALSE(file_exists(dir.file("out.nc")));
    EXPECT_FALSE(file_exists(dir.file("out.nc.partial")));
    EXPECT_FALSE(file_exists(dir.file("out.nc.partial.lock")));
  }

  const std::string small = dir.file("small");
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
    std::cout << "note: no tmpfs can be mounted here (" << std::strerror(errno)
              << "): the full file system is not tried\n";
    return;
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const RunResult r = convert("small/out.nc", RunOptions{});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(without_warnings(r.err),
            "rec2nc: small/out.nc: cannot write the values of TEMP: No space left on device\n");
  EXPECT_FALSE(file_exists(small + "/out.nc"));
  EXPECT_FALSE(file_exists(small + "/out.nc.partial"));
  EXPECT_FALSE(file_exists(small + "/out.nc.partial.lock"));
}

}  // namespace
}  // namespace nephrun::testing
