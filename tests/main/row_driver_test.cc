// The rows of a step on the row driver's pool of workers: the extremes each
// row leaves of every field the step writes, and the inputs the rows read
// wherever the step hands them over.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "history/units.h"
#include "main/fpe.h"
#include "main/row_driver.h"
#include "main/rows.h"
#include "physics/constants.h"
#include "support/exact.h"

namespace nephrun::testing {
namespace {

constexpr real kPlid = 500.0;  // Pa

// The whole-field arrays of the program, once for the suite (they are large).
class RowDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fields_ = std::make_unique<FieldArrays>(); }
  static void TearDownTestSuite() { fields_.reset(); }
  void SetUp() override { spwcon7(); }

  static std::unique_ptr<FieldArrays> fields_;
};

std::unique_ptr<FieldArrays> RowDriverTest::fields_;

// A grid of several rows whose surface pressure, temperature and humidity
// change from row to row, so that every output's extremes move between rows.
RunSettings several_rows(FieldArrays& f, integer ilg, integer ilat, integer nlev) {
  RunSettings s;
  s.nlev = nlev;
  for (integer l = 0; l < nlev; ++l) {
    const real top = 0.02 + 0.98 * static_cast<real>(l) / static_cast<real>(nlev);
    const real base = 0.02 + 0.98 * static_cast<real>(l + 1) / static_cast<real>(nlev);
    s.lev[l] = l + 1;
    s.ach[l] = 0.0, s.bch[l] = std::sqrt(top * base);
    s.ah[l] = 0.0, s.bh[l] = base;
  }
  s.plid = kPlid;
  s.nblks = 2;
  s.levtop[0] = 1, s.levbase[0] = nlev / 2, s.levtop[1] = nlev / 2, s.levbase[1] = nlev + 1;
  s.ilg = ilg, s.ilat = ilat, s.nwds = ilg * ilat, s.il1 = 1, s.il2 = ilg - 1;
  for (integer r = 1; r <= ilat; ++r) {
    for (integer i = 1; i <= ilg; ++i) {
      const integer ij = (r - 1) * ilg + i;
      const real x = static_cast<real>(i % (ilg - 1)) / static_cast<real>(ilg - 1);
      const real ps = 100000.0 - 3000.0 * static_cast<real>(r) - 20000.0 * x * (1.0 - x);
      f.p[ij - 1] = ps;
      f.gcover[ij - 1] = (i + r) % 3 == 0 ? 1.0 : (i % 5 == 0 ? -1.0 : 0.0);
      for (integer l = 1; l <= nlev; ++l) {
        const real sigma = s.bch[l - 1];
        const real t = (300.0 - 8.0 * static_cast<real>(r) - 20.0 * x) * std::pow(sigma, 0.19);
        const real tc = t - 273.16;
        const real qs = 0.622 * 6.112 * std::exp(17.67 * tc / (tc + 243.5)) / (sigma * ps * 0.01);
        f.tf[fidx(ij, l)] = t;
        f.shum[fidx(ij, l)] = qs * static_cast<real>((i * 7 + l * 3 + r * 11) % 23) * 0.05;
      }
    }
  }
  return s;
}

TEST_F(RowDriverTest, RowExtremesCombineToEachFieldsOwn) {
  // Rows enough for the workers to take them out of order (row_stride).
  constexpr integer ilg = 17, ilat = 24, nlev = 8;
  ASSERT_NE(row_stride(ilat, 3), 1);
  FieldArrays& f = *fields_;
  const RunSettings s = several_rows(f, ilg, ilat, nlev);
  // The program's floating-point settings, its trap handler installed
  // before the pool's threads start, as the program does.
  ProgramFloatingPoint fp;
  enable_fp_traps();
  RowDriver rows(s, 3);
  ASSERT_EQ(rows.run(s, inputs_in(f), f, {.msg = 0, .nrows = ilat, .step = 1}).code, 0);
  ASSERT_EQ(rows.gathered_rows(), ilat);
  const auto check = [&](integer output, integer l, const real* values) {
    const FieldExtremes* parts = rows.row_extremes(output_field_index(s, output, l));
    FieldExtremes combined;
    for (integer r = 0; r < ilat; ++r) combined = combine_extremes(combined, parts[r]);
    FieldExtremes searched;
    for (integer k = 0; k < s.nwds; ++k) {
      searched.lo = min_of(searched.lo, values[k]);
      searched.hi = max_of(searched.hi, values[k]);
    }
    // The extremes of some row lie beyond the first row's.
    const bool moved = parts[0].lo != searched.lo || parts[0].hi != searched.hi;
    const std::string what = "unit " + std::to_string(output) + " index " + std::to_string(l);
    EXPECT_TRUE(combined.ordered) << what;
    expect_same_bits(combined.lo, searched.lo, what + " minimum");
    expect_same_bits(combined.hi, searched.hi, what + " maximum");
    return moved;
  };
  int moved = 0;
  for (const unit::OutputField& o : unit::kStepOutputs) moved += check(o.unit, 1, output_values(f, o.unit));
  for (integer l = 1; l <= nlev; ++l)
    for (const unit::OutputField& o : unit::kLevelOutputs)
      moved += check(o.unit, l, &output_values(f, o.unit)[fidx(1, l)]);
  for (integer n = 1; n <= s.nblks; ++n)
    for (const unit::OutputField& o : unit::kBlockOutputs)
      moved += check(o.unit, n, &output_values(f, o.unit)[fidx(1, n)]);
  // A good share of the fields move their extremes between rows (capped
  // cloud amounts and cloudless levels keep some of them still).
  EXPECT_GT(moved, output_field_count(s) / 4);
}

