// Shared helpers of the moist-physics tests: the program's floating-point
// environment with the constants filled, and row storage for relhum4 and
// clouds6 laid out as the routines expect (point fastest, leading dimension
// ilg), with every value a sentinel until a test sets it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "physics/constants.h"
#include "physics/moist.h"
#include "support/exact.h"

namespace nephrun::testing {

// Runs each test as the program runs its physics (traps on, underflow to
// zero), with the constants filled first.
class PhysicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spwcon7();
    fp_.emplace();
  }
  void TearDown() override { fp_.reset(); }

 private:
  std::optional<ProgramFloatingPoint> fp_;
};

// A plausible column: interface sigma from the lid to the surface, mid-level
// sigma as the geometric mean of the interfaces, a temperature falling with
// height to a stratosphere near 210 K.
struct Column {
  std::vector<real> shtj;  // nlev + 1 interfaces, [0] the lid
  std::vector<real> shj;   // nlev levels
  std::vector<real> t;     // nlev levels
  std::vector<real> tb;    // nlev + 1 interface temperatures
};

inline real standard_temperature(real sigma, real tsurf) {
  const real tt = tsurf * std::pow(sigma, 0.19);
  return tt > 210.0 ? tt : 210.0 + (210.0 - tt) * 0.1;
}

inline Column make_column(integer nlev, real lid, real tsurf) {
  Column c;
  c.shtj.resize(static_cast<std::size_t>(nlev + 1));
  c.shj.resize(static_cast<std::size_t>(nlev));
  c.t.resize(static_cast<std::size_t>(nlev));
  c.tb.resize(static_cast<std::size_t>(nlev + 1));
  c.shtj[0] = lid;
  for (integer l = 1; l <= nlev; ++l) {
    const real x = static_cast<real>(l) / static_cast<real>(nlev);
    c.shtj[static_cast<std::size_t>(l)] = lid + (1.0 - lid) * (x * x * (3.0 - 2.0 * x) * 0.6 + x * 0.4);
  }
  c.shtj[static_cast<std::size_t>(nlev)] = 1.0;
  for (integer l = 0; l < nlev; ++l) {
    const auto u = static_cast<std::size_t>(l);
    c.shj[u] = std::sqrt(c.shtj[u] * c.shtj[u + 1]);
    c.t[u] = standard_temperature(c.shj[u], tsurf);
  }
  for (integer l = 0; l <= nlev; ++l) {
    const auto u = static_cast<std::size_t>(l);
    c.tb[u] = standard_temperature(c.shtj[u] > 1.0e-3 ? c.shtj[u] : 1.0e-3, tsurf);
  }
  return c;
}

// Storage of relhum4 for ilg points and ilev levels.
struct Relhum4Storage {
  integer ilg, ilev;
  std::vector<real> rh, t, q, pressg, del, shj, p;
  std::vector<std::vector<real>> vec;  // the 17 work vectors, in Relhum4Work order

  Relhum4Storage(integer ilg_, integer ilev_) : ilg(ilg_), ilev(ilev_), vec(17) {
    const auto n2 = static_cast<std::size_t>(ilg * ilev);
    for (auto* a : {&rh, &t, &q, &del, &shj, &p}) a->assign(n2, kSentinel);
    pressg.assign(static_cast<std::size_t>(ilg), kSentinel);
    for (auto& v : vec) v.assign(static_cast<std::size_t>(ilg), kSentinel);
  }
  static std::size_t at(integer ilg, integer i, integer l) { return static_cast<std::size_t>((i - 1) + (l - 1) * ilg); }
  real& T(integer i, integer l) { return t[at(ilg, i, l)]; }
  real& Q(integer i, integer l) { return q[at(ilg, i, l)]; }
  real& RH(integer i, integer l) { return rh[at(ilg, i, l)]; }
  real& P(integer i, integer l) { return p[at(ilg, i, l)]; }
  real& DEL(integer i, integer l) { return del[at(ilg, i, l)]; }
  real& SHJ(integer i, integer l) { return shj[at(ilg, i, l)]; }

