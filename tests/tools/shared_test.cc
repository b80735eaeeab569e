// The tools' shared pieces: Gaussian latitudes, number texts, typed names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "jobctl/namewords.h"
#include "common/grid.h"
#include "common/recfile.h"

namespace nephrun::testing {
namespace {

using namespace nephrun::tools;

double degrees(double x) { return std::asin(x) * 180.0 / M_PI; }

// The roots of P2, P3 and P4 in closed form.
TEST(GaussianLatitudes, AreTheLegendreRootsSouthToNorth) {
  const double r2 = 1.0 / std::sqrt(3.0);
  const double r3 = std::sqrt(3.0 / 5.0);
  const double r4a = std::sqrt(3.0 / 7.0 - 2.0 / 7.0 * std::sqrt(6.0 / 5.0));
  const double r4b = std::sqrt(3.0 / 7.0 + 2.0 / 7.0 * std::sqrt(6.0 / 5.0));
  const std::vector<std::vector<double>> expected = {
      {0.0},
      {-degrees(r2), degrees(r2)},
      {-degrees(r3), 0.0, degrees(r3)},
      {-degrees(r4b), -degrees(r4a), degrees(r4a), degrees(r4b)},
  };
  for (std::size_t n = 1; n <= expected.size(); ++n) {
    const std::vector<double> lat = gaussian_latitudes(static_cast<integer>(n));
    ASSERT_EQ(lat.size(), n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(lat[k], expected[n - 1][k], 1e-12) << n << " " << k;
  }
  // The 64 rows of the sample grid: ascending, exactly antisymmetric, the
  // northernmost at 87.8638 degrees.
  const std::vector<double> lat = gaussian_latitudes(64);
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(lat[k], -lat[63 - k]);
    if (k > 0) {
      EXPECT_GT(lat[k], lat[k - 1]);
    }
  }
  EXPECT_NEAR(lat[63], 87.8638, 5e-5);
  EXPECT_EQ(equal_latitudes(2), (std::vector<double>{-45.0, 45.0}));
}

// The weights of P1 ... P4 in closed form; those of the sample grid mirror
// each other and sum to 2 (the sphere's area over 2 pi).
TEST(GaussianWeights, AreTheGaussLegendreWeightsSouthToNorth) {
  const double w4a = (18.0 + std::sqrt(30.0)) / 36.0, w4b = (18.0 - std::sqrt(30.0)) / 36.0;
  const std::vector<std::vector<double>> expected = {
      {2.0}, {1.0, 1.0}, {5.0 / 9.0, 8.0 / 9.0, 5.0 / 9.0}, {w4b, w4a, w4a, w4b}};
  for (std::size_t n = 1; n <= expected.size(); ++n) {
    const std::vector<double> w = gaussian_weights(static_cast<integer>(n));
    ASSERT_EQ(w.size(), n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(w[k], expected[n - 1][k], 1e-14) << n << " " << k;
  }
  const std::vector<double> w = gaussian_weights(64);
  double sum = 0.0;
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(w[k], w[63 - k]);
    if (k > 0 && k < 32) {
      EXPECT_GT(w[k], w[k - 1]);  // rows near the equator stand for more area
    }
    sum += w[k];
  }
  EXPECT_NEAR(sum, 2.0, 1e-13);
}

TEST(NumberTexts, ExactTextsReadBackAndShortTextsStayShort) {
  for (double v : {0.0, 1.0, -0.1, 1.0 / 3.0, 0.999, 2.0000152590218967, 1e-300, 5e-324, 1.7976931348623157e308,
                   -3e20}) {
    const std::string s = exact_number(v);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
  EXPECT_EQ(exact_number(0.5), "0.5E+00");
  const std::vector<std::pair<double, std::string>> shorts = {
      {0.0, "0"},          {0.001, "0.001"},       {0.0005, "0.0005"}, {12.5, "12.5"},         {-3.0, "-3"},
      {0.999, "0.999"},    {1e-5, "0.1E-04"},      {1234567.0, "0.123457E+07"}, {1.0 / 3.0, "0.333333"},
      {NAN, "nan"},        {-INFINITY, "-inf"},
  };
  for (const auto& [v, text] : shorts) EXPECT_EQ(short_number(v), text) << v;
}

TEST(TypedNames, AreRightAlignedLikeTheStoredNames) {
  EXPECT_EQ(name_word("RHC"), nc4to8(" RHC"));
  EXPECT_EQ(name_word("GC"), nc4to8("  GC"));
  EXPECT_EQ(name_word(" TCV"), nc4to8(" TCV"));
  EXPECT_THROW(name_word("CLOUD"), ToolError);
  EXPECT_THROW(name_word(""), ToolError);
  EXPECT_EQ(name_trimmed(nc4to8("  GC")), "GC");
}

}  // namespace
}  // namespace nephrun::testing
