// relhum4 and clouds6 on a full row of 100 levels, called the way the row
// diagnostics call them: level index 1 of t, q and h is an extra level above
// the model top, relhum4 gets the arrays from level index 2, clouds6 from 1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <vector>

#include "physics_fixture.h"

namespace nephrun::testing {
namespace {

using PhysicsRowTest = PhysicsTest;

constexpr integer kIlg = 193, kNlev = 100, kLev = kNlev + 1, kLevp1 = kNlev + 2, kMlevp1 = 102;

struct FullRow {
  std::vector<real> psfc, gc, t, q, h, shj, shtj, dshj, tb, pmid;
  std::vector<real> cmtx, tac, radeqv, wcl, wcd, cg;
  std::vector<std::vector<real>> arrays, vectors;

  static std::size_t at(integer i, integer l) { return static_cast<std::size_t>((i - 1) + (l - 1) * kIlg); }

  FullRow(integer il2) : arrays(9), vectors(25) {
    const auto n1 = static_cast<std::size_t>(kIlg), n101 = n1 * (kNlev + 1), n100 = n1 * kNlev;
    psfc.assign(n1, kSentinel);
    gc.assign(n1, kSentinel);
    for (auto* a : {&t, &q, &h, &shtj, &tb, &tac, &radeqv, &wcl, &wcd}) a->assign(n101, kSentinel);
    for (auto* a : {&shj, &dshj, &pmid}) a->assign(n100, kSentinel);
    cg.assign(n1 * 2 * (kNlev + 1), kSentinel);
    cmtx.assign(n1 * kMlevp1 * kMlevp1, kSentinel);
    for (auto& a : arrays) a.assign(n101, kSentinel);
    for (auto& v : vectors) v.assign(n1, kSentinel);
    for (integer i = 1; i <= il2; ++i) {
      const real x = static_cast<real>(i) / static_cast<real>(il2);
      const real ps = 101000.0 - 45000.0 * x * x * (1.0 - x) * 4.0;  // with some mountains
      const Column col = make_column(kNlev, 500.0 / ps, 305.0 - 60.0 * x);
      psfc[static_cast<std::size_t>(i - 1)] = ps;
      gc[static_cast<std::size_t>(i - 1)] = i % 3 == 0 ? -1.0 : (i % 7 == 0 ? 1.0 : 0.0);
      t[at(i, 1)] = q[at(i, 1)] = h[at(i, 1)] = 0.0;
      for (integer l = 1; l <= kNlev; ++l) {
        const auto u = static_cast<std::size_t>(l - 1);
        shj[at(i, l)] = col.shj[u];
        shtj[at(i, l)] = col.shtj[u];
        dshj[at(i, l)] = col.shtj[u + 1] - col.shtj[u];
        t[at(i, l + 1)] = col.t[u];
        // Humidity from dry to supersaturated, against a rough saturation value.
        const real tc = col.t[u] - 273.16;
        const real e = 6.112 * std::exp(17.67 * tc / (tc + 243.5));
        const real qs = 0.622 * e / (col.shj[u] * ps * 0.01);
        const real target = static_cast<real>((i * 37 + l * 11) % 100) * 0.012;
        q[at(i, l + 1)] = l % 17 == 0 ? 0.0 : target * qs;
      }
      shtj[at(i, kNlev + 1)] = col.shtj[kNlev];
      for (integer l = 1; l <= kNlev + 1; ++l) tb[at(i, l)] = col.tb[static_cast<std::size_t>(l - 1)];
    }
  }

