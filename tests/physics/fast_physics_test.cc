// relhum4 and clouds6_layers against their references (relhum4_reference,
// clouds6_layers_reference), bit for bit in every array they write, work
// storage included: on rows of random columns of every kind (saturated,
// dry, cold, warm, at the freezing point, below the moisture levels, one
// level, rows that are not a multiple of the chunk width), with hostile
// values and the traps off (where the fast routines hand over to the
// reference), and with the traps on where the reference traps: the same
// operation must trap.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "physics_fixture.h"

namespace nephrun::testing {
namespace {

using FastPhysicsTest = PhysicsTest;

constexpr real kInf = std::numeric_limits<real>::infinity();
const real kNan = std::numeric_limits<real>::quiet_NaN();

// Every array of a row, compared bit for bit; the first difference of each
// array is reported.
void expect_rows_same(const std::vector<std::vector<real>*>& fast, const std::vector<std::vector<real>*>& ref,
                      const std::vector<std::string>& names, const std::string& what) {
  for (std::size_t n = 0; n < fast.size(); ++n) expect_same_bits(*fast[n], *ref[n], what + " " + names[n]);
}

// Kinds of column of the random rows.
enum class Kind { plausible, saturated, supersaturated, dry, cold, warm, freezing, tiny };
constexpr Kind kKinds[] = {Kind::plausible, Kind::saturated, Kind::supersaturated, Kind::dry,
                           Kind::cold,      Kind::warm,      Kind::freezing,       Kind::tiny};

// relhum4 on points il1 ... il2 of a row, or its reference.
void run_relhum4(Relhum4Storage& r, bool reference, integer il1, integer il2, integer msg) {
  if (!reference) return r.run(il1, il2, msg);
  relhum4_reference(r.row(msg), r.points(il1, il2), r.work());
}

struct Relhum4Pair {
  Relhum4Storage fast, ref;
  Relhum4Pair(integer ilg, integer ilev) : fast(ilg, ilev), ref(ilg, ilev) {}