  Relhum4Work work() {
    const auto v = [&](std::size_t n) { return vec[n].data(); };
    return Relhum4Work{.sphj = v(0), .dqr = v(1), .dqmax = v(2), .hthresh = v(3), .dth = v(4), .dqh = v(5),
                       .qsj = v(6), .dqj = v(7), .ht = v(8), .h = v(9), .hs = v(10), .eph = v(11), .y = v(12),
                       .hz = v(13), .ej = v(14), .dqex = v(15), .dqep = v(16)};
  }
  Relhum4Row row(integer msg) {
    return Relhum4Row{.rh = rh.data(), .t = t.data(), .q = q.data(), .pressg = pressg.data(), .del = del.data(),
                      .shj = shj.data(), .p = p.data(), .ilev = ilev, .msg = msg};
  }
  RowExtent points(integer il1, integer il2) const { return RowExtent{.ilg = ilg, .il1 = il1, .il2 = il2}; }
  // Work vector values at point i (names as in Relhum4Work).
  real sphj(integer i) const { return vec[0][static_cast<std::size_t>(i - 1)]; }
  real dqr(integer i) const { return vec[1][static_cast<std::size_t>(i - 1)]; }
  real dqmax(integer i) const { return vec[2][static_cast<std::size_t>(i - 1)]; }
  real qsj(integer i) const { return vec[6][static_cast<std::size_t>(i - 1)]; }
  real dqj(integer i) const { return vec[7][static_cast<std::size_t>(i - 1)]; }
  real h(integer i) const { return vec[9][static_cast<std::size_t>(i - 1)]; }
  real hs(integer i) const { return vec[10][static_cast<std::size_t>(i - 1)]; }
  real dqep(integer i) const { return vec[16][static_cast<std::size_t>(i - 1)]; }

  // Column i from a plausible column, with specific humidity at the given
  // fractions of an assumed saturation humidity (only a plausible start:
  // tests that need exact saturation take sphj from the routine itself).
  void set_column(integer i, const Column& c, real ps) {
    pressg[static_cast<std::size_t>(i - 1)] = ps;
    for (integer l = 1; l <= ilev; ++l) {
      const auto u = static_cast<std::size_t>(l - 1);
      SHJ(i, l) = c.shj[u];
      DEL(i, l) = c.shtj[u + 1] - c.shtj[u];
      T(i, l) = c.t[u];
    }
  }

  void run(integer il1, integer il2, integer msg) {
    relhum4(row(msg), points(il1, il2), work());
  }
};

// Storage of clouds6 for ilg points and lev layers (layer 1 never diagnosed),
// with an overlap matrix of extent mlevp1 >= levp1.
struct Clouds6Storage {
  integer ilg, lev, levp1, mlevp1;
  std::vector<real> cmtx, tac, shj, shtj, tf, t, h, cg, psfc, gc, radeqv, wcl, wcd;
  std::vector<std::vector<real>> arr;  // clstfac, dz, wcdw, wcdi, wclw, wcli, radeqvw, radeqvi, fracw
  std::vector<std::vector<real>> vec;  // ccld, gamsat, ratio, gamma, h0, zrdm, cref, eref

