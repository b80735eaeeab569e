// nc2rec: CF files made here with the netCDF API, converted by the built
// tool, read back with the record library and run through the built
// program; the inputs it refuses; the round trip through rec2nc.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "jobctl/namewords.h"
#include "sample/history.h"
#include "support/record_file.h"
#include "tools/nc_fixture.h"
#include "tools/tools_fixture.h"
#include "vcoord/vcoord.h"

namespace nephrun::testing {
namespace {

// The value of the program's point (row j south to north, point i from 0
// degrees east) of field `level` in a file of fields.
double at(const std::vector<Record>& recs, std::size_t field, std::size_t j, std::size_t i) {
  // The row length comes from the record's own label, so it counts the repeated first longitude:
  // with three source longitudes it is 4, and row 1, point 2 is value 1 x 4 + 2 = 6. Neither index
  // is checked, so callers stay inside the field.
  const std::int64_t ilg = recs[field].label[4];
  return recs[field].values[j * static_cast<std::size_t>(ilg) + i];
}

// ln p interpolation as the tool documents it; sources top first.
double interpolated(const std::vector<double>& p, const std::vector<double>& v, double target) {
  // A target at or beyond either end takes the end value; nothing is extrapolated. The two returns
  // also bound the search below: once they are passed, the last source lies deeper than the
  // target, so p[k + 1] never runs off the list. The lists must not be empty.
  const double lt = std::log(target);
  if (lt <= std::log(p.front())) return v.front();
  if (lt >= std::log(p.back())) return v.back();
  // k ends at the last source at or above the target. For sources at 200 and 500 hPa and a target
  // of 316.2 hPa, k is 0 and the weight is ln(316.2/200) / ln(500/200) = 0.458 / 0.916 = 0.5, so
  // the result is the mean of the two values.
  std::size_t k = 0;
  while (std::log(p[k + 1]) <= lt) ++k;
  const double l1 = std::log(p[k]), l2 = std::log(p[k + 1]);
  const double w = (lt - l1) / (l2 - l1);
  // Results are compared with EXPECT_EQ, so the order of operations matters: an algebraically
  // equal form such as (1 - w) * a + w * b can differ in the last bit and fail the tests.
  return v[k] + (v[k + 1] - v[k]) * w;
}

// ---- Levels ------------------------------------------------------------------------

TEST(Nc2rec, SigmaLevelsThatAreCodesAreTakenAsTheyAre) {
  Cf cf;  // sigma 0.9, 0.7, 0.3, 0.1 bottom first: codes 100, 300, 700, 900 top first
  // Density 1 is asked for because the values read back are compared for exact equality with the
  // source; without the option temperature is written at density 2.
  const auto c = convert(cf.spec(), {"--density", "1"});
  ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
  for (const char* f : kWritten) EXPECT_TRUE(file_exists(c->file(f))) << f;
  // Standard output holds nothing but the command to run next, compared whole, so the order of the
  // file names is part of what is checked. Notes for the user go to standard error.
  EXPECT_EQ(c->run.out, "cd hist && " + program_path("nephrun") +
                            " temp.rec shum.rec lnsp.rec pblt.rec tcv.rec "
                            "gc.rec clds.rec icld.rec tlwc.rec iemi.rec itac.rec ztac.rec lwcd.rec rade.rec rhc.rec "
                            "bcld.rec btac.rec bemi.rec cards\n");
  EXPECT_NE(c->run.err.find("\"PBLT\" and \" TCV\" written as zero fields"), std::string::npos) << c->run.err;

  const std::vector<Record> temp = records(c->file("temp.rec")), shum = records(c->file("shum.rec"));
  // Three times by four levels. The records run through the levels of one time, top first, before
  // the next time, so time t and level l are record t * 4 + l.
  ASSERT_EQ(temp.size(), 12u);
  const std::int64_t codes[4] = {100, 300, 700, 900};
  for (std::size_t t = 0; t < 3; ++t) {
    for (std::size_t l = 0; l < 4; ++l) {
      const Record& r = temp[t * 4 + l];
      // Labels 0 and 2 are copied from the record itself, which takes them out of this comparison;
      // label 2 is checked on its own below. The rest are compared: step number, level code, 4
      // points in a row with the repeated longitude, 2 rows, and density last.
      EXPECT_EQ(r.label, (std::vector<std::int64_t>{r.label[0], static_cast<std::int64_t>(t), r.label[2], codes[l], 4,
                                                    2, 1, 1}));
      EXPECT_EQ(r.label[2], nc4to8("TEMP"));
      for (std::size_t j = 0; j < 2; ++j)
        for (std::size_t i = 0; i < 4; ++i) {
          const std::size_t fi = i % 3;  // the repeated first longitude
          // The source has its levels bottom first and the records top first, hence 3 - l: record
          // level 0, code 100, is source index 3, sigma 0.1.
          EXPECT_EQ(at(temp, t * 4 + l, j, i), cf.ta(t, 3 - l, j, fi));
          EXPECT_EQ(at(shum, t * 4 + l, j, i), cf.hus(t, 3 - l, j, fi));
        }
    }
  }
  const std::vector<Record> lnsp = records(c->file("lnsp.rec"));
  ASSERT_EQ(lnsp.size(), 3u);
  EXPECT_EQ(lnsp[1].label[2], nc4to8("LNSP"));
  // The field is the logarithm of the pressure in hPa while the source is in Pa, hence the
  // division by 100 before the logarithm. Record 1 is time 1, since this variable has one record a
  // time.
  EXPECT_EQ(at(lnsp, 1, 1, 2), std::log(cf.ps(1, 1, 2) / 100.0));
  EXPECT_EQ(read_file(c->file("cards")),
            "  NEPHRUN     2  SIG        0.    21600.    0" + std::string(35, ' ') + "\n");
  expect_program_runs(*c);
}

// Targets at chosen codes: above the top source level, between levels,
// exactly at none, below the lowest level; on pressure levels also below the
// ground and at a fill value.
TEST(Nc2rec, HybridAndPressureLevelsAreInterpolatedInLnP) {
  struct Case {
    Levels levels;
    // The positions matter to the loop below: entry 1 is parsed as the list of codes, and more
    // than two entries are taken to mean the ETA coordinate with a lid of 500.
    std::vector<std::string> options;
    double ptop_hpa = 0.0;
  };
  const std::vector<Case> cases = {
      {Levels::Hybrid, {"--levels", "20,150,400,650,999"}},
      {Levels::Hybrid, {"--levels", "20,150,400,650,999", "--coord", "ETA", "--lid", "500"}},
      {Levels::Sigma, {"--levels", "-5,250,500,950"}},         // sigma, but other codes: interpolated
      {Levels::Sigma, {"--levels", "100,300,700,900"}, 10.0},  // the codes, but a top pressure
      {Levels::Pressure, {"--levels", "20,150,400,650,850,950,999"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.options[1] + (k.options.size() > 2 ? " " + k.options[3] : "") + (k.ptop_hpa > 0.0 ? " ptop" : ""));
    Cf cf;
    cf.levels = k.levels;
    cf.ptop_hpa = k.ptop_hpa;
    NcSpec spec = cf.spec();
    // Values lie at (time x 4 + level) x 6 + row x 3 + point, here 8. Only temperature is spoiled,
    // so humidity keeps this level, and the two variables need separate source lists in the check
    // below.
    if (k.levels == Levels::Pressure) {
      // A fill value at 850 hPa of one column (time 0, row 0, point 2): not used.
      spec.var("ta").values[(0 * 4 + 1) * 6 + 0 * 3 + 2] = 1.0e20;
    }
    // The density is added to a copy, so the size of k.options still tells SIG cases from ETA
    // cases afterwards.
    std::vector<std::string> options = k.options;
    options.insert(options.end(), {"--density", "1"});
    const auto c = convert(spec, options);
    ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
    const std::vector<Record> temp = records(c->file("temp.rec")), shum = records(c->file("shum.rec"));

    std::vector<std::int64_t> codes;
    std::stringstream in(k.options[1]);
    for (std::string s; std::getline(in, s, ',');) codes.push_back(std::stoll(s));
    const bool eta = k.options.size() > 2;
    std::vector<double> sh, ach(codes.size()), bch(codes.size());
    for (std::int64_t code : codes) sh.push_back(lvdcode_value(code) * 0.001);
    // The expected targets come from the vertical coordinate library: it fills a and b for each
    // code, and a level's pressure in a column is a + b x ps. The lid passed here must agree with
    // the --lid of the ETA case.
    coordab(ach.data(), bch.data(), static_cast<std::int64_t>(codes.size()), sh.data(), nc4to8(eta ? " ETA" : " SIG"),
            eta ? 500.0 : 0.0);
    ASSERT_EQ(temp.size(), 3 * codes.size());
    for (std::size_t t = 0; t < 3; ++t)
      for (std::size_t j = 0; j < 2; ++j)
        for (std::size_t i = 0; i < 3; ++i) {
          // The top pressure is given in hPa and everything in this block is in Pa.
          const double ps = cf.ps(t, j, i), ptop = k.ptop_hpa * 100.0;
          // Usable source levels, top first, of each variable.
          std::vector<double> pt, pq, vt, vq;
          // Counts 3, 2, 1, 0: the test comes before the decrement, so the unsigned index never
          // wraps inside the body. Going down turns the bottom-first source into the top-first
          // lists that interpolated() needs.
          for (std::size_t f = 4; f-- > 0;) {
            // With a top pressure of 1000 Pa and ps = 100000 Pa, sigma 0.9 lies at 1000 + 0.9 x
            // 99000 = 90100 Pa, not at 90000. This is why the case whose codes equal the source
            // sigmas still has to be interpolated.
            const double pf = k.levels == Levels::Hybrid  ? cf.ap[f] + cf.b[f] * ps
                              : k.levels == Levels::Sigma ? ptop + cf.sigma[f] * (ps - ptop)
                                                          : cf.plev[f];
            // A pressure level deeper than the surface pressure is under the ground in this column
            // and is dropped for both variables. The test depends on ps, so the number of usable
            // levels can change from column to column and from time to time.
            if (k.levels == Levels::Pressure && pf > ps) continue;
            // The one place where the fill value was put, left out of the temperature list only;
            // the interpolation then spans the gap between its neighbours.
            if (!(k.levels == Levels::Pressure && t == 0 && j == 0 && i == 2 && f == 1)) {
              pt.push_back(pf);
              vt.push_back(cf.ta(t, f, j, i));
            }
            pq.push_back(pf);
            vq.push_back(cf.hus(t, f, j, i));
          }
          for (std::size_t l = 0; l < codes.size(); ++l) {
            const double target = ach[l] + bch[l] * ps;
            EXPECT_EQ(at(temp, t * codes.size() + l, j, i), interpolated(pt, vt, target))
                << "step " << t << " level " << codes[l] << " point " << j << "," << i;
            EXPECT_EQ(at(shum, t * codes.size() + l, j, i), interpolated(pq, vq, target));
          }
        }
    // The cases reach above the top and (but for the two below) below the lowest level.
    EXPECT_EQ(at(temp, 0, 0, 0), cf.ta(0, 3, 0, 0));
    // The top pressure case is left out because its lowest source, at 0.9 ps + 0.1 ptop, is deeper
    // than 0.9 ps, so the last target falls between two levels there.
    if (k.levels != Levels::Pressure && k.ptop_hpa == 0.0) {
      EXPECT_EQ(at(temp, codes.size() - 1, 0, 0), cf.ta(0, 0, 0, 0));
    }
    expect_program_runs(*c);
  }
}

// The files are compared byte for byte, so neither the order of records nor a last bit may depend
// on the threads. Five latitudes do not divide evenly among three threads.
TEST(Nc2rec, FilesAreTheSameForAnyNumberOfThreads) {
  Cf cf;
  cf.levels = Levels::Hybrid;
  cf.lat = {-60.0, -20.0, 20.0, 60.0, 80.0};
  const auto one = convert(cf.spec(), {"--threads", "1"});
  const auto three = convert(cf.spec(), {"--threads", "3"});
  ASSERT_EQ(one->run.exit_code, 0) << one->run.err;
  ASSERT_EQ(three->run.exit_code, 0) << three->run.err;
  for (const char* f : kWritten) EXPECT_EQ(read_file(one->file(f)), read_file(three->file(f))) << f;
}

// Codes are thousandths, rounded to the nearest and not cut off: 850 / 1013.25 = 0.8389 gives 839
// and 1000 / 1013.25 = 0.9869 gives 987, where truncation would give 838 and 986.
TEST(Nc2rec, DefaultTargetsAreTheSourceSigmaAt1013HpaRoundedToCodes) {
  Cf cf;
  cf.levels = Levels::Pressure;
  const auto c = convert(cf.spec());
  ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
  // Only the records of step 0 are collected; the levels repeat at each time, so without the
  // condition the list would hold them three times over.
  std::vector<std::int64_t> levels;
  for (const Record& r : records(c->file("temp.rec")))
    if (r.label[1] == 0) levels.push_back(r.label[3]);
  // 200, 500, 850 and 1000 hPa over 1013.25 hPa.
  EXPECT_EQ(levels, (std::vector<std::int64_t>{197, 493, 839, 987}));
  EXPECT_EQ(records(c->file("temp.rec"))[0].label[7], 2);  // the default density
  // The ground cover stays at density 1 even when no density is asked for.
  EXPECT_EQ(records(c->file("gc.rec"))[0].label[7], 1);
}

// ---- Grid, units, ground cover, time ---------------------------------------------

TEST(Nc2rec, RowsRunSouthToNorthAndLongitudesEastFromZero) {
  // Both cases have their rows north first. They differ in where longitude 0 stands, in the middle
  // or at the end, and in whether west is written as a negative number: -120 and 240 are the same
  // meridian.
  struct Case {
    std::vector<double> lat, lon;
    bool two_dimensional;
  };
  for (const Case& k :
       {Case{{30.0, -30.0}, {-120.0, 0.0, 120.0}, false}, Case{{30.0, -30.0}, {120.0, 240.0, 0.0}, true}}) {
    Cf cf;
    cf.lat = k.lat;
    cf.lon = k.lon;
    NcSpec spec = cf.spec();
    if (k.two_dimensional) {
      // lat(y, x), lon(y, x) named by the coordinates attribute.
      spec.drop("lat");
      spec.drop("lon");
      // The dimensions are renamed here and in each variable further down; both must be done, as a
      // variable refers to its dimensions by name.
      for (auto& d : spec.dims) d.first = d.first == "lat" ? "y" : d.first == "lon" ? "x" : d.first;
      NcVar lat{"nav_lat", {"y", "x"}, {}, {{"standard_name", "latitude"}, {"units", "degrees_north"}}};
      NcVar lon{"nav_lon", {"y", "x"}, {}, {{"standard_name", "longitude"}, {"units", "degrees_east"}}};
      // Latitude is the outer loop because the dimensions are (y, x), with x varying fastest.
      for (double y : k.lat)
        for (double x : k.lon) {
          lat.values.push_back(y);
          lon.values.push_back(x);
        }
      spec.vars.push_back(lat);
      spec.vars.push_back(lon);
      for (NcVar& v : spec.vars) {
        // The coordinates attribute goes to the fields of two or more dimensions but not to
        // nav_lat and nav_lon themselves. One-dimensional variables such as time have no
        // horizontal grid to describe.
        for (std::string& d : v.dims) d = d == "lat" ? "y" : d == "lon" ? "x" : d;
        if (v.dims.size() >= 2 && v.name.rfind("nav_", 0) != 0) v.text["coordinates"] = "nav_lat nav_lon";
      }
    }
    const auto c = convert(spec, {"--density", "1"});
    ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
    const std::vector<Record> temp = records(c->file("temp.rec")), gc = records(c->file("gc.rec"));
    // Program row 0 is the file's row 1 (-30); program point i is at 120 i.
    for (std::size_t i = 0; i < 4; ++i) {
      const double lon = 120.0 * static_cast<double>(i % 3);
      // Finds the file's index of the program's longitude by value modulo 360. In the first case
      // point 2, at 240, is index 0, because -120 + 360 = 240. Exact comparison works for these
      // whole numbers, and the loop ends because 0, 120 and 240 are in both lists.
      std::size_t fi = 0;
      while (std::fmod(k.lon[fi] + 360.0, 360.0) != lon) ++fi;
      for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(at(temp, 0, j, i), cf.ta(0, 3, 1 - j, fi)) << j << " " << i;
      for (std::size_t j = 0; j < 2; ++j) {
        // Land is decided first, so a point with much land and full ice is still -1. The land
        // threshold is strict and the ice threshold inclusive.
        EXPECT_EQ(at(gc, 0, j, i), cf.land(1 - j, fi) > 0.5 ? -1.0 : cf.ice(0, 1 - j, fi) >= 0.15 ? 1.0 : 0.0);
      }
    }
  }
}

// The fixture's values are rewritten in other units together with their units attribute, and the
// fixture's own functions still give the expected values in the base units.
TEST(Nc2rec, UnitsAreConvertedToKelvinKgPerKgAndPascal) {
  Cf cf;
  NcSpec spec = cf.spec();
  for (double& v : spec.var("ta").values) v -= 273.15;
  spec.var("ta").text["units"] = "degC";
  for (double& v : spec.var("hus").values) v *= 1000.0;
  spec.var("hus").text["units"] = "g/kg";
  for (double& v : spec.var("ps").values) v /= 100.0;
  spec.var("ps").text["units"] = "hPa";
  for (double& v : spec.var("sftlf").values) v *= 100.0;
  spec.var("sftlf").text["units"] = "%";
  const auto c = convert(spec, {"--density", "1"});
  ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
  const std::vector<Record> temp = records(c->file("temp.rec")), shum = records(c->file("shum.rec"));
  const std::vector<Record> lnsp = records(c->file("lnsp.rec")), gc = records(c->file("gc.rec"));
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 3; ++i) {
      // Going to degC and back rounds twice, so these are near comparisons; doubles around 250 are
      // about 3e-14 apart. Record 4 is time 1 at the top level, source index 3.
      EXPECT_NEAR(at(temp, 4, j, i), cf.ta(1, 3, j, i), 1e-12);
      EXPECT_NEAR(at(shum, 4, j, i), cf.hus(1, 3, j, i), 1e-17);
      EXPECT_NEAR(at(lnsp, 1, j, i), std::log(cf.ps(1, j, i) / 100.0), 1e-14);
      // The ground cover is compared exactly although its land fraction went through percent,
      // since only the side of the threshold survives. The ice fraction keeps its unit.
      EXPECT_EQ(at(gc, 1, j, i), cf.land(j, i) > 0.5 ? -1.0 : cf.ice(1, j, i) >= 0.15 ? 1.0 : 0.0);
    }
  expect_program_runs(*c);
}

TEST(Nc2rec, GroundCoverFromTheFractionsThresholdsOrAReadyVariable) {
  // Land fractions and ice fractions at the six points; the ground cover of
  // each point for the options.
  const std::vector<double> land = {0.5, 0.51, 0.0, 0.2, 0.0, 0.9};
  // The points sit on the edges of the thresholds: land 0.5 is not above 0.5 but 0.51 is, ice 0.15
  // counts and 0.149 does not, and the last point has both and stays land. Lowering --land-above
  // to 0.4 turns only the first point to land; lowering --ice-from to 0.1 turns only the 0.149
  // point to ice.
  const std::vector<double> ice = {0.0, 0.0, 0.15, 0.149, 1.0, 1.0};
  struct Case {
    std::vector<std::string> options;
    std::vector<double> gc;  // file point order (row, point)
  };
  const std::vector<Case> cases = {
      {{}, {0, -1, 1, 0, 1, -1}},
      {{"--land-above", "0.4"}, {-1, -1, 1, 0, 1, -1}},
      {{"--ice-from", "0.1"}, {0, -1, 1, 1, 1, -1}},
      {{"--gc-constant", "land"}, {-1, -1, -1, -1, -1, -1}},
      {{"--gc-constant", "water"}, {0, 0, 0, 0, 0, 0}},
      {{"--gc", "mask"}, {1, 0, -1, 0, 1, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.options.empty() ? "defaults" : k.options[0]);
    Cf cf;
    // The functions capture the lists by reference, which is fine because land and ice outlive
    // each Cf. The ice function ignores the time, so the three records of ground cover are alike.
    cf.land = [&](auto j, auto i) { return land[j * 3 + i]; };
    cf.ice = [&](auto, auto j, auto i) { return ice[j * 3 + i]; };
    NcSpec spec = cf.spec();
    // The mask is in the file in all cases but is wanted only with --gc; the other cases show that
    // its mere presence changes nothing.
    spec.vars.push_back({"mask", {"lat", "lon"}, {1, 0, -1, 0, 1, 0}, {{"units", "1"}}});
    const auto c = convert(spec, k.options);
    ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
    const std::vector<Record> gc = records(c->file("gc.rec"));
    ASSERT_EQ(gc.size(), 3u);
    // The last time is read. Point p of the flat lists is row p / 3, point p % 3, so 5 is row 1,
    // point 2.
    for (std::size_t p = 0; p < 6; ++p) EXPECT_EQ(at(gc, 2, p / 3, p % 3), k.gc[p]) << p;
  }
}

TEST(Nc2rec, StepsAreTheTimeSinceTheFirstOverTheTimeStep) {
  struct Case {
    std::vector<double> time;
    std::string units, calendar;
    std::vector<std::string> options;
    std::vector<std::int64_t> steps;
    std::string delt;
  };
  // Without --time-step the step is the 6 hours between the first two times, also the smallest gap
  // here, so 18 hours is step 3. With 1800 s, 6 hours are 12 steps and 18 hours are 36. In the
  // 360_day case, day 29.75 is 18:00 on 30 February, a date that only such a calendar has.
  const std::vector<Case> cases = {
      {{0, 6, 18}, "hours since 2000-01-01", "standard", {}, {0, 1, 3}, "    21600."},
      {{0, 6, 18}, "hours since 2000-01-01", "standard", {"--time-step", "1800"}, {0, 12, 36}, "     1800."},
      // 28 February to 1 March in a calendar without leap days: one day.
      {{58.5, 59.0, 59.5}, "days since 2000-01-01", "noleap", {}, {0, 1, 2}, "    43200."},
      {{29.75, 30.0, 30.5}, "days since 2001-02-01 00:00:00", "360_day", {}, {0, 1, 3}, "    21600."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.units + " " + k.calendar);
    Cf cf;
    cf.time = k.time;
    cf.time_units = k.units;
    cf.calendar = k.calendar;
    const auto c = convert(cf.spec(), k.options);
    ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
    std::vector<std::int64_t> steps;
    // The surface pressure file has one record a time, so its labels give each step number once.
    for (const Record& r : records(c->file("lnsp.rec"))) steps.push_back(r.label[1]);
    EXPECT_EQ(steps, k.steps);
    // The time step stands in columns 31 to 40 of the card, right aligned in ten characters, which
    // is why the expected strings carry leading blanks.
    EXPECT_EQ(read_file(c->file("cards")).substr(30, 10), k.delt);
  }
}

TEST(Nc2rec, FilesOfSuccessivePeriodsWithTheirOwnReferenceDatesMakeOneAxis) {
  // A 365-day calendar: 1851-01-01 is 365 days after 1850-01-01.
  Cf first, second;
  // On the first file's reference date the four times are 364.5, 364.75, 365.0 and 365.25, a
  // quarter of a day apart, which gives steps 0 to 3. Taken as bare numbers the second file's 0.0
  // would lie before the first file's times.
  first.time = {364.5, 364.75};
  first.time_units = second.time_units = "days since 1850-01-01";
  second.time = {0.0, 0.25};
  second.time_units = "days since 1851-01-01";
  first.calendar = second.calendar = "noleap";
  const auto c = convert({{"a.nc", first.spec()}, {"b.nc", second.spec()}}, {});
  ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
  std::vector<std::int64_t> steps;
  for (const Record& r : records(c->file("lnsp.rec"))) steps.push_back(r.label[1]);
  EXPECT_EQ(steps, (std::vector<std::int64_t>{0, 1, 2, 3}));
  expect_program_runs(*c);

  // The same files the other way round: the later period first.
  const auto reversed = convert({{"b.nc", second.spec()}, {"a.nc", first.spec()}}, {});
  // The files are read in the order of the command line and not sorted by time, so the wrong order
  // is an error.
  EXPECT_EQ(reversed->run.exit_code, 1);
  EXPECT_NE(reversed->run.err.find("a.nc: \"ta\": the time axis is out of order: time index 0 is not later than "
                                   "the time before it (the last of b.nc)"),
            std::string::npos)
      << reversed->run.err;
  EXPECT_FALSE(file_exists(reversed->folder()));
}

TEST(Nc2rec, VariablesMayComeFromDifferentFiles) {
  Cf cf;
  NcSpec temperature = cf.spec(), rest = cf.spec();
  // The land fraction is dropped from both of these files so that it can come only from the third.
  // What remains is temperature in one, and humidity, surface pressure and sea ice in the other.
  for (const char* v : {"hus", "ps", "sftlf", "siconc"}) temperature.drop(v);
  for (const char* v : {"ta", "sftlf"}) rest.drop(v);
  // The land fraction without a time axis, in a file of its own.
  NcSpec land = cf.spec();
  for (const char* v : {"ta", "hus", "ps", "siconc", "time"}) land.drop(v);
  // Removes the time dimension, which is expected to be the first in the fixture's list; its
  // variable was dropped just above.
  land.dims.erase(land.dims.begin());
  const auto split = convert({{"t.nc", temperature}, {"q.nc", rest}, {"land.nc", land}}, {"--density", "1"});
  ASSERT_EQ(split->run.exit_code, 0) << split->run.err;
  const auto whole = convert(cf.spec(), {"--density", "1"});
  ASSERT_EQ(whole->run.exit_code, 0) << whole->run.err;
  for (const char* f : kWritten) EXPECT_EQ(read_file(split->file(f)), read_file(whole->file(f))) << f;
}

// ---- Refusals ------------------------------------------------------------------------

TEST(Nc2rec, BadInputIsRefusedWithItsReasonAndNothingWritten) {
  // Each case makes one change to a valid file or adds one option. The message is matched as a
  // part of standard error, right after the tool's name.
  struct Case {
    const char* what;
    std::function<void(NcSpec&)> edit;
    std::vector<std::string> options;
    std::string message;
  };
  // The places named in the messages follow from the flat index. The NaN is at (1 x 4 + 2) x 6 + 1
  // x 3 + 2 = 41: time 1, level 2, row 1 (latitude 30), point 2 (longitude 240).
  const std::vector<Case> cases = {
      {"no humidity",
       [](NcSpec& s) { s.drop("hus"); },
       {},
       "no specific humidity: no variable with the record name \"SHUM\", the standard name specific_humidity, the "
       "name hus in the input files (name one with --shum VAR)"},
      {"an option naming nothing", [](NcSpec&) {}, {"--temp", "air"}, "no input file has the variable air (--temp)"},
      {"no land fraction",
       [](NcSpec& s) { s.drop("sftlf"); },
       {},
       "no ground cover: no variable with the standard "
       "name land_area_fraction"},
      {"a grid that differs",
       [](NcSpec& s) {
         // The second latitude axis has as many rows as the first, so the sizes agree and only the
         // coordinate values, 40 instead of 30 degrees, tell the grids apart.
         s.dims.push_back({"lat2", 2});
         s.vars.push_back(
             {"lat2", {"lat2"}, {-40.0, 40.0}, {{"standard_name", "latitude"}, {"units", "degrees_north"}}});
         s.var("sftlf").dims = {"lat2", "lon"};
       },
       {},
       "in.nc: \"sftlf\" is on a grid of 3 x 2 points that differs from the grid of the temperature"},
      {"NaN in temperature",
       [](NcSpec& s) { s.var("ta").values[(1 * 4 + 2) * 6 + 1 * 3 + 2] = std::nan(""); },
       {},
       "in.nc: \"ta\" holds NaN at step 1 (time index 1), level index 2 of \"lev\", latitude 30, longitude 240"},
      {"a fill value in humidity",
       [](NcSpec& s) { s.var("hus").values[(2 * 4 + 0) * 6 + 0] = 1.0e20; },
       {},
       "in.nc: \"hus\" holds a fill value at step 2 (time index 2), level index 0 of \"lev\", latitude -30, "
       "longitude 0"},
      {"a fill value in surface pressure",
       [](NcSpec& s) {
         // A fill value of the variable's own, to show that the attribute is honoured and not just
         // 1e20. Index 2 x 6 + 4 = 16 has no level part: time 2, row 1, point 1.
         s.var("ps").numbers["_FillValue"] = -1.0;
         s.var("ps").values[2 * 6 + 4] = -1.0;
       },
       {},
       "in.nc: \"ps\" (surface pressure) holds a fill value at step 2 (time index 2), latitude 30, longitude 120"},
      {"a unit of temperature that is not one",
       [](NcSpec& s) { s.var("ta").text["units"] = "m"; },
       {},
       "in.nc: \"ta\" (air temperature) has the unit \"m\", which cannot be converted to K"},
      {"a time axis out of order",
       [](NcSpec& s) {
         s.var("time").values = {0.0, 12.0, 6.0};
       },
       {},
       "in.nc: \"ta\": the time axis is out of order: time index 2 is not later than the time before it"},
      {"times not whole time steps apart",
       [](NcSpec& s) {
         // 15 hours are 54000 s, which is 2.5 steps of 21600 s.
         s.var("time").values = {0.0, 6.0, 15.0};
       },
       {},
       "in.nc: \"ta\": time index 2 is 54000 s after the first time, not a whole number of time steps of 21600 s"},
      {"a grid too wide",
       [](NcSpec& s) {
         // The fixture starts with three longitudes; 194 are appended and the three erased,
         // leaving one more than the 193 that fit with the repeated point. The field limit in the
         // message is 193 x 96 = 18528.
         Cf wide;
         for (int i = 0; i < 194; ++i) wide.lon.push_back(360.0 * i / 194.0);
         wide.lon.erase(wide.lon.begin(), wide.lon.begin() + 3);
         s = wide.spec();
       },
       {},
       "in.nc: \"ta\": the grid of 194 longitudes x 2 latitudes cannot be held by the program: a row holds at most "
       "194 points with the repeated first longitude (193 longitudes), a field at most 18528 points with it; regrid "
       "first, for example to a Gaussian grid of at most 192 longitudes (96 latitudes): cdo remapbil,F48 IN.nc "
       "OUT.nc"},
      {"a ground cover that is none",
       [](NcSpec& s) {
         s.vars.push_back({"mask", {"lat", "lon"}, {2, 0, 0, 0, 0, 0}});
       },
       {"--gc", "mask"},
       "in.nc: \"mask\" holds 2 at step 0, latitude -30, longitude 0: a ground cover is -1 (land), "
       "0 (water) or 1 (ice)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Cf cf;
    NcSpec spec = cf.spec();
    k.edit(spec);
    // A folder of nc2rec's that holds an earlier temp.rec and a file of the
    // user's: they stay as they are.
    TempDir dir;
    write_nc(dir.file("in.nc"), spec);
    ASSERT_EQ(::mkdir(dir.file("hist").c_str(), 0777), 0);
    write_file(dir.file("hist/.nephrun-nc2rec"), "made by nc2rec\ntemp.rec\n");
    write_file(dir.file("hist/temp.rec"), "the user's");
    write_file(dir.file("hist/notes.txt"), "keep");
    // The folder's name is entry 2, which is exchanged for a new one further down.
    std::vector<std::string> args = {"in.nc", "-o", "hist"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    const RunResult r = run_tool("nc2rec", args, dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("nc2rec: " + k.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("hist/temp.rec")), "the user's");
    EXPECT_EQ(read_file(dir.file("hist/notes.txt")), "keep");
    // Counts what is in the folder apart from names that begin with the tool's own prefix, such as
    // the marker file; the two left must be temp.rec and notes.txt.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("hist")))
      entries += e.path().filename().string().rfind(".nephrun-nc2rec", 0) == 0 ? 0 : 1;
    EXPECT_EQ(entries, 2u);

    // Into a folder that does not exist: none is left.
    args[2] = "new";
    EXPECT_EQ(run_tool("nc2rec", args, dir.path()).exit_code, 1);
    EXPECT_FALSE(file_exists(dir.file("new")));
  }
}

// A mistake in the command line ends with 2 and the usage text, refused input with 1. No in.nc is
// ever made in this folder, so the options must be judged before the input is opened.
TEST(Nc2rec, ABadCommandLineIsAUsageError) {
  TempDir dir;
  const std::vector<std::vector<std::string>> lines = {{"in.nc"},
                                                       {"-o", "hist"},
                                                       {"in.nc", "-o", "hist", "--density", "5"},
                                                       {"in.nc", "-o", "hist", "--coord", "ETA2"},
                                                       {"in.nc", "-o", "hist", "--levels", "100,,200"},
                                                       {"in.nc", "-o", "hist", "--gc", "m", "--gc-constant", "land"},
                                                       {"in.nc", "-o", "hist", "--frobnicate"}};
  for (const std::vector<std::string>& args : lines) {
    const RunResult r = run_tool("nc2rec", args, dir.path());
    EXPECT_EQ(r.exit_code, 2) << args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find("usage: nc2rec FILE.nc... -o FOLDER"), std::string::npos);
    EXPECT_FALSE(file_exists(dir.file("hist")));
  }
}

TEST(Nc2rec, AnInterruptedConversionLeavesNothing) {
  Cf cf;
  cf.time.clear();
  // Many times make the run long enough to be caught while it is still writing.
  for (int t = 0; t < 4000; ++t) cf.time.push_back(6.0 * t);
  TempDir dir;
  write_nc(dir.file("in.nc"), cf.spec());
  bool killed = false;
  RunOptions options;
  options.argv0 = "nc2rec";
  options.while_running = [&](int pid) {
    // The signal is sent once, and not before the output folder exists.
    if (killed || !file_exists(dir.file("hist"))) return;
    // A file with bytes in the temporary folder: the run is on its way.
    std::error_code ec;
    // The run changes these folders while they are being walked, so the calls given ec report a
    // vanished entry through it instead of throwing.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("hist"), ec)) {
      if (e.path().parent_path().filename().string().rfind(".nephrun-nc2rec.tmp-", 0) == 0 &&
          e.is_regular_file(ec) && e.file_size(ec) > 0 && !ec) {
        ::kill(pid, SIGTERM);
        killed = true;
        return;
      }
    }
  };
  const RunResult r = run_program(program_path("nc2rec"), {"in.nc", "-o", "hist"}, dir.path(), options);
  // If the run had finished before the signal, the checks below would say nothing about an
  // interruption.
  ASSERT_TRUE(killed) << r.err;
  // The tool must remove its files and still end by the signal, not by an ordinary exit code, so
  // that its caller can see it was interrupted.
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(file_exists(dir.file("hist")));
}

TEST(Nc2rec, AWriteThatFailsLeavesNothing) {
  Cf cf;
  cf.time.clear();
  for (int t = 0; t < 400; ++t) cf.time.push_back(6.0 * t);
  TempDir dir;
  write_nc(dir.file("in.nc"), cf.spec());
  RunOptions options;
  options.argv0 = "nc2rec";
  // 400 times by 4 levels are 1600 temperature records, for which 40000 bytes would leave 25 bytes
  // each; the limit is therefore met in the middle of writing.
  options.file_size_limit = 40000;
  const RunResult r = run_program(program_path("nc2rec"), {"in.nc", "-o", "hist"}, dir.path(), options);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("nc2rec: hist: writing the history failed (a full disk or a file size limit); nothing is "
                       "left of it"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(file_exists(dir.file("hist")));
}

// The steps counted on a terminal only (the runs above, without one, print
// nothing of the kind).
TEST(Nc2rec, ProgressOnATerminal) {
  Cf cf;
  TempDir dir;
  write_nc(dir.file("in.nc"), cf.spec());
  RunOptions terminal;
  terminal.stderr_on_terminal = true;
  const RunResult r = run_program(program_path("nc2rec"), {"in.nc", "-o", "hist"}, dir.path(), terminal);
  ASSERT_TRUE(r.exited_normally()) << r.err;
  const std::string& screen = r.err;
  // Each count starts with a carriage return and has no newline after it, so on the screen it
  // overwrites the one before.
  EXPECT_NE(screen.find("\rnc2rec: step 1 of 3\rnc2rec: step 2 of 3\rnc2rec: step 3 of 3"), std::string::npos)
      << screen;
  EXPECT_TRUE(file_exists(dir.file("hist/temp.rec")));
}

TEST(Nc2rec, NegativeHumidityIsKeptAsItIs) {
  Cf cf;
  NcSpec spec = cf.spec();
  spec.var("hus").values[(0 * 4 + 3) * 6 + 1] = -1.0e-5;  // time 0, top level, row 0, point 1
  const auto c = convert(spec, {"--density", "1"});
  ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
  // Source level index 3 is the top and so comes out as record 0. The exact comparison shows the
  // value is neither set to zero nor refused.
  EXPECT_EQ(at(records(c->file("shum.rec")), 0, 0, 1), -1.0e-5);
  expect_program_runs(*c);
}

}  // namespace
}  // namespace nephrun::testing

namespace nephrun::testing {
namespace {

// ---- Round trip ------------------------------------------------------------------------

// A history exported by rec2nc with its cards and read back at density 1:
// the same six files byte for byte, and the program's outputs the same.
TEST(Nc2rec, HistoryExportedByRec2ncComesBackAsItWas) {
  struct Case {
    std::string coord;
    double plid;
    std::vector<std::string> options;
  };
  // The coordinate and lid are given twice, once for writing the history and once as options for
  // nc2rec, and the pairs must agree.
  for (const Case& k : {Case{" SIG", 0.0, {}}, Case{" ETA", 500.0, {"--coord", "ETA", "--lid", "500"}}}) {
    SCOPED_TRACE(k.coord);
    TempDir dir;
    sample::HistoryOptions o;
    o.ilg = 9;
    o.ilat = 4;
    o.levels = 6;
    o.coord = k.coord;
    o.plid = k.plid;
    o.density = 1;
    o.steps = 3;
    o.next_section = false;
    const std::string original = dir.file("original");
    ASSERT_EQ(::mkdir(original.c_str(), 0777), 0);
    sample::write_history(original, o);
    // This runs inside the history's folder, so ../hist.nc lands beside it, where the next command
    // looks for it.
    const RunResult exported = run_tool("rec2nc",
                                        {"temp.rec", "shum.rec", "lnsp.rec", "pblt.rec", "tcv.rec", "gc.rec", "-o",
                                         "../hist.nc", "--cards", "Input_Cards"},
                                        original);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;

    // Step numbers are part of the record labels, so the time step given here decides whether the
    // files can agree byte for byte.
    std::vector<std::string> args = {"hist.nc", "-o", "back", "--density", "1", "--time-step", "1200"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    const RunResult back = run_tool("nc2rec", args, dir.path());
    ASSERT_EQ(back.exit_code, 0) << back.err;
    for (const char* f : sample::kInputFiles) {
      // Two empty files would compare equal; the size check keeps the comparison from passing on
      // nothing.
      ASSERT_GT(read_file(original + "/" + f).size(), 1000u) << f;
      EXPECT_EQ(read_file(dir.file("back/") + f), read_file(original + "/" + f)) << f;
    }

    // The program runs in each folder with that folder's own cards file, so the cards nc2rec wrote
    // are tested as well. Both runs must succeed before their outputs are compared.
    for (const auto& [run, cards] : {std::pair{original, "_"}, std::pair{dir.file("back"), "cards"}}) {
      const RunResult r = run_program(program_path("nephrun"), sample::command_arguments("", "", cards), run);
      ASSERT_EQ(r.exit_code, 0) << run << "\n" << r.out;
    }
    for (const char* f : sample::kOutputFiles) {
      EXPECT_EQ(read_file(dir.file("back/") + f), read_file(original + "/" + f)) << f;
    }
  }
}

}  // namespace
}  // namespace nephrun::testing
