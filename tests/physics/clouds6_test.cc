/*
 * Checks the cloud scheme bit for bit against a second, one-column statement of its formulas, and
 * against cases worked by hand. A test builds a row with plausible_row, changes temperatures,
 * humidities or surface cover and calls run; expect_column_matches_reference then copies one
 * column's inputs into a RefColumn, lets reference_clouds6 fill the outputs and compares. In the
 * matrix, entry (a,b) with b above a is the cloud cover of layers a to b - 1, and (b,a) is their
 * emissivity times amount. OverlapMatrix drives the overlap pass alone on a matrix set by hand.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "physics_fixture.h"

namespace nephrun::testing {
namespace {

using Clouds6Test = PhysicsTest;

// ---------------------------------------------------------------------------
// Straight restatement of the scheme for one column, used to cross-check the
// named edge cases bit for bit. Indices are the scheme's own (1-based).
struct RefColumn {
  integer lev;
  std::vector<real> t, tf, shtj, shj, h;  // [k]; shj[k] is the full level of layer k + 1
  real psfc, gc;
  // Outputs.
  std::vector<std::vector<real>> cm;  // [a][b]
  // Indexed by layer from 2 to lev. Entries outside that range keep kSentinel, apart from tac[1],
  // which is 0.
  std::vector<real> tac, radeqv, wcl, wcd, cg1, cg2, fracw, dz, wcdw, wcdi, wclw, wcli, radeqvw, clstfac;
};

// Three passes and a cap, in an order that matters: all amounts must exist before the second pass
// looks at the neighbours above and below, and the overlap pass needs the emissivities of the
// second. Results are compared bit for bit, so regrouping the factors of an expression can make
// the tests fail through rounding alone.
void reference_clouds6(RefColumn& c) {
  const integer lev = c.lev, levp1 = lev + 1;
  // Index 0 is unused and levp1 is the highest index needed, so this leaves one spare entry.
  const auto n = static_cast<std::size_t>(levp1 + 2);
  c.cm.assign(n, std::vector<real>(n, 0.0));
  for (auto* v : {&c.tac, &c.radeqv, &c.wcl, &c.wcd, &c.cg1, &c.cg2, &c.fracw, &c.dz, &c.wcdw, &c.wcdi, &c.wclw,
                  &c.wcli, &c.radeqvw, &c.clstfac}) {
    v->assign(n, kSentinel);
  }
  c.tac[1] = 0.0;
  const real pref = 101325.0, h0ice = 0.7, rgocp = params.rgocp, rgas = params.rgas, grav = params.grav;
  for (integer k = 2; k <= lev; ++k) {
    const auto u = static_cast<std::size_t>(k);
    const real tt = c.t[u];
    // Liquid fraction: 1 from t1s upwards, then falling towards 0.0059. Ten degrees below t1s the
    // exponent is -0.3102 and the fraction about 0.735. The two constants add up to 1, so there is
    // no jump at t1s.
    const real fw =
        tt >= htcp.t1s ? 1.0 : std::exp(-(((htcp.t1s - tt) * (htcp.t1s - tt)) * 0.003102)) * 0.9941 + 0.0059;
    c.fracw[u] = fw;
    const real ratio = std::log(c.shtj[u] / c.shtj[u - 1]);
    // Zero when ln(tf) changes with ln(shtj) at the rate rgocp, and equal to tt when tf is
    // constant. A steeper gradient would turn it negative, hence the floor.
    const real gamma = max_of((1.0 - std::log(c.tf[u] / c.tf[u - 1]) / (ratio * rgocp)) * tt, 0.0);
    const real est = fw * std::exp(eps.a - eps.b / tt) + (1.0 - fw) * std::exp(epsice.aice - epsice.bice / tt);
    const real ht = fw * (htcp.aw - htcp.bw * tt) + (1.0 - fw) * (htcp.ai - htcp.bi * tt);
    // Layer k finds its level at index k - 1, so layer 2 reads shj[1].
    const real p = c.psfc * c.shj[u - 1];
    const real qst = (eps.eps1 * est) / (0.01 * p - eps.eps2 * est);
    const real ga = (ht * qst) / (rgocp * tt);
    const real gb = ((ga * eps.eps1) * ht) / tt;
    const real gamsat = ((gb - ga) * tt) / (gb + 1.0);
    const real gamw = ((std::pow(pref / p, rgocp) * rgocp) / p) * gamsat;
    const real rho = p / (rgas * tt);
    const real clwc = 1000.0 / ht;
    // Excess of gamma over its saturated value, as a share of the latter. It is 0 up to gamsat,
    // and a gamma of twice gamsat gives 1 here and 1 after squaring.
    const real x = max_of(gamma - gamsat, 0.0) / gamsat;
    c.clstfac[u] = x * x;
    c.dz[u] = ((rgas / grav) * tt) * std::log(c.shtj[u] / c.shtj[u - 1]);
    const real dpmixw = (rho * grav) * 150.0, dpmixi = (rho * grav) * 100.0;
    // The floor of 1.0E-5 also matters for clear layers: it keeps taci above zero in a layer of
    // positive thickness, and the ice emissivity below divides by taci inside a logarithm.
    c.wcdw[u] = max_of(((((std::pow(p / pref, rgocp) * clwc) * gamw) * rho) * dpmixw), 1.0E-5);
    c.wcdi[u] = max_of(((((std::pow(p / pref, rgocp) * clwc) * gamw) * rho) * dpmixi), 1.0E-5);
    c.wcd[u] = fw * c.wcdw[u] + (1.0 - fw) * c.wcdi[u];
    const real h0 = fw * adjpcp.hm + (1.0 - fw) * h0ice;
    // The amount rises linearly from 0 at the critical humidity h0 to 1 at a humidity of 1. Above
    // that it exceeds 1, and just the cap at the very end brings it down.
    const real ccld = max_of(c.h[u] - h0, 0.0) / (1.0 - h0);
    // Land is a gc below -0.5. Its larger divisor gives smaller droplets for the same water
    // content.
    const real cdd = c.gc >= -0.5 ? 100.0 : 500.0;
    c.radeqvw[u] = std::pow(c.wcdw[u] / cdd, 0.3333333333333) * 75.46;
    c.cg1[u] = fw * (c.radeqvw[u] * 0.002482 + 0.819) + (1.0 - fw) * 0.725;
    c.cg2[u] = fw * (c.radeqvw[u] * 0.0042 + 0.79) + (1.0 - fw) * 0.725;
    // Amounts under 0.001 become exactly 0, while 0.001 itself is kept. The loop starts at layer
    // 2, so cm[1][2] stays 0 and layer 1 counts as clear.
    c.cm[u][u + 1] = ccld >= 0.001 ? ccld : 0.0;
  }
  for (integer k = 2; k <= lev; ++k) {
    const auto u = static_cast<std::size_t>(k);
    const real fw = c.fracw[u];
    real f = 1.0;
    // The lowest layer gets 0.5 before its neighbours are looked at; under a cloudy layer the
    // second test would give it 0.75. Neighbours are compared with exactly 0, so an amount of
    // 0.001 counts as cloudy here, although it gets no optical depth further down.
    if (k == lev || (c.cm[u - 1][u] == 0.0 && c.cm[u + 1][u + 2] == 0.0)) {
      f = 0.5;
    } else if (c.cm[u - 1][u] == 0.0 || c.cm[u + 1][u + 2] == 0.0) {
      f = 0.75;
    }
    c.wclw[u] = (c.wcdw[u] * c.dz[u]) * f;
    c.wcli[u] = (c.wcdi[u] * c.dz[u]) * f;
    const real tacw = (c.wclw[u] * 1.5) / ((c.radeqvw[u] * 0.001) * 1000.0);
    const real taci = (c.wcli[u] * 1.5) / ((10.0 * 0.001) * 780.0);
    c.tac[u] = c.cm[u][u + 1] > 0.001 ? fw * tacw + (1.0 - fw) * taci : 0.0;
    c.radeqv[u] = fw * c.radeqvw[u] + (1.0 - fw) * 10.0;
    // The emissivity is worked out for clear layers too; multiplying by an amount of exactly 0
    // clears the stored value. An amount of exactly 0.001 therefore has a tac of 0 but still a
    // nonzero entry here.
    const real e = fw * (1.0 - std::exp(-(tacw * 0.75))) +
                   (1.0 - fw) * (taci * (1.0 - (taci * 0.5) * std::log((taci + 2.0) / taci)));
    c.cm[u + 1][u] = e * c.cm[u][u + 1];
    c.wcl[u] = fw * c.wclw[u] + (1.0 - fw) * 0.0;
  }
  // For each starting layer K the walk goes down and accumulates cover in row K and emissivity in
  // column K. Up to the first clear layer the maximum is taken. After it, each layer is combined
  // at random with cref and eref, which describe everything above the last gap. Amounts 0.4, 0 and
  // 0.6 give 0.4, then 0.4 again, then 1 - 0.4 * 0.6 = 0.76.
  for (integer k = 1; k <= lev; ++k) {
    const auto K = static_cast<std::size_t>(k);
    bool seen_clear = false;
    real cref = c.cm[K][K + 1], eref = c.cm[K + 1][K];
    for (std::size_t j = K + 2; j <= static_cast<std::size_t>(levp1); ++j) {
      const real a = c.cm[j - 1][j];
      if (a <= 0.001) seen_clear = true;
      if (!seen_clear) {
        c.cm[K][j] = max_of(a, c.cm[K][j - 1]);
        c.cm[j][K] = max_of(c.cm[j][j - 1], c.cm[j - 1][K]);
      } else {
        // The maximum with the previous entry keeps the cover from shrinking on the way down, and
        // makes neighbouring cloudy layers below a gap overlap maximally among themselves.
        c.cm[K][j] = max_of(c.cm[K][j - 1], 1.0 - (1.0 - a) * (1.0 - cref));
        c.cm[j][K] = max_of(c.cm[j - 1][K], 1.0 - (1.0 - c.cm[j][j - 1]) * (1.0 - eref));
        // The references move on at clear layers alone. Updating them at a cloudy layer would
        // combine adjacent layers of one block at random.
        if (a <= 0.001) {
          cref = c.cm[K][j];
          eref = c.cm[j][K];
        }
      }
    }
  }
  // Capping comes last, because the overlap works with the uncapped amounts.
  for (auto& row : c.cm) {
    for (real& v : row) v = min_of(v, 0.999);
  }
}

// Column i of a row as a reference column.
RefColumn reference_of(Clouds6Storage& r, integer i) {
  RefColumn c;
  c.lev = r.lev;
  c.t.assign(static_cast<std::size_t>(r.lev + 1), 0.0);
  // All five get lev + 1 entries, so that layer k sits at index k.
  c.tf = c.shtj = c.shj = c.h = c.t;
  for (integer k = 1; k <= r.lev; ++k) {
    const auto u = static_cast<std::size_t>(k);
    c.t[u] = r.T(i, k);
    c.h[u] = r.H(i, k);
    c.tf[u] = r.tf[r.at(i, k)];
    c.shtj[u] = r.shtj[r.at(i, k)];
    // There is one level for each layer from 2 to lev, so index lev has none and keeps its 0.
    if (k < r.lev) c.shj[u] = r.shj[r.at(i, k)];
  }
  c.psfc = r.psfc[static_cast<std::size_t>(i - 1)];
  c.gc = r.gc[static_cast<std::size_t>(i - 1)];
  return c;
}

// Runs the row (all points) and compares every output of column i with the
// reference.
void expect_column_matches_reference(Clouds6Storage& r, integer i) {
  // The outputs are read from r as they stand, so the caller must already have run a range that
  // includes column i. The inputs are read after that run too, which relies on it leaving them
  // unchanged.
  RefColumn c = reference_of(r, i);
  reference_clouds6(c);
  for (integer a = 1; a <= r.levp1; ++a) {
    for (integer b = 1; b <= r.levp1; ++b) {
      expect_same_bits(r.M(i, a, b), c.cm[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)],
                       "cmtx(" + std::to_string(a) + "," + std::to_string(b) + ")");
    }
  }
  expect_same_bits(r.tac[r.at(i, 1)], 0.0, "tac(1)");
  for (integer k = 2; k <= r.lev; ++k) {
    const auto u = static_cast<std::size_t>(k);
    const std::string at = " layer " + std::to_string(k);
    expect_same_bits(r.tac[r.at(i, k)], c.tac[u], "tac" + at);
    expect_same_bits(r.radeqv[r.at(i, k)], c.radeqv[u], "radeqv" + at);
    expect_same_bits(r.wcl[r.at(i, k)], c.wcl[u], "wcl" + at);
    expect_same_bits(r.wcd[r.at(i, k)], c.wcd[u], "wcd" + at);
    expect_same_bits(r.CG(i, 1, k), c.cg1[u], "cg1" + at);
    expect_same_bits(r.CG(i, 2, k), c.cg2[u], "cg2" + at);
    expect_same_bits(r.fracw(i, k), c.fracw[u], "fracw" + at);
    expect_same_bits(r.dz(i, k), c.dz[u], "dz" + at);
    expect_same_bits(r.wcdw(i, k), c.wcdw[u], "wcdw" + at);
    expect_same_bits(r.wcdi(i, k), c.wcdi[u], "wcdi" + at);
    expect_same_bits(r.wclw(i, k), c.wclw[u], "wclw" + at);
    expect_same_bits(r.wcli(i, k), c.wcli[u], "wcli" + at);
    expect_same_bits(r.radeqvw(i, k), c.radeqvw[u], "radeqvw" + at);
    expect_same_bits(r.clstfac(i, k), c.clstfac[u], "clstfac" + at);
  }
}

// A row of ilg columns of lev layers from a plausible column.
Clouds6Storage plausible_row(integer ilg, integer lev, real tsurf = 295.0, integer mlevp1 = 0) {
  // Every column starts out identical, so any difference between columns comes from what a test
  // changes afterwards.
  Clouds6Storage r(ilg, lev, mlevp1);
  const Column col = make_column(lev - 1, 0.002, tsurf);
  for (integer i = 1; i <= ilg; ++i) r.set_column(i, col, 100000.0);
  return r;
}

TEST_F(Clouds6Test, LiquidFractionAtAndBelowFreezing) {
  Clouds6Storage r = plausible_row(1, 5);
  const real t1s = htcp.t1s;
  const real temps[] = {t1s + 5.0, t1s, t1s - 10.0, t1s - 40.0};
  for (integer k = 2; k <= 5; ++k) r.T(1, k) = temps[k - 2];
  r.run(1, 1);
  EXPECT_EQ(r.fracw(1, 2), 1.0);
  EXPECT_EQ(r.fracw(1, 3), 1.0);
  EXPECT_NEAR(r.fracw(1, 4), std::exp(-0.3102) * 0.9941 + 0.0059, 1e-15);
  // Subtracting 10 from t1s and taking the difference again may not give exactly 10. The bit
  // comparison therefore uses the rounded difference, and the check with -0.3102 needs a
  // tolerance.
  const real d = t1s - temps[2];
  expect_same_bits(r.fracw(1, 4), std::exp(-((d * d) * 0.003102)) * 0.9941 + 0.0059, "fracw at t1s - 10");
  // Forty degrees below, the exponent is -4.9632, which leaves about 0.00695 + 0.0059.
  EXPECT_NEAR(r.fracw(1, 5), 0.01285, 1e-5);
  expect_column_matches_reference(r, 1);

  // At t1s the critical humidity is hm (the lowest layer's h0 is returned).
  Clouds6Storage warm = plausible_row(1, 3);
  warm.T(1, 3) = t1s;
  warm.run(1, 1);
  EXPECT_EQ(warm.h0(1), adjpcp.hm);
}

// Cloud pattern of layers 2 ... 9 and the layer factor each must get.
struct FactorCase {
  bool cloudy;
  real factor;
};
// Entry k - 2 belongs to layer k. Layer 9 lies under the cloudy layer 8, so its 0.5 shows that the
// rule for the lowest layer wins over the neighbours, which would give 0.75.
const FactorCase kFactorTable[] = {
    {true, 0.75},  // 2: top layer, cloudy layer below (layer 1 always counts as clear)
    {true, 1.0},   // 3: between two cloudy layers
    {true, 0.75},  // 4: one clear neighbour (below)
    {false, 1.0},  // 5: clear, but between two cloudy layers
    {true, 0.5},   // 6: isolated
    {false, 1.0},  // 7: clear between cloudy
    {true, 0.75},  // 8: one clear neighbour (above)
    {true, 0.5},   // 9: the lowest layer, whatever its neighbours
};

TEST_F(Clouds6Test, LayerFactorTableAndClearLayers) {
  const integer lev = 9;
  Clouds6Storage r = plausible_row(1, lev);
  for (integer k = 2; k <= lev; ++k) r.H(1, k) = kFactorTable[k - 2].cloudy ? 0.99 : 0.4;
  r.run(1, 1);
  for (integer k = 2; k <= lev; ++k) {
    SCOPED_TRACE(::testing::Message() << "layer " << k);
    const FactorCase& c = kFactorTable[k - 2];
    // The expected factors hold for this cloud pattern alone, so a wrong pattern ends the test at
    // once.
    ASSERT_EQ(r.amount(1, k) > 0.001, c.cloudy);
    expect_same_bits(r.wclw(1, k), (r.wcdw(1, k) * r.dz(1, k)) * c.factor, "wclw");
    expect_same_bits(r.wcli(1, k), (r.wcdi(1, k) * r.dz(1, k)) * c.factor, "wcli");
    if (c.cloudy) {
      EXPECT_GT(r.tac[r.at(1, k)], 0.0);
      EXPECT_GT(r.M(1, k + 1, k), 0.0);
    } else {
      // Clear: no cloud, no optical depth, but the water contents, paths,
      // radii and optical factors are still computed.
      expect_same_bits(r.amount(1, k), 0.0, "amount");
      expect_same_bits(r.M(1, k + 1, k), 0.0, "emissivity times amount");
      expect_same_bits(r.tac[r.at(1, k)], 0.0, "tac");
      EXPECT_GE(r.wcdw(1, k), 1.0e-5);
      EXPECT_GE(r.wcdi(1, k), 1.0e-5);
      EXPECT_GT(r.dz(1, k), 0.0);
      EXPECT_GT(r.wclw(1, k), 0.0);
      EXPECT_GT(r.wcl[r.at(1, k)], 0.0);
      EXPECT_GT(r.radeqvw(1, k), 0.0);
      EXPECT_GT(r.radeqv[r.at(1, k)], 0.0);
      EXPECT_GT(r.wcd[r.at(1, k)], 0.0);
      // Both factors blend an ice value of 0.725 with a liquid value of at least 0.79, so they
      // stay above 0.7 at any liquid fraction.
      EXPECT_GT(r.CG(1, 1, k), 0.7);
      EXPECT_GT(r.CG(1, 2, k), 0.7);
    }
  }
  expect_column_matches_reference(r, 1);
}

// Finds a layer temperature and relative humidity for which the cloud
// amount of pass 1 is exactly 0.001. That needs 1 - h0 to be a multiple of
// 1000 units in the last place, so the search scans many temperatures and
// keeps the first whose returned ccld is exactly 0.001.
bool find_threshold_layer(real& temperature, real& humidity) {
  // Two layers make layer 2 the lowest, the one whose h0 and ccld can be read back after a run.
  // The temperatures go from 0.001 to 8.192 degrees below t1s.
  const integer n = 8192;
  Clouds6Storage r = plausible_row(n, 2);
  for (integer i = 1; i <= n; ++i) r.T(i, 2) = htcp.t1s - 0.001 * static_cast<real>(i);
  // The first run supplies h0, which depends on temperature and not on humidity. The humidities
  // can then be set for an amount of nominally 0.001, and the second run shows where rounding hits
  // it exactly.
  r.run(1, n);
  for (integer i = 1; i <= n; ++i) r.H(i, 2) = r.h0(i) + (1.0 - r.h0(i)) * 0.001;
  r.run(1, n);
  for (integer i = 1; i <= n; ++i) {
    if (r.ccld(i) == 0.001) {
      temperature = r.T(i, 2);
      humidity = r.H(i, 2);
      return true;
    }
  }
  return false;
}

TEST_F(Clouds6Test, CloudAmountOfExactly0001HasNoOpticalThickness) {
  real temperature = 0.0, humidity = 0.0;
  ASSERT_TRUE(find_threshold_layer(temperature, humidity));

  // Layer 2 at the threshold, layer 3 clear, layer 4 cloudy. Next to it, the
  // same column with layer 2 one unit above and one below the threshold.
  const integer lev = 4;
  Clouds6Storage r = plausible_row(3, lev);
  // Columns 1 to 3 get the threshold humidity, the next larger number and the next smaller one.
  const real h2[] = {humidity, std::nextafter(humidity, 2.0), std::nextafter(humidity, 0.0)};
  for (integer i = 1; i <= 3; ++i) {
    r.T(i, 2) = temperature;
    r.H(i, 2) = h2[i - 1];
    r.H(i, 3) = 0.3;
    r.H(i, 4) = 0.99;
  }
  r.run(1, 3);
  expect_same_bits(r.amount(1, 2), 0.001, "amount at the threshold");
  expect_same_bits(r.tac[r.at(1, 2)], 0.0, "tac at the threshold");
  // An amount of 0.001 is a cloudy neighbour for the layer factor of layer 3.
  expect_same_bits(r.wclw(1, 3), r.wcdw(1, 3) * r.dz(1, 3) * 1.0, "wclw of layer 3");
  // In the overlap an amount of 0.001 counts as clear: random overlap with
  // the clear layer 1, which is not exactly 0.001.
  expect_same_bits(r.M(1, 1, 3), 1.0 - (1.0 - 0.001) * (1.0 - 0.0), "cover of layer 2");
  EXPECT_NE(r.M(1, 1, 3), 0.001);

  // One step up in humidity is enough for an optical thickness. One step down does not give a
  // slightly smaller amount but exactly 0.
  EXPECT_GT(r.amount(2, 2), 0.001);
  EXPECT_GT(r.tac[r.at(2, 2)], 0.0);
  expect_same_bits(r.amount(3, 2), 0.0, "amount just below the threshold");
  expect_same_bits(r.tac[r.at(3, 2)], 0.0, "tac just below");
  for (integer i = 1; i <= 3; ++i) expect_column_matches_reference(r, i);
}

TEST_F(Clouds6Test, AdjacentCloudsOverlapMaximallySeparatedOnesAtRandom) {
  // Warm layers (h0 = hm): humidity hm + a (1 - hm) gives an amount near a.
  const real hm = adjpcp.hm;
  // Inverts the amount formula: h - hm over 1 - hm gives back a, apart from rounding.
  auto humidity = [hm](real a) { return hm + a * (1.0 - hm); };
  Clouds6Storage adj = plausible_row(1, 4, 300.0);
  Clouds6Storage sep = plausible_row(1, 5, 300.0);
  // The column with adjacent clouds has just four layers, hence the inner test.
  for (integer k = 2; k <= 5; ++k) {
    if (k <= 4) adj.T(1, k) = 290.0;
    sep.T(1, k) = 290.0;
  }
  adj.H(1, 2) = humidity(0.4);
  adj.H(1, 3) = humidity(0.6);
  adj.H(1, 4) = 0.5;
  sep.H(1, 2) = humidity(0.4);
  sep.H(1, 3) = 0.5;
  sep.H(1, 4) = humidity(0.6);
  sep.H(1, 5) = 0.5;
  adj.run(1, 1);
  sep.run(1, 1);

  const real a2 = adj.amount(1, 2), a3 = adj.amount(1, 3);
  EXPECT_NEAR(a2, 0.4, 1e-12);
  EXPECT_NEAR(a3, 0.6, 1e-12);
  expect_same_bits(adj.M(1, 2, 4), a3, "cover of two adjacent layers");
  expect_same_bits(adj.M(1, 1, 5), a3, "total cover");
  // The emissivity half of the matrix follows the same maximum rule as the cover half.
  EXPECT_EQ(adj.M(1, 4, 2), max_of(adj.M(1, 4, 3), adj.M(1, 3, 2)));

  const real s2 = sep.amount(1, 2), s4 = sep.amount(1, 4);
  // Random overlap of 0.4 and 0.6 leaves 0.6 * 0.4 = 0.24 of the sky clear.
  EXPECT_NEAR(sep.M(1, 2, 5), 0.76, 1e-12);
  EXPECT_NEAR(sep.M(1, 1, 6), 0.76, 1e-12);
  // Passing the clear layer computes 1 - (1 - 0) * (1 - s2), which can differ from s2 in the last
  // bits. The next check therefore takes this stored entry as its reference, not s2.
  EXPECT_NEAR(sep.M(1, 2, 4), s2, 1e-15);  // the cover down to the clear layer
  expect_same_bits(sep.M(1, 2, 5), 1.0 - (1.0 - s4) * (1.0 - sep.M(1, 2, 4)), "random overlap");
  const real e2 = sep.M(1, 3, 2), e4 = sep.M(1, 5, 4);
  EXPECT_NEAR(sep.M(1, 5, 2), 1.0 - (1.0 - e4) * (1.0 - e2), 1e-12);
  expect_column_matches_reference(adj, 1);
  expect_column_matches_reference(sep, 1);
}

// A humidity of 1 gives amounts of about 1 whatever h0 is, so each cover that includes a layer
// below the first must come out as exactly 0.999. The emissivity half depends on the optical
// depths and is just bounded.
TEST_F(Clouds6Test, ColumnCloudyThroughoutIsCappedAt0999) {
  const integer lev = 8;
  Clouds6Storage r = plausible_row(1, lev);
  for (integer k = 2; k <= lev; ++k) r.H(1, k) = 1.0;
  r.run(1, 1);
  for (integer a = 1; a <= r.levp1; ++a) {
    for (integer b = 1; b <= r.levp1; ++b) {
      const std::string at = "cmtx(" + std::to_string(a) + "," + std::to_string(b) + ")";
      if (a == 1 && b == 2) {
        expect_same_bits(r.M(1, a, b), 0.0, at);
      } else if (b > a) {
        expect_same_bits(r.M(1, a, b), 0.999, at);
      } else if (a == b) {
        expect_same_bits(r.M(1, a, b), 0.0, at);
      } else {
        EXPECT_GE(r.M(1, a, b), 0.0) << at;
        EXPECT_LE(r.M(1, a, b), 0.999) << at;
      }
    }
  }
  expect_column_matches_reference(r, 1);
}

TEST_F(Clouds6Test, LandColumnsHaveSmallerLiquidRadii) {
  const integer lev = 6;
  Clouds6Storage r = plausible_row(4, lev);
  const real cover[] = {-1.0, 0.0, -0.5, 1.0};  // land, water, the boundary (water), ice
  for (integer i = 1; i <= 4; ++i) {
    r.gc[static_cast<std::size_t>(i - 1)] = cover[i - 1];
    for (integer k = 2; k <= lev; ++k) r.H(i, k) = 0.97;
  }
  r.run(1, 4);
  for (integer k = 2; k <= lev; ++k) {
    // The columns differ in gc alone, so equal water contents pin the change of radius on the
    // droplet number.
    expect_same_bits(r.wcdw(1, k), r.wcdw(2, k), "same water content");
    EXPECT_LT(r.radeqvw(1, k), r.radeqvw(2, k));
    // The radius goes with the cube root of the divisor's inverse, a ratio of about 0.585. The
    // scheme's exponent is a third cut to 13 digits, hence the tolerance.
    EXPECT_NEAR(r.radeqvw(1, k) / r.radeqvw(2, k), std::cbrt(100.0 / 500.0), 1e-12);
    expect_same_bits(r.radeqvw(3, k), r.radeqvw(2, k), "gc = -0.5 is not land");
    expect_same_bits(r.radeqvw(4, k), r.radeqvw(2, k), "sea ice uses water droplets");
  }
  for (integer i = 1; i <= 2; ++i) expect_column_matches_reference(r, i);
}

TEST_F(Clouds6Test, OnlyColumnsIl1ToIl2AndLayersBelowTheTopAreWritten) {
  // The matrix extent of 8 exceeds levp1 = 6, so stray writes to rows or columns 7 and 8 would
  // show.
  const integer ilg = 7, lev = 5, mlevp1 = 8, il1 = 2, il2 = 5;
  Clouds6Storage r = plausible_row(ilg, lev, 295.0, mlevp1);
  for (integer i = il1; i <= il2; ++i) {
    // Humidities go from 1.0 at i + k = 4 to 1.3 at i + k = 10, so the columns differ from each
    // other and the cap is put to use.
    for (integer k = 2; k <= lev; ++k) r.H(i, k) = 0.8 + 0.05 * static_cast<real>(i + k);
  }
  // Must be copied after the inputs are set and before the run: it is the reference for untouched
  // entries and later supplies the inputs of the single columns.
  Clouds6Storage before = r;
  r.run(il1, il2);

  auto same_outside = [&](const std::vector<real>& now, const std::vector<real>& then, const char* name) {
    for (std::size_t n = 0; n < now.size(); ++n) {
      // The column is the fastest index in all these arrays, so the remainder by ilg gives it
      // whatever the other dimensions are.
      const integer i = static_cast<integer>(n % static_cast<std::size_t>(ilg)) + 1;
      if (i < il1 || i > il2) expect_same_bits(now[n], then[n], std::string(name) + " outside");
    }
  };
  same_outside(r.cmtx, before.cmtx, "cmtx");
  for (auto [now, then, name] : {std::tuple{&r.tac, &before.tac, "tac"},
                                 {&r.radeqv, &before.radeqv, "radeqv"},
                                 {&r.wcl, &before.wcl, "wcl"},
                                 {&r.wcd, &before.wcd, "wcd"},
                                 {&r.cg, &before.cg, "cg"}}) {
    same_outside(*now, *then, name);
  }
  for (std::size_t n = 0; n < r.arr.size(); ++n) same_outside(r.arr[n], before.arr[n], "work array");
  for (std::size_t n = 0; n < r.vec.size(); ++n) same_outside(r.vec[n], before.vec[n], "work vector");

  for (integer i = il1; i <= il2; ++i) {
    // Layer 1 is not diagnosed: only its tac is set.
    expect_same_bits(r.tac[r.at(i, 1)], 0.0, "tac(1)");
    for (const auto* v : {&r.radeqv, &r.wcl, &r.wcd}) expect_same_bits((*v)[r.at(i, 1)], kSentinel, "layer 1");
    for (const auto& v : r.arr) expect_same_bits(v[r.at(i, 1)], kSentinel, "layer 1 work");
    expect_same_bits(r.CG(i, 1, 1), kSentinel, "cg layer 1");
    expect_same_bits(r.CG(i, 2, 1), kSentinel, "cg layer 1");
    // The matrix is cleared up to levp1 and untouched beyond.
    for (integer a = 1; a <= mlevp1; ++a) {
      for (integer b = 1; b <= mlevp1; ++b) {
        const real m = r.M(i, a, b);
        if (a > r.levp1 || b > r.levp1) {
          expect_same_bits(m, kSentinel, "beyond levp1");
        } else if (a == b || (a == 1 && b == 2) || (a == 2 && b == 1)) {
          expect_same_bits(m, 0.0, "diagonal and layer 1");
        } else {
          EXPECT_GE(m, 0.0);
          EXPECT_LE(m, 0.999);
        }
      }
    }
  }

  // Each column alone, in a row of one point and a matrix of extent levp1,
  // gives the same bits.
  for (integer i = il1; i <= il2; ++i) {
    Clouds6Storage one(1, lev);
    one.psfc[0] = before.psfc[static_cast<std::size_t>(i - 1)];
    one.gc[0] = before.gc[static_cast<std::size_t>(i - 1)];
    for (integer k = 1; k <= lev; ++k) {
      one.T(1, k) = before.T(i, k);
      one.H(1, k) = before.H(i, k);
      one.tf[one.at(1, k)] = before.tf[before.at(i, k)];
      one.shtj[one.at(1, k)] = before.shtj[before.at(i, k)];
      if (k < lev) one.shj[one.at(1, k)] = before.shj[before.at(i, k)];
    }
    one.run(1, 1);
    for (integer a = 1; a <= r.levp1; ++a)
      for (integer b = 1; b <= r.levp1; ++b) expect_same_bits(r.M(i, a, b), one.M(1, a, b), "cmtx");
    for (integer k = 1; k <= lev; ++k) {
      expect_same_bits(r.tac[r.at(i, k)], one.tac[one.at(1, k)], "tac");
      expect_same_bits(r.radeqv[r.at(i, k)], one.radeqv[one.at(1, k)], "radeqv");
      expect_same_bits(r.wcl[r.at(i, k)], one.wcl[one.at(1, k)], "wcl");
      expect_same_bits(r.wcd[r.at(i, k)], one.wcd[one.at(1, k)], "wcd");
      expect_same_bits(r.CG(i, 1, k), one.CG(1, 1, k), "cg1");
      expect_same_bits(r.CG(i, 2, k), one.CG(1, 2, k), "cg2");
      for (int w = 0; w < 9; ++w) expect_same_bits(r.a2(w, i, k), one.a2(w, 1, k), "work array");
    }
    for (std::size_t v = 0; v < 8; ++v) {
      expect_same_bits(r.vec[v][static_cast<std::size_t>(i - 1)], one.vec[v][0], "work vector");
    }
  }
}

// ---------------------------------------------------------------------------
// The overlap pass on a matrix set by hand.

struct OverlapMatrix {
  // The extent is lev + 2, one more than the pass may use, so that writes beyond levp1 can be
  // detected.
  integer ilg, lev, levp1, mlevp1;
  // Declaration order matters: m is sized with mlevp1, and cref and eref are copied from zrdm, so
  // those must be initialised first.
  std::vector<real> m, zrdm, cref, eref;
  OverlapMatrix(integer ilg_, integer lev_)
      : ilg(ilg_),
        lev(lev_),
        levp1(lev_ + 1),
        mlevp1(lev_ + 2),
        m(static_cast<std::size_t>(ilg_ * mlevp1 * mlevp1), kSentinel),
        zrdm(static_cast<std::size_t>(ilg_), kSentinel),
        cref(zrdm),
        eref(zrdm) {}
  // The point runs fastest, then a, then b. With ilg = 3 and mlevp1 = 8, at(2, 1, 3) is element 1
  // + 0 + 48 = 49.
  real& at(integer i, integer a, integer b) {
    return m[static_cast<std::size_t>((i - 1) + (a - 1) * ilg + (b - 1) * ilg * mlevp1)];
  }
  // Layer k's amount and emissivity times amount.
  void layer(integer i, integer k, real amount, real emitted) {
    at(i, k, k + 1) = amount;
    at(i, k + 1, k) = emitted;
  }
  void run(integer il1, integer il2) {
    clouds6_overlap(m.data(), zrdm.data(), cref.data(), eref.data(), ilg, il1, il2, levp1, lev, mlevp1);
  }
};

TEST_F(Clouds6Test, OverlapPassOnAHandSetMatrix) {
  // Column 1, layers 1 ... 6: clear, 0.4, clear, 0.6, clear, clear.
  // Column 2: clear, 0.4, 0.6, clear, 0.6, 1.0. Column 3 is not in the range.
  OverlapMatrix o(3, 6);
  const real amounts1[] = {0.0, 0.4, 0.0, 0.6, 0.0, 0.0};
  const real emitted1[] = {0.0, 0.3, 0.0, 0.5, 0.0, 0.0};
  const real amounts2[] = {0.0, 0.4, 0.6, 0.0, 0.6, 1.0};
  const real emitted2[] = {0.0, 0.3, 0.5, 0.0, 0.2, 0.9};
  for (integer k = 1; k <= 6; ++k) {
    o.layer(1, k, amounts1[k - 1], emitted1[k - 1]);
    o.layer(2, k, amounts2[k - 1], emitted2[k - 1]);
  }
  // Taken once the inputs are in place, so it holds them along with the sentinels.
  const std::vector<real> before = o.m;
  o.run(1, 2);

  // 0.4 and 0.6 separated by a clear layer: random overlap.
  EXPECT_EQ(o.at(1, 2, 5), 1.0 - (1.0 - 0.6) * (1.0 - 0.4));
  EXPECT_NEAR(o.at(1, 2, 5), 0.76, 1e-15);
  // Starting one layer higher and ending two lower adds clear layers alone, and these leave the
  // cover as it is.
  EXPECT_EQ(o.at(1, 1, 7), o.at(1, 2, 5));
  EXPECT_NEAR(o.at(1, 5, 2), 1.0 - (1.0 - 0.5) * (1.0 - 0.3), 1e-15);

  // 0.4 and 0.6 adjacent: maximum overlap.
  EXPECT_EQ(o.at(2, 2, 4), 0.6);
  EXPECT_EQ(o.at(2, 4, 2), 0.5);
  EXPECT_EQ(o.at(2, 2, 5), 0.6);  // a clear layer adds nothing
  // The block 0.4-0.6, a clear layer, then 0.6: random overlap of 0.6 and 0.6.
  EXPECT_EQ(o.at(2, 2, 6), 1.0 - (1.0 - 0.6) * (1.0 - 0.6));
  // The block's emissivity is the larger of 0.3 and 0.5. Across the gap, 0.2 joins it at random: 1
  // - 0.8 * 0.5 = 0.6.
  EXPECT_NEAR(o.at(2, 6, 2), 1.0 - (1.0 - 0.2) * (1.0 - 0.5), 1e-15);
  // Uncapped: a layer of 1.0 gives 1.0.
  EXPECT_EQ(o.at(2, 2, 7), 1.0);
  EXPECT_EQ(o.at(2, 1, 7), 1.0);
  EXPECT_EQ(o.at(2, 5, 7), 1.0);  // 0.6 and 1.0 adjacent
  EXPECT_EQ(o.at(2, 7, 5), 0.9);

  // Nothing else is written: the near-diagonal inputs, the diagonal, the
  // column outside the range.
  for (std::size_t n = 0; n < o.m.size(); ++n) {
    // Undoes the index formula of at() for a row of three points.
    const integer i = static_cast<integer>(n % 3) + 1;
    const integer a = static_cast<integer>((n / 3) % static_cast<std::size_t>(o.mlevp1)) + 1;
    const integer b = static_cast<integer>(n / (3 * static_cast<std::size_t>(o.mlevp1))) + 1;
    // Results lie at least two places off the diagonal; the entries one place off are the layers'
    // own inputs.
    const bool written = i <= 2 && a <= o.levp1 && b <= o.levp1 && (a - b >= 2 || b - a >= 2);
    if (!written) expect_same_bits(o.m[n], before[n], "entry " + std::to_string(n));
  }
}

TEST_F(Clouds6Test, OverlapTreatsAmountsUpTo0001AsClear) {
  // 0.5, then a layer of exactly 0.001, then 0.5: the second 0.5 overlaps
  // the first at random.
  OverlapMatrix o(1, 4);
  o.layer(1, 1, 0.0, 0.0);
  o.layer(1, 2, 0.5, 0.25);
  o.layer(1, 3, 0.001, 0.0005);
  o.layer(1, 4, 0.5, 0.25);
  o.run(1, 1);
  // The thin layer still adds its share: 1 - 0.999 * 0.5 = 0.5005.
  const real down_to_thin = max_of(0.5, 1.0 - (1.0 - 0.001) * (1.0 - 0.5));
  expect_same_bits(o.at(1, 2, 4), down_to_thin, "cover of 0.5 and 0.001");
  // Combined at random with 0.5 this gives 1 - 0.5 * 0.4995 = 0.75025. Had the thin layer counted
  // as cloud, the maximum rule would have left 0.5.
  expect_same_bits(o.at(1, 2, 5), max_of(down_to_thin, 1.0 - (1.0 - 0.5) * (1.0 - down_to_thin)), "random");
  EXPECT_NEAR(o.at(1, 2, 5), 0.75, 1e-3);
}

}  // namespace
}  // namespace nephrun::testing
