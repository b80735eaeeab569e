// The diagnosis of a dataset described in memory: blocks of times computed
// on many threads at once give the values of the times one after another,
// whatever the split, and a trap is the error of its time and row.
#include "diagnose/diagnose.h"

#include <gtest/gtest.h>

#include <fenv.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/recfile.h"

namespace nephrun::diagnose {
namespace {

// Builds one small synthetic dataset and passes it to the diagnosis by two routes: a description
// with coordinates and attributes when the Diagnosis is made, and slices of the time-varying
// fields on each run. Each test takes the missing-level count from time 0 and hands that same
// count to its runs, which write into caller-owned arrays. The tests then compare a whole run with
// single-time runs made concurrently, packed with unpacked values, and a deliberately broken
// temperature with the error it raises.
constexpr std::size_t kTimes = 6, kLevels = 5, kLat = 6, kLon = 12;

// A small sigma-level dataset: temperature, humidity and surface pressure
// over time, a land fraction without.
struct Dataset {
  // Flat arrays with longitude varying fastest, then latitude, then level where there is one, and
  // time slowest. block() relies on this order to cut out consecutive times as one contiguous
  // piece.
  std::vector<double> ta, hus, ps, sftlf;
  Dataset() {
    // The remainder makes the pressure at a point differ at each of the six times: at j = i = 0 it
    // runs 97000, 99800, 98200, 101000, 99400, 97800 Pa. Reading another time's field would
    // therefore change the inputs.
    for (std::size_t t = 0; t < kTimes; ++t)
      for (std::size_t j = 0; j < kLat; ++j)
        for (std::size_t i = 0; i < kLon; ++i) ps.push_back(97000.0 + 400.0 * ((t * 7 + j * 5 + i * 3) % 11));
    for (std::size_t t = 0; t < kTimes; ++t)
      for (std::size_t k = 0; k < kLevels; ++k)
        for (std::size_t j = 0; j < kLat; ++j)
          for (std::size_t i = 0; i < kLon; ++i) {
            const double sigma = sigma_of(k);
            ta.push_back(190.0 + 100.0 * std::pow(sigma, 0.3) + static_cast<double>((t + i + 2 * j) % 5));
            hus.push_back(0.015 * sigma * sigma * sigma * (0.3 + 0.15 * static_cast<double>((t + 3 * i + j) % 6)));
          }
    for (std::size_t j = 0; j < kLat; ++j)
      for (std::size_t i = 0; i < kLon; ++i) sftlf.push_back((i + j) % 4 == 0 ? 100.0 : 0.0);
  }
  // Sigma grows with the index, from 0.1 at k = 0 to 0.98 at k = 4, so the last level is the one
  // nearest the ground.
  static double sigma_of(std::size_t k) { return 0.1 + 0.22 * static_cast<double>(k); }

  // Only the coordinates and sftlf carry values here. The variables ta, hus and ps are declared
  // with empty data, since their numbers reach the diagnosis through block().
  std::unique_ptr<nc2rec::InputDataset> described() const {
    using nc2rec::MemoryNumbers;
    std::vector<double> times, lev, lat, lon;
    for (std::size_t t = 0; t < kTimes; ++t) times.push_back(6.0 * static_cast<double>(t));
    for (std::size_t k = 0; k < kLevels; ++k) lev.push_back(sigma_of(k));
    for (std::size_t j = 0; j < kLat; ++j) lat.push_back(-75.0 + 30.0 * static_cast<double>(j));
    for (std::size_t i = 0; i < kLon; ++i) lon.push_back(30.0 * static_cast<double>(i));
    std::vector<nc2rec::MemoryVariable> v;
    v.push_back({"time", {"time"}, {{"units", "hours since 2001-03-01"}, {"standard_name", "time"}}, times});
    v.push_back({"lev", {"lev"},
                 {{"standard_name", "atmosphere_sigma_coordinate"}, {"formula_terms", "sigma: lev ps: ps"},
                  {"axis", "Z"}},
                 lev});
    v.push_back({"lat", {"lat"}, {{"units", "degrees_north"}}, lat});
    v.push_back({"lon", {"lon"}, {{"units", "degrees_east"}}, lon});
    const std::vector<std::string> levels{"time", "lev", "lat", "lon"};
    v.push_back({"ta", levels, {{"standard_name", "air_temperature"}, {"units", "K"}}, {}});
    v.push_back({"hus", levels, {{"standard_name", "specific_humidity"}, {"units", "1"}}, {}});
    v.push_back({"ps", {"time", "lat", "lon"}, {{"standard_name", "surface_air_pressure"}, {"units", "Pa"}}, {}});
    v.push_back({"sftlf", {"lat", "lon"}, {{"standard_name", "land_area_fraction"}, {"units", "%"}}, sftlf});
    return std::make_unique<nc2rec::MemoryDataset>(
        "memory", std::vector<nc2rec::MemoryDimension>{{"time", kTimes, true}, {"lev", kLevels, false},
                                                        {"lat", kLat, false}, {"lon", kLon, false}},
        std::move(v));
  }