  void run(integer il1, integer il2, integer msg) {
    run_relhum4(fast, false, il1, il2, msg);
    run_relhum4(ref, true, il1, il2, msg);
  }
  void expect_same(const std::string& what) {
    std::vector<std::vector<real>*> f{&fast.rh, &fast.t, &fast.q, &fast.p}, r{&ref.rh, &ref.t, &ref.q, &ref.p};
    std::vector<std::string> names{"rh", "t", "q", "p"};
    for (std::size_t n = 0; n < fast.vec.size(); ++n) {
      f.push_back(&fast.vec[n]);
      r.push_back(&ref.vec[n]);
      names.push_back("work vector " + std::to_string(n));
    }
    expect_rows_same(f, r, names, what);
  }
};

// Column i of both rows: a plausible column of the given kind, with random
// humidity, surface pressure and ground temperature.
void set_relhum4_column(Relhum4Pair& p, integer i, Kind kind, std::mt19937_64& rng) {
  std::uniform_real_distribution<real> u(0.0, 1.0);
  const real ps = 50000.0 + 52000.0 * u(rng);
  real tsurf = 230.0 + 85.0 * u(rng);
  if (kind == Kind::cold) tsurf = 200.0 + 30.0 * u(rng);
  if (kind == Kind::warm) tsurf = 300.0 + 15.0 * u(rng);
  const Column col = make_column(p.fast.ilev, 0.001 + 0.01 * u(rng), tsurf);
  for (Relhum4Storage* r : {&p.fast, &p.ref}) r->set_column(i, col, ps);
  for (integer l = 1; l <= p.fast.ilev; ++l) {
    real t = p.fast.T(i, l);
    // Warm levels only where the pressure leaves room for their vapour.
    const bool low = p.fast.SHJ(i, l) * ps > 30000.0;
    if (kind == Kind::warm && low) t = htcp.t1s + 30.0 * u(rng);
    if (kind == Kind::freezing && low) t = l % 3 == 0 ? htcp.t1s : (l % 3 == 1 ? std::nextafter(htcp.t1s, 0.0) : t);
    // Humidity against a rough saturation value, from dry to supersaturated.
    const real tc = t - 273.16;
    // (capped: far above saturation the condensation heats the level beyond
    // what the formulas hold, and the reference traps, as it should.)
    const real qs =
        min_of(0.622 * 6.112 * std::exp(17.67 * tc / (tc + 243.5)) / (p.fast.SHJ(i, l) * ps * 0.01), 0.02);
    real q = qs * 1.3 * u(rng);
    if (kind == Kind::saturated) q = qs * (0.93 + 0.14 * u(rng));
    if (kind == Kind::supersaturated) q = qs * (1.05 + 0.5 * u(rng));
    if (kind == Kind::dry) q = l % 2 == 0 ? 0.0 : q;
    if (kind == Kind::tiny) q = l % 2 == 0 ? 1.0e-300 : 4.0e-320;  // below qmin; a subnormal
    for (Relhum4Storage* r : {&p.fast, &p.ref}) {
      r->T(i, l) = t;
      r->Q(i, l) = q;
    }
  }
}

TEST_F(FastPhysicsTest, Relhum4MatchesTheReferenceOnRandomRows) {
  struct Case {
    integer ilg, il1, il2, ilev, msg;
  };
  // Widths around the chunk width (32) and the row of the program; one
  // level; moisture levels below the top; a point range not starting at 1.
  const Case cases[] = {{1, 1, 1, 1, 0},      {5, 1, 5, 7, 0},       {31, 1, 31, 12, 0},  {33, 1, 33, 12, 2},
                        {64, 1, 64, 20, 0},   {97, 3, 95, 30, 5},    {193, 1, 192, 100, 0}, {193, 1, 192, 100, 3},
                        {40, 1, 40, 6, 6},    {40, 9, 40, 9, -2}};
  std::mt19937_64 rng(20240613);
  for (const Case& c : cases) {
    for (const Kind kind : kKinds) {
      Relhum4Pair p(c.ilg, c.ilev);
      for (integer i = 1; i <= c.ilg; ++i) {
        // The row's kind at most points, the others mixed.
        const Kind k = i % 4 == 3 ? kKinds[rng() % std::size(kKinds)] : kind;
        set_relhum4_column(p, i, k, rng);
      }
      p.run(c.il1, c.il2, c.msg);
      p.expect_same("ilg " + std::to_string(c.ilg) + " ilev " + std::to_string(c.ilev) + " msg " +
                    std::to_string(c.msg) + " kind " + std::to_string(static_cast<int>(kind)));
    }
  }
}

// Storage of the layer passes for two rows, with the bands of their own.
struct Clouds6Pair {
  Clouds6Storage fast, ref;
  std::vector<real> amount_fast, emitted_fast, amount_ref, emitted_ref;
  Clouds6Pair(integer ilg, integer lev)
      : fast(ilg, lev), ref(ilg, lev),
        amount_fast(static_cast<std::size_t>(ilg * (lev + 1)), kSentinel), emitted_fast(amount_fast),
        amount_ref(amount_fast), emitted_ref(amount_fast) {}