  Clouds6Storage(integer ilg_, integer lev_, integer mlevp1_ = 0)
      : ilg(ilg_), lev(lev_), levp1(lev_ + 1), mlevp1(mlevp1_ ? mlevp1_ : lev_ + 1), arr(9), vec(8) {
    const auto n2 = static_cast<std::size_t>(ilg * lev);
    for (auto* a : {&tac, &shtj, &tf, &t, &h, &radeqv, &wcl, &wcd}) a->assign(n2, kSentinel);
    shj.assign(static_cast<std::size_t>(ilg * (lev - 1)), kSentinel);
    cg.assign(static_cast<std::size_t>(ilg * 2 * lev), kSentinel);
    cmtx.assign(static_cast<std::size_t>(ilg * mlevp1 * mlevp1), kSentinel);
    psfc.assign(static_cast<std::size_t>(ilg), kSentinel);
    gc.assign(static_cast<std::size_t>(ilg), kSentinel);
    for (auto& a : arr) a.assign(n2, kSentinel);
    for (auto& v : vec) v.assign(static_cast<std::size_t>(ilg), kSentinel);
  }
  std::size_t at(integer i, integer k) const { return static_cast<std::size_t>((i - 1) + (k - 1) * ilg); }
  std::size_t mat(integer i, integer a, integer b) const {
    return static_cast<std::size_t>((i - 1) + (a - 1) * ilg + (b - 1) * ilg * mlevp1);
  }
  real M(integer i, integer a, integer b) const { return cmtx[mat(i, a, b)]; }
  real amount(integer i, integer k) const { return M(i, k, k + 1); }
  real CG(integer i, integer j, integer k) const {
    return cg[static_cast<std::size_t>((i - 1) + (j - 1) * ilg + (k - 1) * 2 * ilg)];
  }
  real& T(integer i, integer k) { return t[at(i, k)]; }
  real& H(integer i, integer k) { return h[at(i, k)]; }
  real a2(int which, integer i, integer k) const { return arr[static_cast<std::size_t>(which)][at(i, k)]; }
  real clstfac(integer i, integer k) const { return a2(0, i, k); }
  real dz(integer i, integer k) const { return a2(1, i, k); }
  real wcdw(integer i, integer k) const { return a2(2, i, k); }
  real wcdi(integer i, integer k) const { return a2(3, i, k); }
  real wclw(integer i, integer k) const { return a2(4, i, k); }
  real wcli(integer i, integer k) const { return a2(5, i, k); }
  real radeqvw(integer i, integer k) const { return a2(6, i, k); }
  real fracw(integer i, integer k) const { return a2(8, i, k); }
  real ccld(integer i) const { return vec[0][static_cast<std::size_t>(i - 1)]; }
  real h0(integer i) const { return vec[4][static_cast<std::size_t>(i - 1)]; }

  Clouds6Work work() {
    const auto a = [&](std::size_t n) { return arr[n].data(); };
    const auto v = [&](std::size_t n) { return vec[n].data(); };
    return Clouds6Work{.clstfac = a(0), .dz = a(1), .wcdw = a(2), .wcdi = a(3), .wclw = a(4), .wcli = a(5),
                       .radeqvw = a(6), .radeqvi = a(7), .fracw = a(8), .ccld = v(0), .gamsat = v(1),
                       .ratio = v(2), .gamma = v(3), .h0 = v(4), .zrdm = v(5), .cref = v(6), .eref = v(7)};
  }
  Clouds6Row row() {
    return Clouds6Row{.tac = tac.data(), .shj = shj.data(), .shtj = shtj.data(), .tf = tf.data(), .t = t.data(),
                      .h = h.data(), .cg = cg.data(), .psfc = psfc.data(), .gc = gc.data(), .radeqv = radeqv.data(),
                      .wcl = wcl.data(), .wcd = wcd.data(), .lev = lev};
  }
  RowExtent points(integer il1, integer il2) const { return RowExtent{.ilg = ilg, .il1 = il1, .il2 = il2}; }

  // Column i from a plausible column of lev - 1 model levels (layer k is
  // model level k - 1), relative humidity 0.5 everywhere, over water.
  void set_column(integer i, const Column& c, real ps) {
    psfc[static_cast<std::size_t>(i - 1)] = ps;
    gc[static_cast<std::size_t>(i - 1)] = 0.0;
    for (integer k = 1; k <= lev; ++k) {
      const auto u = static_cast<std::size_t>(k - 1);
      shtj[at(i, k)] = c.shtj[u];
      tf[at(i, k)] = c.tb[u];
      t[at(i, k)] = k == 1 ? 0.0 : c.t[u - 1];
      h[at(i, k)] = k == 1 ? 0.0 : 0.5;
      if (k < lev) shj[at(i, k)] = c.shj[u];
    }
  }

  void run(integer il1, integer il2) {
    clouds6(cmtx.data(), mlevp1, row(), points(il1, il2), work());
  }
};

}  // namespace nephrun::testing