  // The inputs of times t0 ... t1 - 1.
  BlockInputs block(std::size_t t0, std::size_t t1) const {
    // One time of a level field is 5 * 6 * 12 = 360 values and one of a surface field 72. So
    // block(2, 4) starts ta at offset 720 with 720 values, and ps at 144 with 144. The land
    // fraction has no time and is passed whole for any range. The entries are built from pointers
    // into this object's vectors, so it must outlive the runs that use them.
    const std::size_t level_field = kLevels * kLat * kLon, surface = kLat * kLon;
    return {{"ta", {ta.data() + t0 * level_field, (t1 - t0) * level_field}},
            {"hus", {hus.data() + t0 * level_field, (t1 - t0) * level_field}},
            {"ps", {ps.data() + t0 * surface, (t1 - t0) * surface}},
            {"sftlf", {sftlf.data(), surface}}};
  }
};

// Every variable's values of times t0 ... t1 - 1, one array each.
struct Outputs {
  std::vector<std::vector<double>> values;
  // Pointers into the buffers of `values`, in the layout's variable order. They stay valid while
  // `values` grows, because moving an inner vector keeps its buffer. A copied Outputs, however,
  // would still point into the original's arrays.
  std::vector<double*> to;
  Outputs(const Diagnosis& d, std::size_t times) {
    for (const tools::DataVariable& v : d.layout().variables) {
      values.emplace_back(times * v.levels * d.layout().lat * d.layout().lon, -1.0);
      to.push_back(values.back().data());
    }
  }
};

std::unique_ptr<Diagnosis> made(const Dataset& data) {
  tools::start_tool();
  return std::make_unique<Diagnosis>(data.described(), nc2rec::ConversionOptions{}, CardChoices{}, "");
}

// Each time is computed by two threads at once, so 12 runs share one Diagnosis, both with packing
// and without.
TEST(Diagnosis, BlocksOnThreadsAtOnceGiveTheValuesOfOneAfterAnother) {
  const Dataset data;
  const std::unique_ptr<Diagnosis> d = made(data);
  ASSERT_EQ(d->times(), kTimes);
  ASSERT_EQ(d->layout().variables.size(), 14u);  // twelve outputs, LNSP and ps
  // Counted once from time 0 and given to every run, so the whole run and the single-time runs
  // work with the same number.
  const integer msg = d->missing_levels(data.block(0, 1));
  for (bool packed : {true, false}) {
    Outputs whole(*d, kTimes);
    d->run(data.block(0, kTimes), 0, kTimes, msg, packed, whole.to);
    // Each time a block of its own, on its own thread, all at once, twice.
    std::vector<std::unique_ptr<Outputs>> parts;
    // One separate output per thread, so no two runs write to the same array.
    for (std::size_t t = 0; t < 2 * kTimes; ++t) parts.push_back(std::make_unique<Outputs>(*d, 1));
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < 2 * kTimes; ++k) {
      // The index k is captured by value because the loop changes it while threads are running.
      // The rest is captured by reference and stays alive until the joins below.
      threads.emplace_back([&, k] {
        const std::size_t t = k % kTimes;
        d->run(data.block(t, t + 1), t, t + 1, msg, packed, parts[k]->to);
      });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t v = 0; v < whole.values.size(); ++v) {
      // Time is the outermost dimension of the outputs, so thread k's values are compared with the
      // slice at (k % 6) * per_time. Thread 8, for example, computed time 2 and is held against
      // the third slice.
      const std::size_t per_time = whole.values[v].size() / kTimes;
      for (std::size_t k = 0; k < 2 * kTimes; ++k) {
        const double* expected = whole.values[v].data() + (k % kTimes) * per_time;
        // Compared byte by byte: even a difference in the last bit, or between 0.0 and -0.0,
        // fails.
        EXPECT_EQ(std::memcmp(parts[k]->values[v].data(), expected, per_time * sizeof(double)), 0)
            << d->layout().variables[v].name << " time " << k % kTimes << (packed ? " packed" : "");
      }
    }
  }
}

TEST(Diagnosis, PackedValuesAreThoseOfTheOutputDensityAndTheCallersModesStay) {
  const Dataset data;
  const std::unique_ptr<Diagnosis> d = made(data);
  const integer msg = d->missing_levels(data.block(0, 1));
  Outputs packed(*d, 2), raw(*d, 2);
  fenv_t before, after;
  // The saved environment includes the exception status flags as well as the control modes, so a
  // floating-point operation added between the two fegetenv calls could itself make the comparison
  // fail.
  fegetenv(&before);
  d->run(data.block(2, 4), 2, 4, msg, true, packed.to);
  d->run(data.block(2, 4), 2, 4, msg, false, raw.to);
  fegetenv(&after);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  // Packing changes values, but by less than a step of 16 bits.
  bool changed = false;
  // The tolerance is relative for large values and absolute near zero: 1e-4 at b = 0, about 0.028
  // at b = 280. Closeness alone would also hold if the packed flag had no effect, hence the
  // separate check that at least one value changed.
  for (std::size_t v = 0; v < packed.values.size(); ++v) {
    for (std::size_t n = 0; n < packed.values[v].size(); ++n) {
      const double a = packed.values[v][n], b = raw.values[v][n];
      changed = changed || a != b;
      EXPECT_NEAR(a, b, 1e-4 * (1.0 + std::fabs(b))) << d->layout().variables[v].name;
    }
  }
  EXPECT_TRUE(changed);
}

TEST(Diagnosis, ATrapIsTheErrorOfItsTimeAndRowAndTheProgramsLine) {
  // Not const, as one value is overwritten below. Its index is ((3 * 5 + 4) * 6 + 3) * 12 + 5 =
  // 1409.
  Dataset data;
  // A temperature of 1e-300 K at time 3, the lowest level, row 4 (lat index
  // 3, rows south to north), longitude 5.
  data.ta[((3 * kLevels + kLevels - 1) * kLat + 3) * kLon + 5] = 1e-300;
  const std::unique_ptr<Diagnosis> d = made(data);
  const integer msg = d->missing_levels(data.block(0, 1));
  Outputs out(*d, kTimes);
  try {
    d->run(data.block(0, kTimes), 0, kTimes, msg, true, out.to);
    FAIL() << "no error";
  } catch (const DiagnoseError& e) {
    // The error's time counts from 0 while its row counts from 1. The printed line counts both
    // from 1, so time 3 appears there as STEP 4.
    EXPECT_EQ(e.time, 3u);
    EXPECT_EQ(e.row, 4);
    EXPECT_NE(e.code, 0);
    EXPECT_EQ(e.line.rfind("0*** ERROR *** FLOATING-POINT EXCEPTION: ", 0), 0u) << e.line;
    EXPECT_NE(e.line.find("IN STEP 4, ROW 4"), std::string::npos) << e.line;
  }
  // The times before it compute.
  Outputs before(*d, 3);
  // Uses the same Diagnosis that has just thrown, so it must remain usable after an error. An
  // exception here would fail the test without any explicit expectation.
  d->run(data.block(0, 3), 0, 3, msg, true, before.to);
}

}  // namespace
}  // namespace nephrun::diagnose