  void run(integer il1, integer il2) {
    const OverlapBands bf{amount_fast.data(), emitted_fast.data(), fast.ilg};
    const OverlapBands br{amount_ref.data(), emitted_ref.data(), ref.ilg};
    clouds6_layers(bf, fast.row(), fast.points(il1, il2), fast.work());
    clouds6_layers_reference(br, ref.row(), ref.points(il1, il2), ref.work());
  }
  void expect_same(const std::string& what) {
    std::vector<std::vector<real>*> f{&fast.tac, &fast.cg, &fast.radeqv, &fast.wcl, &fast.wcd, &amount_fast,
                                      &emitted_fast};
    std::vector<std::vector<real>*> r{&ref.tac, &ref.cg, &ref.radeqv, &ref.wcl, &ref.wcd, &amount_ref,
                                      &emitted_ref};
    std::vector<std::string> names{"tac", "cg", "radeqv", "wcl", "wcd", "amount", "emitted"};
    for (std::size_t n = 0; n < fast.arr.size(); ++n) {
      f.push_back(&fast.arr[n]);
      r.push_back(&ref.arr[n]);
      names.push_back("work array " + std::to_string(n));
    }
    for (std::size_t n = 0; n < fast.vec.size(); ++n) {
      f.push_back(&fast.vec[n]);
      r.push_back(&ref.vec[n]);
      names.push_back("work vector " + std::to_string(n));
    }
    expect_rows_same(f, r, names, what);
  }
  template <class F>
  void both(F f) {
    f(fast);
    f(ref);
  }
};

void set_clouds6_column(Clouds6Pair& p, integer i, Kind kind, std::mt19937_64& rng) {
  std::uniform_real_distribution<real> u(0.0, 1.0);
  real tsurf = 230.0 + 85.0 * u(rng);
  if (kind == Kind::cold) tsurf = 200.0 + 30.0 * u(rng);
  const Column col = make_column(p.fast.lev - 1, 0.001 + 0.01 * u(rng), tsurf);
  const real ps = 50000.0 + 52000.0 * u(rng);
  const real gc = u(rng) < 0.4 ? -1.0 : (u(rng) < 0.5 ? 0.0 : 1.0);
  std::vector<real> t(static_cast<std::size_t>(p.fast.lev)), h(t.size());
  for (integer k = 2; k <= p.fast.lev; ++k) {
    const auto u_k = static_cast<std::size_t>(k - 1);
    real tk = col.t[u_k - 1];
    if (kind == Kind::warm) tk = htcp.t1s + 40.0 * u(rng);
    if (kind == Kind::freezing) tk = k % 2 == 0 ? htcp.t1s : std::nextafter(htcp.t1s, 0.0);
    t[u_k] = tk;
    // Relative humidity from 0 to 1, with the cloud thresholds exactly.
    real hk = u(rng);
    if (kind == Kind::saturated || kind == Kind::supersaturated) hk = 0.9 + 0.1 * u(rng);
    if (kind == Kind::dry) hk = 0.0;
    if (kind == Kind::tiny) hk = k % 3 == 0 ? adjpcp.hm : (k % 3 == 1 ? adjpcp.hm + 0.001 * (1.0 - adjpcp.hm) : 1.0);
    h[u_k] = hk;
  }
  p.both([&](Clouds6Storage& r) {
    r.set_column(i, col, ps);
    r.gc[static_cast<std::size_t>(i - 1)] = gc;
    for (integer k = 2; k <= r.lev; ++k) {
      r.T(i, k) = t[static_cast<std::size_t>(k - 1)];
      r.H(i, k) = h[static_cast<std::size_t>(k - 1)];
    }
  });
}

TEST_F(FastPhysicsTest, Clouds6LayersMatchTheReferenceOnRandomRows) {
  struct Case {
    integer ilg, il1, il2, lev;
  };
  const Case cases[] = {{1, 1, 1, 2},    {5, 1, 5, 3},     {31, 1, 31, 12}, {33, 1, 33, 12},
                        {64, 1, 64, 20}, {97, 3, 95, 30},  {193, 1, 192, 101}};
  std::mt19937_64 rng(61320240);
  for (const Case& c : cases) {
    for (const Kind kind : kKinds) {
      Clouds6Pair p(c.ilg, c.lev);
      for (integer i = 1; i <= c.ilg; ++i) {
        const Kind k = i % 4 == 3 ? kKinds[rng() % std::size(kKinds)] : kind;
        set_clouds6_column(p, i, k, rng);
      }
      p.run(c.il1, c.il2);
      p.expect_same("ilg " + std::to_string(c.ilg) + " lev " + std::to_string(c.lev) + " kind " +
                    std::to_string(static_cast<int>(kind)));
    }
  }
}

// Cloud amounts at 0.001 (exactly 0.001 has no optical thickness), for
// both routines. An amount of exactly 0.001 needs 1 - h0 to be a multiple
// of 1000 units in the last place: layer 2 of many columns at temperatures
// below freezing, each at the humidity h0 + (1 - h0) * 0.001 of its own
// critical humidity, gives some (the others lie a rounding above or below).
// Layer 3 is cloudy, so that layer 2's neighbour counts for its layer factor.
TEST_F(FastPhysicsTest, Clouds6LayersMatchTheReferenceAtTheCloudThreshold) {
  const integer n = 8192, lev = 3;
  Clouds6Pair p(n, lev);
  std::mt19937_64 rng(3);
  for (integer i = 1; i <= n; ++i) set_clouds6_column(p, i, Kind::plausible, rng);
  p.both([&](Clouds6Storage& r) {
    for (integer i = 1; i <= n; ++i) {
      // Layer 3 at the same temperature: the work vector h0 ends with its
      // value, which is then layer 2's as well.
      r.T(i, 2) = htcp.t1s - 0.001 * static_cast<real>(i);
      r.T(i, 3) = r.T(i, 2);
      r.H(i, 3) = 0.99;
    }
  });
  p.run(1, n);
  std::vector<real> h(static_cast<std::size_t>(n));
  for (integer i = 1; i <= n; ++i) {
    const real h0 = p.ref.h0(i);
    h[static_cast<std::size_t>(i - 1)] = h0 + (1.0 - h0) * 0.001;
  }
  p.both([&](Clouds6Storage& r) {
    for (integer i = 1; i <= n; ++i) r.H(i, 2) = h[static_cast<std::size_t>(i - 1)];
  });
  p.run(1, n);
  integer at_threshold = 0;
  for (integer i = 1; i <= n; ++i) at_threshold += p.amount_ref[p.ref.at(i, 2)] == 0.001 ? 1 : 0;
  ASSERT_GT(at_threshold, 0) << "no column with an amount of exactly 0.001";
  p.expect_same("at the threshold");
}

TEST_F(FastPhysicsTest, ComparisonOfWholeRowsFailsOnAForcedDifference) {
  std::mt19937_64 rng(7);
  Relhum4Pair p(40, 10);
  for (integer i = 1; i <= 40; ++i) set_relhum4_column(p, i, Kind::saturated, rng);
  p.run(1, 40, 0);
  p.expect_same("unchanged");
  p.fast.Q(37, 9) = std::nextafter(p.fast.Q(37, 9), 1.0);
  EXPECT_NONFATAL_FAILURE(p.expect_same("forced"), "forced q");

  Clouds6Pair c(40, 10);
  for (integer i = 1; i <= 40; ++i) set_clouds6_column(c, i, Kind::saturated, rng);
  c.run(1, 40);
  c.expect_same("unchanged");
  c.emitted_fast[35 + 5 * 40] = -c.emitted_fast[35 + 5 * 40];
  EXPECT_NONFATAL_FAILURE(c.expect_same("forced"), "forced emitted");
}

// Hostile values, traps off: wherever the fast evaluation raises a trapping
// flag or meets a NaN it hands over to the reference, and the results are
// the reference's whatever the point at which it hands over.
class FastPhysicsWithoutTraps : public PhysicsTest {
 protected:
  void SetUp() override {
    PhysicsTest::SetUp();
    fedisableexcept(FE_ALL_EXCEPT);
  }
};

struct Hostile {
  const char* what;
  real value;
};
const Hostile kHostile[] = {{"nan", kNan},       {"inf", kInf},     {"-inf", -kInf}, {"zero", 0.0},
                            {"-zero", -0.0},      {"huge", 1.0e300}, {"tiny", 1.0e-310}, {"negative", -5.0}};

TEST_F(FastPhysicsWithoutTraps, Relhum4HandsOverToTheReferenceAtAnyPoint) {
  std::mt19937_64 rng(99);
  for (const Hostile& bad : kHostile) {
    for (int field = 0; field < 4; ++field) {
      for (const integer at : {1, 32, 33, 70}) {
        Relhum4Pair p(70, 8);
        for (integer i = 1; i <= 70; ++i) set_relhum4_column(p, i, kKinds[i % std::size(kKinds)], rng);
        for (Relhum4Storage* r : {&p.fast, &p.ref}) {
          real& v = field == 0 ? r->T(at, 4) : field == 1 ? r->Q(at, 4) : field == 2 ? r->DEL(at, 5) : r->SHJ(at, 6);
          v = bad.value;
        }
        p.run(1, 70, 0);
        p.expect_same(std::string(bad.what) + " in field " + std::to_string(field) + " at point " +
                      std::to_string(at));
      }
    }
  }
}

TEST_F(FastPhysicsWithoutTraps, Clouds6LayersHandOverToTheReferenceAtAnyPoint) {
  std::mt19937_64 rng(98);
  for (const Hostile& bad : kHostile) {
    for (int field = 0; field < 5; ++field) {
      for (const integer at : {1, 32, 33, 70}) {
        Clouds6Pair p(70, 9);
        for (integer i = 1; i <= 70; ++i) set_clouds6_column(p, i, kKinds[i % std::size(kKinds)], rng);
        p.both([&](Clouds6Storage& r) {
          const std::size_t u = r.at(at, 5);
          real& v = field == 0 ? r.t[u] : field == 1 ? r.h[u] : field == 2 ? r.shtj[u] : field == 3 ? r.tf[u]
                                                                                                     : r.shj[u];
          v = bad.value;
        });
        p.run(1, 70);
        p.expect_same(std::string(bad.what) + " in field " + std::to_string(field) + " at point " +
                      std::to_string(at));
      }
    }
  }
}

// With the traps on, a row whose reference traps traps in the fast routine
// too, at the same kind of exception: the child reports the kind.
void report_fpe(int, siginfo_t* info, void*) {
  char line[32];
  const int n = std::snprintf(line, sizeof line, "trap %d\n", info->si_code);
  (void)!write(2, line, static_cast<std::size_t>(n));
  _exit(3);
}
void report_traps() {
  struct sigaction sa {};
  sa.sa_sigaction = report_fpe;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGFPE, &sa, nullptr);
}

TEST_F(FastPhysicsTest, Relhum4TrapsWhereTheReferenceTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    int field;  // 0 t, 1 q, 2 shj
    real value;
    int code;
  };
  const Case cases[] = {{"zero temperature", 0, 0.0, FPE_FLTDIV},
                        {"nan temperature", 0, kNan, FPE_FLTINV},
                        {"nan humidity", 1, kNan, FPE_FLTINV},
                        {"infinite humidity", 1, kInf, FPE_FLTINV}};
  for (const Case& c : cases) {
    for (const bool reference : {false, true}) {
      std::mt19937_64 rng(5);
      Relhum4Pair p(50, 6);
      for (integer i = 1; i <= 50; ++i) set_relhum4_column(p, i, Kind::plausible, rng);
      Relhum4Storage& r = p.fast;
      real& v = c.field == 0 ? r.T(40, 3) : c.field == 1 ? r.Q(40, 3) : r.SHJ(40, 3);
      v = c.value;
      const std::string expected = "trap " + std::to_string(c.code);
      EXPECT_EXIT(
          {
            report_traps();
            run_relhum4(r, reference, 1, 50, 0);
            _exit(0);
          },
          ::testing::ExitedWithCode(3), expected)
          << c.what << (reference ? " (reference)" : " (fast)");
    }
  }
}