TEST_F(RowDriverTest, RowsReadTheirInputsWhereverTheyAre) {
  // From the inputs in the whole-field arrays, then from a copy of them
  // elsewhere (the records as the reads leave them), over stale fields.
  constexpr integer ilg = 17, ilat = 6, nlev = 8;
  FieldArrays& f = *fields_;
  const RunSettings s = several_rows(f, ilg, ilat, nlev);
  struct Inputs {
    std::vector<real> p, gcover, tf, shum;
  } copy{{f.p, f.p + maxx}, {f.gcover, f.gcover + maxx}, {f.tf, f.tf + maxx * nlev}, {f.shum, f.shum + maxx * nlev}};
  ProgramFloatingPoint fp;
  enable_fp_traps();
  RowDriver rows(s, 2);
  ASSERT_EQ(rows.run(s, inputs_in(f), f, {.msg = 0, .nrows = ilat, .step = 1}).code, 0);
  const auto outputs = [&] {
    std::vector<real> all;
    for (integer output : unit::kOutputs) {
      const real* values = output_values(f, output);
      const bool block = output == unit::kBlockCloudCover || output == unit::kBlockOpticalThickness ||
                         output == unit::kBlockEmissivity;
      const bool step = output == unit::kTotalCloudCover || output == unit::kColumnLiquidWater;
      const integer levels = step ? 1 : block ? s.nblks : nlev;
      for (integer l = 1; l <= levels; ++l) all.insert(all.end(), &values[fidx(1, l)], &values[fidx(1, l)] + s.nwds);
    }
    return all;
  };
  const std::vector<real> from_fields = outputs();
  const RowInputs elsewhere{
      .p = copy.p.data(), .gcover = copy.gcover.data(), .tf = copy.tf.data(), .shum = copy.shum.data()};
  for (integer k = 0; k < s.nwds; ++k) {
    f.wf[k] = 1.0E30;  // the column liquid water starts from zero all the same
    f.p[k] = 60000.0;
    f.gcover[k] = 1.0;
  }
  ASSERT_EQ(rows.run(s, elsewhere, f, {.msg = 0, .nrows = ilat, .step = 1}).code, 0);
  expect_same_bits(outputs(), from_fields, "outputs from inputs elsewhere");
}

// The order of the rows is a permutation, in which no two rows taken within
// 2 x threads tasks of each other are neighbours, or the rows in order.
TEST(RowOrder, KeepsNeighbouringRowsApartOnSeveralThreads) {
  EXPECT_EQ(row_stride(96, 1), 1);
  EXPECT_EQ(row_stride(96, 15), 7);
  for (const integer nrows : {1, 2, 6, 64, 95, 96, 97}) {
    for (const int threads : {1, 2, 4, 8, 15, 16}) {
      const integer stride = row_stride(nrows, threads);
      std::vector<integer> task_of(static_cast<std::size_t>(nrows), -1);
      for (integer t = 0; t < nrows; ++t) {
        integer& seen = task_of[static_cast<std::size_t>((t * stride) % nrows)];
        ASSERT_EQ(seen, -1) << nrows << " rows, " << threads << " threads: a row taken twice";
        seen = t;
      }
      if (stride == 1) continue;
      for (integer r = 0; r + 1 < nrows; ++r) {
        const integer apart = task_of[static_cast<std::size_t>(r)] - task_of[static_cast<std::size_t>(r + 1)];
        EXPECT_GE(apart < 0 ? -apart : apart, 2 * threads) << nrows << " rows, " << threads << " threads, row " << r;
      }
    }
  }
  // Rows enough for the stride to keep them apart on the largest grid.
  EXPECT_NE(row_stride(96, 16), 1);
}

}  // namespace
}  // namespace nephrun::testing
