// rec2nc's exports as CF readers take them: cdo's ml2pl on a sigma export,
// xarray selecting levels by their decimals and decoding time axes of every
// calendar, and the start dates and choices rec2nc refuses.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>

#include <cstdio>

#include "common/recfile.h"
#include "sample/history.h"
#include "tools/nc_fixture.h"
#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

// A sample history on the sigma coordinate: its inputs and cards.
struct SigmaHistory {
  TempDir dir;
  sample::HistoryOptions options;
  SigmaHistory() {
    options.ilg = 33;
    options.ilat = 16;
    options.levels = 20;
    options.steps = 2;
    options.coord = " SIG";
    options.plid = 0.0;
    sample::write_history(dir.path(), options);
  }
};

// cdo's ml2pl finds the hybrid sigma-pressure coordinate of a sigma run's
// export (its cards name SIG) and puts the temperature on the pressure
// level; the plain sigma coordinate is one it does not interpolate.
// (Rec2ncCoordinate.CdoMl2plInterpolatesTheExportToPressureLevels checks the
// values cdo interpolates.)
TEST(Rec2ncCf, CdoMl2plFindsTheSigmaRunsHybridCoordinate) {
  const std::string cdo = find_on_path("cdo");
  ASSERT_FALSE(cdo.empty()) << "cdo is missing (Debian cdo; tools/deps.sh installs it)";
  SigmaHistory h;
  struct Case {
    std::vector<std::string> options;
    bool interpolated;
  };
  for (const Case& c : {Case{{}, true}, Case{{"--plain-sigma"}, false}}) {
    SCOPED_TRACE(c.interpolated ? "hybrid" : "plain");
    std::vector<std::string> args = {"temp.rec", "lnsp.rec", "-o", "ml.nc", "--cards", "Input_Cards"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run_tool("rec2nc", args, h.dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::remove(h.dir.file("pl.nc").c_str());
    RunResult ml2pl = run_program(cdo, {"ml2pl,85000", "ml.nc", "pl.nc"}, h.dir.path());
    const NcFile ml(h.dir.file("ml.nc"));
    EXPECT_EQ(ml.text("level", "vertical_coordinate"), "SIG");
    if (!c.interpolated) {
      int pl = -1, dim = -1;
      const bool made = nc_open(h.dir.file("pl.nc").c_str(), NC_NOWRITE, &pl) == NC_NOERR;
      EXPECT_FALSE(made && nc_inq_dimid(pl, "plev", &dim) == NC_NOERR) << ml2pl.err;
      if (made) nc_close(pl);
      continue;
    }
    ASSERT_EQ(ml2pl.exit_code, 0) << ml2pl.err;
    EXPECT_EQ(ml2pl.err.find("No 3D variable with hybrid sigma pressure coordinate found"), std::string::npos)
        << ml2pl.err;
    const NcFile pl(h.dir.file("pl.nc"));
    EXPECT_EQ(pl.values("plev"), std::vector<double>{85000.0});
    EXPECT_EQ(ml.values("ap"), std::vector<double>(20, 0.0));
    EXPECT_EQ(pl.values("TEMP").size(), ml.values("ps").size());
  }
}

// The level coordinate holds the decimals of the codes: xarray selects a
// level by the decimal a user types, for the codes whose value times 0.001
// is not that decimal.
TEST(Rec2ncCf, XarraySelectsLevelsByTheirDecimals) {
  TempDir dir;
  const std::vector<std::int64_t> codes = {10, 695, 701, 995, -1500};
  std::vector<FieldSpec> f;
  for (std::int64_t code : codes)
    f.push_back({.name = "TEMP", .level = code, .dim1 = 5, .dim2 = 2,
                 .values = std::vector<double>(10, 200.0 + static_cast<double>(code % 100))});
  write_records(dir.file("t.rec"), f);
  RunResult r = run_tool("rec2nc", {"t.rec", "-o", "t.nc"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  write_file(dir.file("sel.py"),
             "import xarray\nds = xarray.open_dataset('t.nc')\n"
             "for level in (0.01, 0.695, 0.701, 0.995, 0.0005):\n"
             "    print(level, float(ds.TEMP.sel(level=level).values[0, 0, 0]))\n");
  RunResult py = run_program("/usr/bin/python3", {"sel.py"}, dir.path());
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, "0.01 210.0\n0.695 295.0\n0.701 201.0\n0.995 295.0\n0.0005 200.0\n");
}

// --start and --calendar on the command line: the ISO forms taken, dates
// checked in their calendar, the axis' units and calendar as written, and
// xarray decoding each accepted axis without a warning; refusals are usage
// errors that write nothing.
TEST(Rec2ncCf, StartDatesInTheirCalendarAndUsageErrors) {
  TempDir dir;
  write_records(dir.file("c.rec"), {{.step = 0, .name = "CLDS", .dim1 = 5, .dim2 = 2,
                                     .values = std::vector<double>(10, 0.5)},
                                    {.step = 6, .name = "CLDS", .dim1 = 5, .dim2 = 2,
                                     .values = std::vector<double>(10, 0.25)}});
  struct Case {
    std::vector<std::string> options;
    std::string units, calendar;  // of the time axis; or
    std::string error;            // the usage error's first line
  };
  const std::vector<Case> cases = {
      {{"--start", "1850-01-01T00:00:00"}, "seconds since 1850-01-01 00:00:00", "proleptic_gregorian", ""},
      {{"--start", "1850-01-01T06:00:00Z"}, "seconds since 1850-01-01 06:00:00", "proleptic_gregorian", ""},
      {{"--start", "2000-02-29"}, "seconds since 2000-02-29 00:00:00", "proleptic_gregorian", ""},
      {{"--calendar", "360_day", "--start", "2001-02-30"}, "seconds since 2001-02-30 00:00:00", "360_day", ""},
      {{"--calendar", "noleap", "--start", "1-01-01"}, "", "",
       "rec2nc: --start is \"YYYY-MM-DD\", \"YYYY-MM-DD hh:mm:ss\" or \"YYYY-MM-DDThh:mm:ss[Z]\", not \"1-01-01\""},
      {{"--calendar", "noleap", "--start", "2000-02-29"}, "", "",
       "rec2nc: --start: 2000-02-29 is not a date of the noleap calendar"},
      {{"--calendar", "julian", "--start", "1900-02-29"}, "seconds since 1900-02-29 00:00:00", "julian", ""},
      {{"--calendar", "standard", "--start", "1582-10-10"}, "", "",
       "rec2nc: --start: 1582-10-10 is not a date of the standard calendar"},
      {{"--start", "2000-13-01"}, "", "",
       "rec2nc: --start: 2000-13-01 is not a date of the proleptic_gregorian calendar"},
      {{"--start", "2001-02-30"}, "", "",
       "rec2nc: --start: 2001-02-30 is not a date of the proleptic_gregorian calendar"},
      {{"--calendar", "mayan"}, "", "",
       "rec2nc: --calendar has the calendar \"mayan\", which is none of standard, gregorian, proleptic_gregorian, "
       "julian, noleap, 365_day, all_leap, 366_day, 360_day"},
      {{"--plain-sigma"}, "", "",
       "rec2nc: --plain-sigma goes with the sigma coordinate (SIG, from --cards or --coord)"},
  };
  write_file(dir.file("time.py"),
             "import sys, warnings, netCDF4, xarray\n"
             "with warnings.catch_warnings(record=True) as heard:\n"
             "    warnings.simplefilter('always')\n"
             "    times = [str(t) for t in xarray.open_dataset(sys.argv[1]).time.values]\n"
             "print(times, [str(w.message) for w in heard])\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> args = {"c.rec", "-o", "c.nc", "--time-step", "3600"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::remove(dir.file("c.nc").c_str());
    RunResult r = run_tool("rec2nc", args, dir.path());
    if (!c.error.empty()) {
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error);
      EXPECT_NE(r.err.find("usage: rec2nc"), std::string::npos);
      EXPECT_FALSE(file_exists(dir.file("c.nc")));
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    {
      const NcFile nc(dir.file("c.nc"));
      EXPECT_EQ(nc.text("time", "units"), c.units);
      EXPECT_EQ(nc.text("time", "calendar"), c.calendar);
    }
    RunResult py = run_program("/usr/bin/python3", {"time.py", "c.nc"}, dir.path());
    EXPECT_EQ(py.exit_code, 0) << py.err;
    EXPECT_NE(py.out.find(c.units.substr(14, 10)), std::string::npos) << py.out;
    EXPECT_NE(py.out.find("] []\n"), std::string::npos) << py.out;
  }
}

// --names takes the record names whatever their case.
TEST(Rec2ncCf, NamesWithoutCase) {
  TempDir dir;
  write_records(dir.file("c.rec"), {{.name = "CLDS", .dim1 = 5, .dim2 = 2, .values = std::vector<double>(10, 0.5)},
                                    {.name = " RHC", .dim1 = 5, .dim2 = 2, .values = std::vector<double>(10, 0.9)}});
  RunResult r = run_tool("rec2nc", {"c.rec", "-o", "c.nc", "--names", "rhc"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const NcFile nc(dir.file("c.nc"));
  EXPECT_TRUE(nc.has_var("RHC"));
  EXPECT_FALSE(nc.has_var("CLDS"));
}

// A sigma history exported in either form and read back by nc2rec at
// density 1 gives its six files byte for byte: the formula's sigma (b, or
// the plain form's sigma term) is the program's, whatever decimals the
// coordinate shows.
TEST(Rec2ncCf, SigmaExportsComeBackThroughNc2recAsTheyWere) {
  for (const std::vector<std::string>& form : {std::vector<std::string>{}, std::vector<std::string>{"--plain-sigma"}}) {
    SCOPED_TRACE(form.empty() ? "hybrid" : "plain");
    TempDir dir;
    sample::HistoryOptions o;
    o.ilg = 9;
    o.ilat = 4;
    o.levels = 12;
    o.coord = " SIG";
    o.plid = 0.0;
    o.density = 1;
    o.steps = 2;
    o.next_section = false;
    const std::string original = dir.file("original");
    ASSERT_EQ(::mkdir(original.c_str(), 0777), 0);
    sample::write_history(original, o);
    std::vector<std::string> args(std::begin(sample::kInputFiles), std::end(sample::kInputFiles));
    args.insert(args.end(), {"-o", "../hist.nc", "--cards", "Input_Cards"});
    args.insert(args.end(), form.begin(), form.end());
    const RunResult exported = run_tool("rec2nc", args, original);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const RunResult back = run_tool("nc2rec", {"hist.nc", "-o", "back", "--density", "1", "--time-step", "1200"},
                                    dir.path());
    ASSERT_EQ(back.exit_code, 0) << back.err;
    for (const char* f : sample::kInputFiles)
      EXPECT_EQ(read_file(dir.file("back/") + f), read_file(original + "/" + f)) << f;
  }
}

}  // namespace
}  // namespace nephrun::testing