// A level of zero thickness divides by zero in the fast evaporation limit
// -dqr / del, which the reference evaluates only where the level takes up
// water. Under condensing levels, at a level that condenses itself, the
// reference does not trap: neither may the fast routine (the flag it raised
// is held, it hands over, and the reference finishes in the caller's
// environment), and the results are the reference's. Points with water from
// above give a division by zero alone; the top level (nothing from above)
// gives 0 / 0.
TEST_F(FastPhysicsTest, Relhum4OnAZeroThicknessLevelTrapsNowhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const integer level : {1, 4}) {
    std::mt19937_64 rng(17);
    Relhum4Pair p(40, 6);
    for (integer i = 1; i <= 40; ++i) set_relhum4_column(p, i, Kind::supersaturated, rng);
    for (Relhum4Storage* r : {&p.fast, &p.ref}) {
      for (const integer i : {3, 33, 40}) r->DEL(i, level) = 0.0;
    }
    const std::string what = "zero thickness at level " + std::to_string(level);
    for (const bool reference : {true, false}) {
      EXPECT_EXIT(
          {
            report_traps();
            Relhum4Storage& r = reference ? p.ref : p.fast;
            run_relhum4(r, reference, 1, 40, 0);
            _exit(0);
          },
          ::testing::ExitedWithCode(0), "")
          << what << (reference ? " (the reference must not trap: the level must condense)" : " (fast)");
    }
    p.run(1, 40, 0);
    p.expect_same(what);
  }
}

