/*
 * Checks the constants that spwcon7() writes into the global groups params, htcp, eps, adjpcp,
 * gams and epsice. The fixture calls it before each of its tests, so their bodies read the groups
 * directly. The groups are state shared by the whole process, so the check of their zero start
 * runs in a child process without the fixture.
 */
#include "physics/constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace nephrun {
namespace {

class Spwcon7Test : public ::testing::Test {
 protected:
  void SetUp() override { spwcon7(); }
};

// Compared with EXPECT_EQ, not a tolerance: a reordered operation that moves the last bit fails
// here. For example, tw is twice ww (2 * 7.292e-5 = 1.4584e-4) and asq is rayon squared.
TEST_F(Spwcon7Test, DerivedValuesAreTheExactDoubles) {
  struct Case {
    const char* name;
    real value;
    real expected;
  };
  const Case cases[] = {
      {"tw", params.tw, 1.4584e-4},
      {"asq", params.asq, 4.05924442884e13},
      {"rgocp", params.rgocp, 0.2857142857142857},
      {"rgoasq", params.rgoasq, 7.071266710638234e-12},
      {"cpres", params.cpres, 1004.6400000000001},
      {"ai", htcp.ai, 2867.6256844201093},
      {"bi", htcp.bi, 0.16625186660029864},
      {"aw", htcp.aw, 3138.0089596814337},
      {"bw", htcp.bw, 2.3693379790940767},
      {"slp", htcp.slp, 0.02499999999999998},
      {"aa", adjpcp.aa, 66.66666666666654},
      {"depth", adjpcp.depth, 1.0197671667604853e-4},
      {"epss", gams.epss, 0.622},
      {"capa", gams.capa, 0.2857142857142857},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, c.expected) << c.name;
  }
  // The latent-heat coefficients use 1004.5, not cpres.
  EXPECT_NE(htcp.aw, 3152130.0 / params.cpres);
}

TEST_F(Spwcon7Test, StoredValuesAndSwitches) {
  const real stored[][2] = {
      {params.ww, 7.292e-5}, {params.rayon, 6371220.0}, {params.grav, 9.80616}, {params.rgas, 287.04},
      {params.rgasv, 461.5}, {params.cpresv, 1870.0},   {htcp.t1s, 273.16},     {htcp.t2s, 233.16},
      {eps.a, 21.656},       {eps.b, 5418.0},           {eps.eps1, 0.622},      {eps.eps2, 0.378},
      {adjpcp.hc, 0.95},     {adjpcp.hf, 0.95},         {adjpcp.hm, 0.95},      {epsice.aice, 24.292},
      {epsice.bice, 6141.0}, {epsice.tice, 233.16},     {epsice.qmin, 1.0e-20},
  };
  for (const auto& s : stored) {
    EXPECT_EQ(s[0], s[1]);
  }
  // The switches are compared apart from the table above, which holds reals.
  EXPECT_EQ(adjpcp.lheat, 1);
  EXPECT_EQ(adjpcp.moiadj, 1);
  EXPECT_EQ(adjpcp.moiflx, 1);
}

TEST_F(Spwcon7Test, DerivationProperties) {
  const real hm = adjpcp.hm;
  // With hm = 0.95 the bracket is about 0.05 * 0.05 * 6 = 0.015, and aa about 66.67 is its
  // reciprocal.
  EXPECT_EQ(adjpcp.aa * ((1.0 - hm) * (1.0 - hm) * 6.0), 1.0);
  // 273.16 - 233.16 is not exactly 40 in doubles, which is why slp comes out just under 0.025.
  const real width = htcp.t1s - htcp.t2s;
  EXPECT_EQ(width, 40.00000000000003);
  EXPECT_LE(std::fabs(htcp.slp * width - 1.0), std::numeric_limits<real>::epsilon());
  EXPECT_LT(htcp.slp, 0.025);
  // Saturation vapour pressures at the freezing point, hPa.
  EXPECT_NEAR(std::exp(eps.a - eps.b / 273.16), 6.1809, 1e-4);
  EXPECT_NEAR(std::exp(epsice.aice - epsice.bice / 273.16), 6.1145, 1e-4);
}

TEST_F(Spwcon7Test, SecondCallRewritesTheSameValues) {
  const Params p1 = params;
  const Htcp h1 = htcp;
  const Adjpcp a1 = adjpcp;
  // One derived member in each of three groups is cleared, so a call that did nothing after the
  // first would fail.
  params.cpres = 0.0;
  htcp.slp = 0.0;
  adjpcp.aa = 0.0;
  spwcon7();
  EXPECT_EQ(params.cpres, p1.cpres);
  EXPECT_EQ(htcp.slp, h1.slp);
  EXPECT_EQ(adjpcp.aa, a1.aa);
}

// In a fresh process every member is zero until the call.
bool all_zero() {
  // Listed by hand: a new member of a group is checked only once it is added here.
  const real reals[] = {params.ww,    params.tw,     params.rayon, params.asq,   params.grav,   params.rgas,
                        params.rgocp, params.rgoasq, params.cpres, params.rgasv, params.cpresv, htcp.t1s,
                        htcp.t2s,     htcp.ai,       htcp.bi,      htcp.aw,      htcp.bw,       htcp.slp,
                        eps.a,        eps.b,         eps.eps1,     eps.eps2,     gams.epss,     gams.capa,
                        adjpcp.hc,    adjpcp.hf,     adjpcp.hm,    adjpcp.aa,    adjpcp.depth,  epsice.aice,
                        epsice.bice,  epsice.tice,   epsice.qmin};
  for (real r : reals) {
    if (r != 0.0) return false;
  }
  return adjpcp.lheat == 0 && adjpcp.moiadj == 0 && adjpcp.moiflx == 0;
}

// Plain TEST, because the fixture's SetUp would fill the groups before the body ran.
TEST(Spwcon7DeathTest, GroupsAreZeroBeforeTheCall) {
  // The threadsafe style starts the test binary afresh for the child; a plain fork would inherit
  // groups already filled by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the groups were zero before the call and filled after it, with
  // slp exact.
  EXPECT_EXIT(
      {
        const bool zero_before = all_zero();
        spwcon7();
        std::exit(zero_before && !all_zero() && htcp.slp == 0.02499999999999998 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nephrun
