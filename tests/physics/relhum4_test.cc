#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "physics_fixture.h"

namespace nephrun::testing {
namespace {

using Relhum4Test = PhysicsTest;

// One unit in the last place of x.
real ulp(real x) { return std::nextafter(std::fabs(x), std::numeric_limits<real>::infinity()) - std::fabs(x); }

// Saturation humidity at (temperature, surface pressure, sigma) as relhum4
// computes it: a level with Q = 0 and nothing above is left exactly as it
// was (dqj = 0), so the routine's final sphj is that of the input state.
real routine_sphj(real temperature, real ps, real sigma) {
  Relhum4Storage r(1, 1);
  r.pressg[0] = ps;
  r.SHJ(1, 1) = sigma;
  r.DEL(1, 1) = 0.1;
  r.T(1, 1) = temperature;
  r.Q(1, 1) = 0.0;
  r.run(1, 1, 0);
  EXPECT_EQ(r.T(1, 1), temperature);
  EXPECT_EQ(r.Q(1, 1), 0.0);
  return r.sphj(1);
}

// Straight restatement of the routine for one column (levels from the top),
// used to cross-check the named edge cases bit for bit.
struct RefColumn {
  std::vector<real> t, q, rh, del, shj;
  real ps;
};

real ref_vapour_pressure(real x) {
  const real f = x >= htcp.t1s ? 1.0 : 0.0059 + 0.9941 * std::exp(-0.003102 * ((htcp.t1s - x) * (htcp.t1s - x)));
  return f * std::exp(eps.a - eps.b / x) + (1.0 - f) * std::exp(epsice.aice - epsice.bice / x);
}

void reference_relhum4(RefColumn& c, integer msg) {
  real dqr = 0.0;
  const std::size_t n = c.t.size();
  c.rh.assign(n, kSentinel);
  for (std::size_t l = static_cast<std::size_t>(msg); l < n; ++l) {
    const real tt = c.t[l], qq = c.q[l], pp = c.shj[l] * c.ps * 0.01;
    real e = ref_vapour_pressure(tt);
    real s = (eps.eps1 * e) / (pp - eps.eps2 * e);
    const real h = max_of(qq, epsice.qmin) / s;
    c.rh[l] = min_of(h, 1.0);
    const real th = adjpcp.hm;
    real hs;
    if (h <= th) {
      hs = min_of(h, 1.0);
    } else if (h + th > 2.0) {
      hs = 1.0;
    } else if (h <= 1.0) {
      hs = h - adjpcp.aa * (((h - th) * (h - th)) * (h - th));
    } else {
      const real x = (2.0 - th) - h;
      hs = 1.0 - adjpcp.aa * ((x * x) * x);
    }
    const real qs = hs * s;
    real dqj = qs - qq;
    if (dqj > 0.0) dqj = min_of(max_of(th * s - qq, 0.0), max_of(-dqr / c.del[l], 0.0));
    const real ht = 2501000.0 / 1004.64;
    const real eph = (eps.eps2 * qs) / (eps.eps1 * hs);
    const real y = ((eps.b / (tt * tt)) * qs) * (1.0 + eph);
    const real hz = (ht * y) / (tt * (1.0 + ht * y));
    real dqh = (dqj / (1.0 + ht * y)) * (1.0 + ((((dqj / y) * hz) * hz) * ((eph + 0.5) * eps.b - tt)));
    const real t1 = tt + -(ht * dqh);
    const real q1 = qq + dqh;
    e = ref_vapour_pressure(t1);
    s = (eps.eps1 * e) / (pp - eps.eps2 * e);
    const real dqex = max_of(q1 - s, 0.0);
    dqh = dqh - dqex;
    c.q[l] = q1 - dqex;
    c.t[l] = t1 + ht * dqex;
    dqr = dqr + c.del[l] * dqh;
  }
}

// Runs points 1 ... ilg of r and the reference of each column, and compares
// t, q and rh bit for bit.
void expect_matches_reference(Relhum4Storage& r, integer msg) {
  std::vector<RefColumn> ref(static_cast<std::size_t>(r.ilg));
  for (integer i = 1; i <= r.ilg; ++i) {
    RefColumn& c = ref[static_cast<std::size_t>(i - 1)];
    c.ps = r.pressg[static_cast<std::size_t>(i - 1)];
    for (integer l = 1; l <= r.ilev; ++l) {
      c.t.push_back(r.T(i, l));
      c.q.push_back(r.Q(i, l));
      c.del.push_back(r.DEL(i, l));
      c.shj.push_back(r.SHJ(i, l));
    }
    reference_relhum4(c, msg);
  }
  r.run(1, r.ilg, msg);
  for (integer i = 1; i <= r.ilg; ++i) {
    const RefColumn& c = ref[static_cast<std::size_t>(i - 1)];
    for (integer l = msg + 1; l <= r.ilev; ++l) {
      const auto u = static_cast<std::size_t>(l - 1);
      const std::string at = " point " + std::to_string(i) + " level " + std::to_string(l);
      expect_same_bits(r.T(i, l), c.t[u], "t" + at);
      expect_same_bits(r.Q(i, l), c.q[u], "q" + at);
      expect_same_bits(r.RH(i, l), c.rh[u], "rh" + at);
    }
  }
}

// A one-level column at the given temperature with Q = factor * sphj.
Relhum4Storage one_level(real temperature, real factor, real* sphj = nullptr) {
  const real ps = 98000.0, sigma = 0.85;
  const real s = routine_sphj(temperature, ps, sigma);
  if (sphj) *sphj = s;
  Relhum4Storage r(1, 1);
  r.pressg[0] = ps;
  r.SHJ(1, 1) = sigma;
  r.DEL(1, 1) = 0.05;
  r.T(1, 1) = temperature;
  r.Q(1, 1) = factor * s;
  return r;
}

TEST_F(Relhum4Test, ComparatorFailsOnAForcedDifference) {
  EXPECT_NONFATAL_FAILURE(expect_same_bits(0.3, std::nextafter(0.3, 1.0), "forced"), "differ in their bits");
  EXPECT_NONFATAL_FAILURE(expect_same_bits(0.0, -0.0, "signed zero"), "differ in their bits");
  std::vector<real> a{1.0, 2.0, 3.0}, b = a;
  b[2] = std::nextafter(3.0, 0.0);
  EXPECT_NONFATAL_FAILURE(expect_same_bits(a, b, "row"), "row[2]");
  // And a forced difference in a routine's result is caught.
  Relhum4Storage r = one_level(285.0, 1.2);
  RefColumn c{{r.T(1, 1)}, {r.Q(1, 1)}, {}, {r.DEL(1, 1)}, {r.SHJ(1, 1)}, r.pressg[0]};
  r.run(1, 1, 0);
  reference_relhum4(c, 0);
  expect_same_bits(r.Q(1, 1), c.q[0], "q");
  EXPECT_NONFATAL_FAILURE(expect_same_bits(std::nextafter(r.Q(1, 1), 1.0), c.q[0], "q"), "differ in their bits");
}

TEST_F(Relhum4Test, UnsaturatedLevelIsUnchangedUpToRoundingAndRhIsH) {
  for (real temperature : {300.0, 273.16, 260.0, 230.0}) {
    for (real factor : {0.1, 0.5, 0.8, 0.95}) {
      SCOPED_TRACE(::testing::Message() << "T " << temperature << " factor " << factor);
      Relhum4Storage r = one_level(temperature, factor);
      const real t0 = r.T(1, 1), q0 = r.Q(1, 1);
      r.run(1, 1, 0);
      EXPECT_LE(std::fabs(r.T(1, 1) - t0), ulp(t0));
      EXPECT_LE(std::fabs(r.Q(1, 1) - q0), ulp(q0));
      EXPECT_EQ(r.RH(1, 1), r.h(1));
      EXPECT_NEAR(r.h(1), factor, 1e-14);
      EXPECT_EQ(r.hs(1), r.h(1));
    }
  }
  // A deep unsaturated column, every level up to rounding.
  const integer nlev = 12;
  const Column col = make_column(nlev, 0.005, 295.0);
  Relhum4Storage r(1, nlev);
  r.set_column(1, col, 100500.0);
  for (integer l = 1; l <= nlev; ++l) {
    r.Q(1, l) = 0.6 * routine_sphj(r.T(1, l), 100500.0, r.SHJ(1, l));
  }
  Relhum4Storage before = r;
  r.run(1, 1, 0);
  for (integer l = 1; l <= nlev; ++l) {
    Relhum4Storage& b = before;
    EXPECT_LE(std::fabs(r.T(1, l) - b.T(1, l)), ulp(b.T(1, l))) << l;
    EXPECT_LE(std::fabs(r.Q(1, l) - b.Q(1, l)), 2.0 * ulp(b.Q(1, l))) << l;
    EXPECT_NEAR(r.RH(1, l), 0.6, 1e-14) << l;
  }
}

TEST_F(Relhum4Test, LevelAtExactSaturationLosesMoisture) {
  for (real temperature : {295.0, 273.16, 250.0}) {
    SCOPED_TRACE(temperature);
    real s = 0.0;
    Relhum4Storage r = one_level(temperature, 1.0, &s);
    ASSERT_EQ(r.Q(1, 1), s);
    Relhum4Storage copy = r;
    r.run(1, 1, 0);
    EXPECT_EQ(r.h(1), 1.0);
    EXPECT_EQ(r.RH(1, 1), 1.0);
    EXPECT_NEAR(r.hs(1), 0.9916667, 1e-7);
    EXPECT_LT(r.hs(1), 1.0);
    EXPECT_LT(r.Q(1, 1), s);
    EXPECT_GT(r.T(1, 1), temperature);  // latent heating
    expect_matches_reference(copy, 0);
  }
}

TEST_F(Relhum4Test, SmoothedSaturationCurve) {
  // At and beyond 2 - hm the curve is exactly 1; between hm and 2 - hm it
  // lies strictly between hm and 1 and never above h.
  for (real factor : {1.05, 1.06, 1.5, 3.0}) {
    Relhum4Storage r = one_level(280.0, factor);
    Relhum4Storage copy = r;
    r.run(1, 1, 0);
    EXPECT_EQ(r.hs(1), 1.0) << factor;
    EXPECT_EQ(r.RH(1, 1), 1.0) << factor;  // capped
    EXPECT_LT(r.Q(1, 1), copy.Q(1, 1)) << factor;
    expect_matches_reference(copy, 0);
  }
  for (real factor : {0.96, 0.99, 1.0, 1.02, 1.04}) {
    Relhum4Storage r = one_level(280.0, factor);
    Relhum4Storage copy = r;
    r.run(1, 1, 0);
    EXPECT_GT(r.hs(1), adjpcp.hm) << factor;
    EXPECT_LT(r.hs(1), 1.0) << factor;
    EXPECT_LE(r.hs(1), r.h(1)) << factor;
    expect_matches_reference(copy, 0);
  }
}

// Two levels: the upper one supersaturated, the lower one dry.
Relhum4Storage condensing_over_dry(real upper_factor, real lower_del) {
  const real ps = 99000.0;
  Relhum4Storage r(1, 2);
  r.pressg[0] = ps;
  r.SHJ(1, 1) = 0.7;
  r.SHJ(1, 2) = 0.8;
  r.DEL(1, 1) = 0.1;
  r.DEL(1, 2) = lower_del;
  r.T(1, 1) = 275.0;
  r.T(1, 2) = 283.0;
  r.Q(1, 1) = upper_factor * routine_sphj(275.0, ps, 0.7);
  r.Q(1, 2) = 0.0;
  return r;
}

TEST_F(Relhum4Test, DryLevelBelowCondensingLevelIsMoistened) {
  // Light precipitation is all evaporated; heavy precipitation moistens the
  // level up to hm times its saturation humidity.
  struct Case {
    const char* name;
    real upper_factor, lower_del;
    bool limited_by_saturation;
  };
  for (const Case& c : {Case{"light", 1.2, 0.1, false}, Case{"heavy", 2.5, 0.002, true}}) {
    SCOPED_TRACE(c.name);
    Relhum4Storage r = condensing_over_dry(c.upper_factor, c.lower_del);
    Relhum4Storage copy = r;
    const real t2 = r.T(1, 2);
    const real s2 = routine_sphj(t2, r.pressg[0], r.SHJ(1, 2));
    r.run(1, 1, 0);
    EXPECT_GT(r.Q(1, 2), 0.0);
    EXPECT_LT(r.T(1, 2), t2);  // evaporative cooling
    EXPECT_EQ(r.dqj(1), min_of(r.dqmax(1), r.dqep(1)));
    if (c.limited_by_saturation) {
      EXPECT_EQ(r.dqj(1), r.dqmax(1));
      EXPECT_EQ(r.dqmax(1), adjpcp.hm * s2);
    } else {
      EXPECT_EQ(r.dqj(1), r.dqep(1));
      // The precipitation from above, per unit thickness of this level.
      const real fallen = (copy.Q(1, 1) - r.Q(1, 1)) * copy.DEL(1, 1) / copy.DEL(1, 2);
      EXPECT_NEAR(r.dqep(1), fallen, fallen * 1e-9);
    }
    expect_matches_reference(copy, 0);
  }
}

TEST_F(Relhum4Test, UnsaturatedLevelWhoseQsjRoundsUpTakesPrecipitation) {
  // For h <= hm, qsj = (Q / sphj) * sphj, which can exceed Q by one unit in
  // the last place. Then dqj > 0 and the level takes up precipitation from
  // above like a dry one, although it is not below qmin.
  const real ps = 99000.0, sigma = 0.8, temperature = 283.0;
  const real s = routine_sphj(temperature, ps, sigma);
  real q2 = 0.0;
  for (integer k = 0; k < 1000 && q2 == 0.0; ++k) {
    const real qq = 0.4 * s + 1.37e-7 * static_cast<real>(k);
    Relhum4Storage probe(1, 1);
    probe.pressg[0] = ps;
    probe.SHJ(1, 1) = sigma;
    probe.DEL(1, 1) = 0.1;
    probe.T(1, 1) = temperature;
    probe.Q(1, 1) = qq;
    probe.run(1, 1, 0);
    if (probe.qsj(1) > qq) q2 = qq;
  }
  ASSERT_GT(q2, 0.0);
  ASSERT_LT(q2 / s, adjpcp.hm);

  Relhum4Storage r = condensing_over_dry(1.5, 0.1);
  r.Q(1, 2) = q2;
  Relhum4Storage copy = r;
  r.run(1, 1, 0);
  EXPECT_GT(r.dqj(1), 0.0);
  EXPECT_EQ(r.dqj(1), min_of(r.dqmax(1), r.dqep(1)));
  EXPECT_GT(r.Q(1, 2), q2 * (1.0 + 1e-3));  // far more than rounding
  expect_matches_reference(copy, 0);

  // Without precipitation from above the same level is unchanged.
  Relhum4Storage alone = condensing_over_dry(0.0, 0.1);
  alone.Q(1, 2) = q2;
  alone.run(1, 1, 0);
  expect_same_bits(alone.Q(1, 2), q2, "q without precipitation");
}

TEST_F(Relhum4Test, DryLevelWithoutPrecipitationStaysDry) {
  Relhum4Storage r = condensing_over_dry(0.0, 0.1);  // the upper level is dry too
  const real t1 = r.T(1, 1), t2 = r.T(1, 2);
  r.run(1, 1, 0);
  expect_same_bits(r.Q(1, 1), 0.0, "q1");
  expect_same_bits(r.Q(1, 2), 0.0, "q2");
  expect_same_bits(r.T(1, 1), t1, "t1");
  expect_same_bits(r.T(1, 2), t2, "t2");
  expect_same_bits(r.dqr(1), 0.0, "dqr");
  EXPECT_GT(r.RH(1, 2), 0.0);  // qmin over saturation
  EXPECT_LT(r.RH(1, 2), 1e-15);
}

TEST_F(Relhum4Test, MsgEqualToIlevOnlySetsPressureAndDqr) {
  const integer nlev = 3;
  Relhum4Storage r(2, nlev);
  const Column col = make_column(nlev, 0.01, 290.0);
  r.set_column(1, col, 97000.0);
  r.set_column(2, col, 101000.0);
  for (integer l = 1; l <= nlev; ++l) r.Q(1, l) = r.Q(2, l) = 0.004;
  Relhum4Storage before = r;
  r.run(1, 2, nlev);
  expect_same_bits(r.t, before.t, "t");
  expect_same_bits(r.q, before.q, "q");
  expect_same_bits(r.rh, before.rh, "rh");
  for (integer i = 1; i <= 2; ++i) {
    expect_same_bits(r.dqr(i), 0.0, "dqr");
    for (integer l = 1; l <= nlev; ++l) {
      EXPECT_NEAR(r.P(i, l), r.SHJ(i, l) * r.pressg[static_cast<std::size_t>(i - 1)] / 100.0, 1e-10);
    }
  }
  for (std::size_t n = 0; n < 17; ++n) {
    if (n == 1) continue;  // dqr
    expect_same_bits(r.vec[n], before.vec[n], "work vector " + std::to_string(n));
  }
}

TEST_F(Relhum4Test, LevelsAboveMsgAreSkipped) {
  // Levels msg+1 ... ilev behave as a column of their own.
  const integer nlev = 5, msg = 2;
  const Column col = make_column(nlev, 0.01, 290.0);
  Relhum4Storage r(1, nlev);
  r.set_column(1, col, 100000.0);
  const real factors[] = {3.0, 3.0, 1.4, 0.0, 0.7};
  for (integer l = 1; l <= nlev; ++l) {
    r.Q(1, l) = factors[l - 1] * routine_sphj(r.T(1, l), 100000.0, r.SHJ(1, l));
  }
  Relhum4Storage part(1, nlev - msg);
  part.pressg = r.pressg;
  for (integer l = 1; l <= nlev - msg; ++l) {
    part.T(1, l) = r.T(1, l + msg);
    part.Q(1, l) = r.Q(1, l + msg);
    part.DEL(1, l) = r.DEL(1, l + msg);
    part.SHJ(1, l) = r.SHJ(1, l + msg);
  }
  Relhum4Storage before = r;
  Relhum4Storage copy = r;
  r.run(1, 1, msg);
  part.run(1, 1, 0);
  for (integer l = 1; l <= msg; ++l) {
    Relhum4Storage& b = before;
    expect_same_bits(r.T(1, l), b.T(1, l), "t");
    expect_same_bits(r.Q(1, l), b.Q(1, l), "q");
    expect_same_bits(r.RH(1, l), kSentinel, "rh");
  }
  for (integer l = 1; l <= nlev - msg; ++l) {
    expect_same_bits(r.T(1, l + msg), part.T(1, l), "t");
    expect_same_bits(r.Q(1, l + msg), part.Q(1, l), "q");
    expect_same_bits(r.RH(1, l + msg), part.RH(1, l), "rh");
  }
  EXPECT_GT(r.Q(1, 4), 0.0);  // the dry level under the condensing one
  expect_matches_reference(copy, msg);
}

TEST_F(Relhum4Test, NegativeMsgSkipsNoLevel) {
  const integer nlev = 4;
  Relhum4Storage r(1, nlev);
  r.set_column(1, make_column(nlev, 0.01, 290.0), 100000.0);
  for (integer l = 1; l <= nlev; ++l) r.Q(1, l) = (l == 2 ? 1.3 : 0.6) * routine_sphj(r.T(1, l), 100000.0, r.SHJ(1, l));
  Relhum4Storage zero = r;
  r.run(1, 1, -3);
  zero.run(1, 1, 0);
  expect_same_bits(r.t, zero.t, "t");
  expect_same_bits(r.q, zero.q, "q");
  expect_same_bits(r.rh, zero.rh, "rh");
}

TEST_F(Relhum4Test, OnlyPointsIl1ToIl2AreTouchedAndPositionDoesNotMatter) {
  const integer ilg = 9, il1 = 3, il2 = 6, nlev = 6;
  Relhum4Storage r(ilg, nlev);
  const real factors[] = {0.4, 1.3, 0.97, 2.0};
  for (integer i = il1; i <= il2; ++i) {
    const real ps = 95000.0 + 2000.0 * static_cast<real>(i);
    r.set_column(i, make_column(nlev, 0.003, 280.0 + 4.0 * static_cast<real>(i)), ps);
    for (integer l = 1; l <= nlev; ++l) {
      const real f = (l == 4) ? 0.0 : factors[i - il1];
      r.Q(i, l) = f * routine_sphj(r.T(i, l), ps, r.SHJ(i, l));
    }
  }
  Relhum4Storage before = r;
  r.run(il1, il2, 0);

  auto outside = [&](integer i) { return i < il1 || i > il2; };
  for (integer i = 1; i <= ilg; ++i) {
    if (!outside(i)) continue;
    const auto u = static_cast<std::size_t>(i - 1);
    for (integer l = 1; l <= nlev; ++l) {
      const std::size_t n = Relhum4Storage::at(ilg, i, l);
      for (auto [a, b] : {std::pair{&r.rh, &before.rh}, {&r.t, &before.t}, {&r.q, &before.q}, {&r.p, &before.p}}) {
        expect_same_bits((*a)[n], (*b)[n], "outside point " + std::to_string(i));
      }
    }
    for (std::size_t v = 0; v < 17; ++v) expect_same_bits(r.vec[v][u], kSentinel, "outside work vector");
  }

  // Each column alone, in a row of one point, gives the same bits.
  for (integer i = il1; i <= il2; ++i) {
    Relhum4Storage one(1, nlev);
    Relhum4Storage& b = before;
    one.pressg[0] = b.pressg[static_cast<std::size_t>(i - 1)];
    for (integer l = 1; l <= nlev; ++l) {
      one.T(1, l) = b.T(i, l);
      one.Q(1, l) = b.Q(i, l);
      one.DEL(1, l) = b.DEL(i, l);
      one.SHJ(1, l) = b.SHJ(i, l);
    }
    one.run(1, 1, 0);
    for (integer l = 1; l <= nlev; ++l) {
      const std::string where = "point " + std::to_string(i) + " level " + std::to_string(l);
      expect_same_bits(r.T(i, l), one.T(1, l), "t " + where);
      expect_same_bits(r.Q(i, l), one.Q(1, l), "q " + where);
      expect_same_bits(r.RH(i, l), one.RH(1, l), "rh " + where);
      expect_same_bits(r.P(i, l), one.P(1, l), "p " + where);
    }
    for (std::size_t v = 0; v < 17; ++v) {
      expect_same_bits(r.vec[v][static_cast<std::size_t>(i - 1)], one.vec[v][0], "work vector " + std::to_string(v));
    }
  }
}

// The named cases again, over a sweep of temperatures and pressures, each
// point checked bit for bit against the formulas: exact saturation, the
// smoothed curve between hm and 2 - hm, full saturation beyond, unsaturated
// levels, and a dry level under a condensing one.
TEST_F(Relhum4Test, NamedCasesOverASweepMatchTheFormulas) {
  const real factors[] = {1.0, 0.5, 0.9, 0.96, 0.99, 1.01, 1.03, 1.049, 1.05, 1.2, 2.0};
  const integer nt = 40, nf = static_cast<integer>(std::size(factors));
  Relhum4Storage one(nt * nf, 1);
  Relhum4Storage two(nt * nf, 2);
  for (integer n = 0; n < nt; ++n) {
    const real temperature = 226.0 + 2.1 * static_cast<real>(n);
    const real ps = 60000.0 + 1100.0 * static_cast<real>(n);
    const real sigma = 0.45 + 0.013 * static_cast<real>(n);
    const real s = routine_sphj(temperature, ps, sigma);
    for (integer f = 0; f < nf; ++f) {
      const integer i = n * nf + f + 1;
      const auto u = static_cast<std::size_t>(i - 1);
      one.pressg[u] = two.pressg[u] = ps;
      one.SHJ(i, 1) = two.SHJ(i, 1) = sigma;
      one.DEL(i, 1) = two.DEL(i, 1) = 0.04;
      one.T(i, 1) = two.T(i, 1) = temperature;
      one.Q(i, 1) = two.Q(i, 1) = factors[f] * s;
      two.SHJ(i, 2) = sigma + 0.05;
      two.DEL(i, 2) = 0.01 + 0.005 * static_cast<real>(f);
      two.T(i, 2) = temperature + 3.0;
      two.Q(i, 2) = 0.0;
    }
  }
  expect_matches_reference(one, 0);
  expect_matches_reference(two, 0);
}

}  // namespace
}  // namespace nephrun::testing