TEST_F(FastPhysicsTest, Clouds6LayersTrapWhereTheReferenceTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    int field;  // 0 lid sigma, 1 t, 2 tf
    real value;
    int code;
  };
  const Case cases[] = {{"lid at sigma 0", 0, 0.0, FPE_FLTDIV},
                        {"nan temperature", 1, kNan, FPE_FLTINV},
                        {"zero half-level temperature", 2, 0.0, FPE_FLTDIV}};
  for (const Case& c : cases) {
    for (const bool reference : {false, true}) {
      std::mt19937_64 rng(6);
      Clouds6Pair p(50, 7);
      for (integer i = 1; i <= 50; ++i) set_clouds6_column(p, i, Kind::plausible, rng);
      Clouds6Storage& r = p.fast;
      if (c.field == 0) r.shtj[r.at(45, 1)] = c.value;
      if (c.field == 1) r.T(45, 4) = c.value;
      if (c.field == 2) r.tf[r.at(45, 3)] = c.value;
      const std::string expected = "trap " + std::to_string(c.code);
      const auto child = [&] {
        report_traps();
        const OverlapBands b{p.amount_fast.data(), p.emitted_fast.data(), r.ilg};
        const auto call = [&](auto&&... a) { reference ? clouds6_layers_reference(a...) : clouds6_layers(a...); };
        call(b, r.row(), r.points(1, 50), r.work());
        _exit(0);
      };
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(3), expected)
          << c.what << (reference ? " (reference)" : " (fast)");
    }
  }
}

}  // namespace
}  // namespace nephrun::testing