  void run(integer il1, integer il2, integer msg) {
    real* v[25];
    for (int n = 0; n < 25; ++n) v[n] = vectors[static_cast<std::size_t>(n)].data();
    const Relhum4Work rw = relhum4_work(v);
    relhum4(h.data() + kIlg, t.data() + kIlg, q.data() + kIlg, psfc.data(), dshj.data(), shj.data(), kNlev, kIlg, il1,
            il2, msg, pmid.data(), rw);
    for (integer k = 2; k <= msg + 1; ++k)
      for (integer i = il1; i <= il2; ++i) h[at(i, k)] = 0.0;
    real* a[9];
    for (int n = 0; n < 9; ++n) a[n] = arrays[static_cast<std::size_t>(n)].data();
    const Clouds6Work cw = clouds6_work(a, v + 17);
    clouds6(cmtx.data(), tac.data(), shj.data(), shtj.data(), tb.data(), t.data(), h.data(), cg.data(), psfc.data(),
            gc.data(), radeqv.data(), wcl.data(), wcd.data(), cw, kIlg, il1, il2, kLevp1, kLev, kMlevp1);
  }
  real M(integer i, integer a, integer b) const {
    return cmtx[static_cast<std::size_t>((i - 1) + (a - 1) * kIlg + (b - 1) * kIlg * kMlevp1)];
  }
};

TEST_F(PhysicsRowTest, PlausibleRowRunsUnderTrapsWithSoundResults) {
  const integer il1 = 1, il2 = kIlg - 1;
  FullRow r(il2);
  r.run(il1, il2, 0);
  integer cloudy = 0, clear = 0;
  for (integer i = il1; i <= il2; ++i) {
    for (integer k = 2; k <= kLev; ++k) {
      const real rh = r.h[FullRow::at(i, k)];
      ASSERT_GE(rh, 0.0);
      ASSERT_LE(rh, 1.0);
      ASSERT_TRUE(std::isfinite(r.t[FullRow::at(i, k)]));
      ASSERT_GE(r.q[FullRow::at(i, k)], 0.0);
      ASSERT_GE(r.tac[FullRow::at(i, k)], 0.0);
      ASSERT_TRUE(std::isfinite(r.tac[FullRow::at(i, k)]));
      ASSERT_GE(r.wcd[FullRow::at(i, k)], 1.0e-5);
      ASSERT_GT(r.radeqv[FullRow::at(i, k)], 0.0);
      (r.M(i, k, k + 1) > 0.0 ? cloudy : clear) += 1;
    }
    // Cover from the top never decreases downwards; every entry is capped.
    for (integer b = 3; b <= kLevp1; ++b) ASSERT_GE(r.M(i, 1, b), r.M(i, 1, b - 1));
    for (integer a = 1; a <= kLevp1; ++a) {
      for (integer b = 1; b <= kLevp1; ++b) {
        ASSERT_GE(r.M(i, a, b), 0.0);
        ASSERT_LE(r.M(i, a, b), 0.999);
      }
    }
  }
  // The row is a real test of both branches.
  EXPECT_GT(cloudy, 1000);
  EXPECT_GT(clear, 1000);
  // The last point (the repeated longitude) is the caller's: untouched.
  expect_same_bits(r.t[FullRow::at(kIlg, 2)], kSentinel, "point ilg");
  expect_same_bits(r.M(kIlg, 1, kLevp1), kSentinel, "point ilg");
}

// The fixture really runs with traps on, so the row tests above mean that
// nothing in either routine raised one.
TEST_F(PhysicsRowTest, FixtureTrapsDivisionByZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  volatile real zero = 0.0;
  // Under AddressSanitizer the trap is reported and the child exits with 1.
  auto trapped = [](int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) == SIGFPE : WIFEXITED(status) && WEXITSTATUS(status) == 1;
  };
  EXPECT_EXIT(
      {
        volatile real x = 1.0 / zero;
        (void)x;
      },
      trapped, "");
}

TEST_F(PhysicsRowTest, MissingMoistureLevelsGiveNoCloud) {
  const integer il2 = kIlg - 1, msg = 2;
  FullRow r(il2);
  for (integer i = 1; i <= il2; ++i) r.q[FullRow::at(i, 3)] = 1.0;  // would be far supersaturated
  r.run(1, il2, msg);
  for (integer i = 1; i <= il2; ++i) {
    for (integer k = 2; k <= msg + 1; ++k) {
      expect_same_bits(r.M(i, k, k + 1), 0.0, "amount of a missing moisture level");
      expect_same_bits(r.tac[FullRow::at(i, k)], 0.0, "tac of a missing moisture level");
    }
    expect_same_bits(r.q[FullRow::at(i, 3)], 1.0, "q of a missing moisture level");
  }
}

}  // namespace
}  // namespace nephrun::testing
