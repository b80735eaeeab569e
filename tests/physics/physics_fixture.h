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
struct Relhum4Row {
  integer ilg, ilev;
  std::vector<real> rh, t, q, pressg, del, shj, p;
  std::vector<std::vector<real>> vec;  // the 17 work vectors, in Relhum4Work order

  Relhum4Row(integer ilg_, integer ilev_) : ilg(ilg_), ilev(ilev_), vec(17) {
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
    real* v[17];
    for (int n = 0; n < 17; ++n) v[n] = vec[static_cast<std::size_t>(n)].data();
    return relhum4_work(v);
  }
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
    const Relhum4Work w = work();
    relhum4(rh.data(), t.data(), q.data(), pressg.data(), del.data(), shj.data(), ilev, ilg, il1, il2, msg, p.data(),
            w);
  }
};

// Storage of clouds6 for ilg points and lev layers (layer 1 never diagnosed),
// with an overlap matrix of extent mlevp1 >= levp1.
struct Clouds6Row {
  integer ilg, lev, levp1, mlevp1;
  std::vector<real> cmtx, tac, shj, shtj, tf, t, h, cg, psfc, gc, radeqv, wcl, wcd;
  std::vector<std::vector<real>> arr;  // clstfac, dz, wcdw, wcdi, wclw, wcli, radeqvw, radeqvi, fracw
  std::vector<std::vector<real>> vec;  // ccld, gamsat, ratio, gamma, h0, zrdm, cref, eref

  Clouds6Row(integer ilg_, integer lev_, integer mlevp1_ = 0)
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
    real* a[9];
    real* v[8];
    for (int n = 0; n < 9; ++n) a[n] = arr[static_cast<std::size_t>(n)].data();
    for (int n = 0; n < 8; ++n) v[n] = vec[static_cast<std::size_t>(n)].data();
    return clouds6_work(a, v);
  }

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
    const Clouds6Work w = work();
    clouds6(cmtx.data(), tac.data(), shj.data(), shtj.data(), tf.data(), t.data(), h.data(), cg.data(), psfc.data(),
            gc.data(), radeqv.data(), wcl.data(), wcd.data(), w, ilg, il1, il2, levp1, lev, mlevp1);
  }
};

}  // namespace nephrun::testing
