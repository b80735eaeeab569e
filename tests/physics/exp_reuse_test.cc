// relhum4 followed by clouds6_layers on the exponentials relhum4 leaves
// (VapourExponentials), laid out as the row diagnostics lay them out (relhum4
// on model levels, clouds6 on layers, layer k = level k - 1), against the
// reference pair relhum4_reference and clouds6_layers_reference: bit for bit
// in every array either writes, on random rows of every kind of level, with
// stored values that do not hold for clouds6's temperature, with hostile
// values and the traps off, and with the traps on where the reference traps.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "physics_fixture.h"

namespace nephrun::testing {
namespace {

using ExpReuseTest = PhysicsTest;

constexpr real kInf = std::numeric_limits<real>::infinity();
const real kNan = std::numeric_limits<real>::quiet_NaN();

// Kinds of level: what relhum4 does there and which exponentials count.
enum class Level { dry, moist, condensing, supersaturated, cold, warm, freezing, below_freezing };
constexpr Level kLevels[] = {Level::dry,  Level::moist, Level::condensing, Level::supersaturated,
                             Level::cold, Level::warm,  Level::freezing,   Level::below_freezing};

// One row of the physics for both pairs: relhum4 storage (ilev model levels)
// and clouds6 storage (ilev + 1 layers) of the same columns.
struct RowPair {
  integer ilg, ilev;
  Relhum4Storage rel_fast, rel_ref;
  Clouds6Storage cl_fast, cl_ref;
  std::vector<real> amount_fast, emitted_fast, amount_ref, emitted_ref;
  std::vector<real> temp, ef, ew, ei;  // (ilg, ilev + 1), laid out as the layers
  std::vector<real> t_in;              // the temperatures relhum4 started from

  RowPair(integer ilg_, integer ilev_)
      : ilg(ilg_), ilev(ilev_), rel_fast(ilg_, ilev_), rel_ref(ilg_, ilev_), cl_fast(ilg_, ilev_ + 1),
        cl_ref(ilg_, ilev_ + 1), amount_fast(static_cast<std::size_t>(ilg_ * (ilev_ + 2)), kSentinel),
        emitted_fast(amount_fast), amount_ref(amount_fast), emitted_ref(amount_fast),
        temp(static_cast<std::size_t>(ilg_ * (ilev_ + 1)), kSentinel), ef(temp), ew(temp), ei(temp) {}

  VapourExponentials layers() { return VapourExponentials{temp.data(), ef.data(), ew.data(), ei.data()}; }
  VapourExponentials levels() {
    const VapourExponentials e = layers();
    return VapourExponentials{e.temp + ilg, e.ef + ilg, e.ew + ilg, e.ei + ilg};
  }
  std::size_t layer_at(integer i, integer k) const { return static_cast<std::size_t>((i - 1) + (k - 1) * ilg); }

  // Column i: plausible, with level kinds drawn by kind_of(l).
  template <class KindOf>
  void set_column(integer i, KindOf kind_of, std::mt19937_64& rng) {
    std::uniform_real_distribution<real> u(0.0, 1.0);
    const real ps = 50000.0 + 52000.0 * u(rng);
    const Column col = make_column(ilev, 0.001 + 0.01 * u(rng), 200.0 + 110.0 * u(rng));
    for (Relhum4Storage* r : {&rel_fast, &rel_ref}) r->set_column(i, col, ps);
    const real gc = u(rng) < 0.5 ? -1.0 : 0.0;
    for (Clouds6Storage* c : {&cl_fast, &cl_ref}) {
      c->set_column(i, col, ps);
      c->gc[static_cast<std::size_t>(i - 1)] = gc;
    }
    for (integer l = 1; l <= ilev; ++l) {
      const Level kind = kind_of(l);
      const bool low = rel_fast.SHJ(i, l) * ps > 30000.0;  // room for the vapour of warm levels
      real t = rel_fast.T(i, l);
      if (kind == Level::cold) t = 200.0 + 30.0 * u(rng);
      if (kind == Level::warm && low) t = htcp.t1s + 30.0 * u(rng);
      if (kind == Level::freezing) t = htcp.t1s;
      if (kind == Level::below_freezing) t = std::nextafter(htcp.t1s, 0.0);
      const real tc = t - 273.16;
      const real qs =
          min_of(0.622 * 6.112 * std::exp(17.67 * tc / (tc + 243.5)) / (rel_fast.SHJ(i, l) * ps * 0.01), 0.02);
      real q = qs * (0.2 + 0.6 * u(rng));
      if (kind == Level::dry) q = 0.0;
      if (kind == Level::condensing || kind == Level::freezing || kind == Level::below_freezing) {
        q = qs * (0.95 + 0.1 * u(rng));
      }
      if (kind == Level::supersaturated) q = qs * (1.05 + 0.5 * u(rng));
      for (Relhum4Storage* r : {&rel_fast, &rel_ref}) {
        r->T(i, l) = t;
        r->Q(i, l) = q;
      }
    }
  }
  void set_random_row(std::mt19937_64& rng) {
    for (integer i = 1; i <= ilg; ++i) set_column(i, [&](integer) { return kLevels[rng() % std::size(kLevels)]; }, rng);
  }

  // The temperatures and humidities relhum4 left, as the layers of clouds6
  // (0 above the moisture levels, as the row diagnostics set them).
  static void hand_on(Relhum4Storage& r, Clouds6Storage& c, integer il1, integer il2, integer msg) {
    for (integer l = 1; l <= r.ilev; ++l) {
      for (integer i = il1; i <= il2; ++i) {
        c.T(i, l + 1) = r.T(i, l);
        c.H(i, l + 1) = l <= msg ? 0.0 : r.RH(i, l);
      }
    }
  }
  void relhum4_fast(integer il1, integer il2, integer msg) {
    t_in = rel_fast.t;
    // Stale values that would hold for the temperatures relhum4 starts from,
    // as a row before may have left them: relhum4 must replace every one.
    for (std::size_t n = 0; n < t_in.size(); ++n) {
      temp[n + static_cast<std::size_t>(ilg)] = t_in[n];
      ef[n + static_cast<std::size_t>(ilg)] = ew[n + static_cast<std::size_t>(ilg)] = 0.5;
      ei[n + static_cast<std::size_t>(ilg)] = 0.5;
    }
    const VapourExponentials e = levels();
    relhum4(rel_fast.row(msg), rel_fast.points(il1, il2), rel_fast.work(), &e);
    hand_on(rel_fast, cl_fast, il1, il2, msg);
  }
  void clouds6_fast(integer il1, integer il2) {
    const OverlapBands b{amount_fast.data(), emitted_fast.data(), ilg};
    const VapourExponentials e = layers();
    clouds6_layers(b, cl_fast.row(), cl_fast.points(il1, il2), cl_fast.work(), &e);
  }
  void run_fast(integer il1, integer il2, integer msg) {
    relhum4_fast(il1, il2, msg);
    clouds6_fast(il1, il2);
  }
  void run_reference(integer il1, integer il2, integer msg) {
    relhum4_reference(rel_ref.row(msg), rel_ref.points(il1, il2), rel_ref.work());
    hand_on(rel_ref, cl_ref, il1, il2, msg);
    clouds6_reference(il1, il2);
  }
  void clouds6_reference(integer il1, integer il2) {
    const OverlapBands b{amount_ref.data(), emitted_ref.data(), ilg};
    clouds6_layers_reference(b, cl_ref.row(), cl_ref.points(il1, il2), cl_ref.work());
  }
  void run(integer il1, integer il2, integer msg) {
    run_fast(il1, il2, msg);
    run_reference(il1, il2, msg);
  }

  // Every array of both routines, bit for bit.
  void expect_same(const std::string& what) const {
    const auto same = [&](const std::vector<real>& f, const std::vector<real>& r, const std::string& name) {
      expect_same_bits(f, r, what + " " + name);
    };
    same(rel_fast.rh, rel_ref.rh, "rh");
    same(rel_fast.t, rel_ref.t, "t");
    same(rel_fast.q, rel_ref.q, "q");
    same(rel_fast.p, rel_ref.p, "p");
    for (std::size_t n = 0; n < rel_fast.vec.size(); ++n) {
      same(rel_fast.vec[n], rel_ref.vec[n], "relhum4 work vector " + std::to_string(n));
    }
    same(cl_fast.tac, cl_ref.tac, "tac");
    same(cl_fast.cg, cl_ref.cg, "cg");
    same(cl_fast.radeqv, cl_ref.radeqv, "radeqv");
    same(cl_fast.wcl, cl_ref.wcl, "wcl");
    same(cl_fast.wcd, cl_ref.wcd, "wcd");
    same(amount_fast, amount_ref, "amount");
    same(emitted_fast, emitted_ref, "emitted");
    for (std::size_t n = 0; n < cl_fast.arr.size(); ++n) {
      same(cl_fast.arr[n], cl_ref.arr[n], "clouds6 work array " + std::to_string(n));
    }
    for (std::size_t n = 0; n < cl_fast.vec.size(); ++n) {
      same(cl_fast.vec[n], cl_ref.vec[n], "clouds6 work vector " + std::to_string(n));
    }
  }

  // Whether the stored values of layer k at point i hold for the layer's
  // temperature (clouds6 takes them there).
  bool holds(integer i, integer k) const {
    return std::bit_cast<std::uint64_t>(temp[layer_at(i, k)]) ==
           std::bit_cast<std::uint64_t>(cl_fast.t[cl_fast.at(i, k)]);
  }
};

// How often the rows met each case of the stored exponentials.
struct Tally {
  long taken_at_t = 0;        // held for T, where relhum4 did not condense (T1 = T)
  long taken_at_t1 = 0;       // held for T1 != T (condensed, nothing left supersaturated)
  long not_taken = 0;         // supersaturation left (T differs from T1), or the reference finished
  long taken_cold = 0;        // held, with the weight's and the ice's (T < t1s)
  long not_evaluated = 0;     // held, weight's and ice's marked as not evaluated (T >= t1s)
};

// Checks the stored exponentials of every layer against calls on clouds6's
// own arguments for the layer's temperature, wherever they hold for it, and
// that they hold nowhere above the moisture levels.
void check_left(const RowPair& p, integer il1, integer il2, integer msg, Tally& tally, const std::string& what) {
  for (integer k = 2; k <= p.ilev + 1; ++k) {
    for (integer i = il1; i <= il2; ++i) {
      const std::size_t u = p.layer_at(i, k);
      const real tt = p.cl_fast.t[p.cl_fast.at(i, k)];
      const std::string where = what + " point " + std::to_string(i) + " layer " + std::to_string(k);
      if (k - 1 <= msg) {
        EXPECT_FALSE(p.holds(i, k)) << where;
        continue;
      }
      if (!p.holds(i, k)) {
        ++tally.not_taken;
        continue;
      }
      const real t_in = p.t_in[static_cast<std::size_t>((i - 1) + (k - 2) * p.ilg)];
      ++(std::bit_cast<std::uint64_t>(t_in) == std::bit_cast<std::uint64_t>(tt) ? tally.taken_at_t
                                                                                 : tally.taken_at_t1);
      const real d = htcp.t1s - tt;
      expect_same_bits(p.ew[u], std::exp(eps.a - eps.b / tt), where + " ew");
      if (tt >= htcp.t1s) {
        ++tally.not_evaluated;
        EXPECT_EQ(p.ef[u], -1.0) << where;
        EXPECT_EQ(p.ei[u], -1.0) << where;
      } else {
        ++tally.taken_cold;
        expect_same_bits(p.ef[u], std::exp(-((d * d) * 0.003102)), where + " ef");
        expect_same_bits(p.ei[u], std::exp(epsice.aice - epsice.bice / tt), where + " ei");
      }
    }
  }
}


TEST_F(ExpReuseTest, FastPairMatchesTheReferencePairOnRandomRows) {
  struct Case {
    integer ilg, il1, il2, ilev, msg;
  };
  // Widths around the chunk width (32) and the row of the program; one
  // level; moisture levels below the top, or none; a point range not
  // starting at 1.
  const Case cases[] = {{1, 1, 1, 1, 0},  {5, 1, 5, 7, 0},    {33, 1, 33, 12, 2},     {64, 1, 64, 20, 0},
                        {97, 3, 95, 30, 5}, {193, 1, 192, 100, 0}, {193, 1, 192, 100, 3}, {40, 9, 40, 9, -2},
                        {40, 1, 40, 6, 9}};
  std::mt19937_64 rng(20261220);
  Tally tally;
  for (const Case& c : cases) {
    for (int row = 0; row < 3; ++row) {
      RowPair p(c.ilg, c.ilev);
      p.set_random_row(rng);
      p.run(c.il1, c.il2, c.msg);
      const std::string what = "ilg " + std::to_string(c.ilg) + " ilev " + std::to_string(c.ilev) + " msg " +
                               std::to_string(c.msg) + " row " + std::to_string(row);
      p.expect_same(what);
      check_left(p, c.il1, c.il2, c.msg, tally, what);
    }
  }
  // Every case of the stored values was met.
  EXPECT_GT(tally.taken_at_t, 1000);
  EXPECT_GT(tally.taken_at_t1, 100);
  EXPECT_GT(tally.not_taken, 100);
  EXPECT_GT(tally.taken_cold, 1000);
  EXPECT_GT(tally.not_evaluated, 100);
}

// The stored values are taken where they hold, and only there: a wrong value
// where they hold shows in the results; wrong values where they do not, or
// marks of not evaluated where clouds6 needs the weight's and the ice's,
// change nothing.
TEST_F(ExpReuseTest, StoredValuesAreTakenOnlyWhereTheyHold) {
  std::mt19937_64 rng(31);
  const integer ilg = 70, ilev = 12;
  const auto prepared = [&] {
    RowPair p(ilg, ilev);
    p.set_random_row(rng);
    p.relhum4_fast(1, ilg, 0);
    p.run_reference(1, ilg, 0);  // clouds6 again below, on the same layers
    return p;
  };
  struct Case {
    const char* what;
    bool changes;
    void (*spoil)(RowPair&, integer i, integer k);
  };
  const Case cases[] = {
      {"a wrong ew where it holds", true,
       [](RowPair& p, integer i, integer k) {
         if (p.holds(i, k)) p.ew[p.layer_at(i, k)] *= 2.0;
       }},
      {"a wrong ef where it holds", true,
       [](RowPair& p, integer i, integer k) {
         if (p.holds(i, k) && p.ef[p.layer_at(i, k)] >= 0.0) p.ef[p.layer_at(i, k)] *= 0.5;
       }},
      {"wrong values where they do not hold", false,
       [](RowPair& p, integer i, integer k) {
         if (!p.holds(i, k)) p.ef[p.layer_at(i, k)] = p.ew[p.layer_at(i, k)] = p.ei[p.layer_at(i, k)] = 3.0;
       }},
      {"weight's and ice's marked not evaluated", false,
       [](RowPair& p, integer i, integer k) { p.ef[p.layer_at(i, k)] = p.ei[p.layer_at(i, k)] = -1.0; }},
      {"a temperature one ulp away", false,
       [](RowPair& p, integer i, integer k) {
         if (i % 2 == 0) {
           real& t = p.temp[p.layer_at(i, k)];
           t = std::nextafter(t, 0.0);
           p.ew[p.layer_at(i, k)] = 5.0;
         }
       }},
  };
  for (const Case& c : cases) {
    RowPair p = prepared();
    for (integer k = 2; k <= ilev + 1; ++k)
      for (integer i = 1; i <= ilg; ++i) c.spoil(p, i, k);
    p.clouds6_fast(1, ilg);
    p.clouds6_reference(1, ilg);
    if (c.changes) {
      EXPECT_NE(p.emitted_fast, p.emitted_ref) << c.what;
    } else {
      p.expect_same(c.what);
    }
  }
}

// Hostile values, traps off: wherever either fast routine hands over to the
// reference, the results are the reference's, and the exponentials relhum4
// leaves hold for their temperature or for none.
class ExpReuseWithoutTraps : public PhysicsTest {
 protected:
  void SetUp() override {
    PhysicsTest::SetUp();
    fedisableexcept(FE_ALL_EXCEPT);
  }
};

TEST_F(ExpReuseWithoutTraps, HandOversKeepThePairTheReferencePair) {
  struct Hostile {
    const char* what;
    real value;
  };
  const Hostile hostile[] = {{"nan", kNan},   {"inf", kInf},         {"-inf", -kInf}, {"zero", 0.0},
                             {"-zero", -0.0}, {"huge", 1.0e300}, {"tiny", 1.0e-310}, {"negative", -5.0}};
  std::mt19937_64 rng(77);
  Tally tally;
  for (const Hostile& bad : hostile) {
    for (int field = 0; field < 5; ++field) {  // relhum4's t, q, del; clouds6's tf, shtj
      for (const integer at : {1, 32, 33, 70}) {
        RowPair p(70, 8);
        p.set_random_row(rng);
        if (field == 0) p.rel_fast.T(at, 4) = p.rel_ref.T(at, 4) = bad.value;
        if (field == 1) p.rel_fast.Q(at, 4) = p.rel_ref.Q(at, 4) = bad.value;
        if (field == 2) p.rel_fast.DEL(at, 5) = p.rel_ref.DEL(at, 5) = bad.value;
        if (field == 3) p.cl_fast.tf[p.cl_fast.at(at, 6)] = p.cl_ref.tf[p.cl_ref.at(at, 6)] = bad.value;
        if (field == 4) p.cl_fast.shtj[p.cl_fast.at(at, 3)] = p.cl_ref.shtj[p.cl_ref.at(at, 3)] = bad.value;
        p.run(1, 70, 0);
        const std::string what =
            std::string(bad.what) + " in field " + std::to_string(field) + " at point " + std::to_string(at);
        p.expect_same(what);
        check_left(p, 1, 70, 0, tally, what);
      }
    }
  }
  EXPECT_GT(tally.taken_at_t, 1000);
}

// With the traps on, a row whose reference pair traps traps in the fast pair
// too, at the same kind of exception: the child reports the kind.
void report_fpe(int, siginfo_t* info, void*) {
  char line[32];
  const int n = std::snprintf(line, sizeof line, "trap %d\n", info->si_code);
  (void)!write(2, line, static_cast<std::size_t>(n));
  _exit(3);
}

TEST_F(ExpReuseTest, FastPairTrapsWhereTheReferencePairTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    int field;  // 0 relhum4's t, 1 relhum4's q, 2 clouds6's tf, 3 clouds6's lid sigma
    integer level;
    real value;
    int code;
  };
  const Case cases[] = {{"zero temperature", 0, 3, 0.0, FPE_FLTDIV},
                        {"nan humidity", 1, 3, kNan, FPE_FLTINV},
                        {"zero half-level temperature", 2, 4, 0.0, FPE_FLTDIV},
                        {"lid at sigma 0", 3, 1, 0.0, FPE_FLTDIV}};
  for (const Case& c : cases) {
    for (const bool reference : {false, true}) {
      std::mt19937_64 rng(9);
      RowPair p(50, 6);
      p.set_random_row(rng);
      if (c.field == 0) p.rel_fast.T(40, c.level) = c.value;
      if (c.field == 1) p.rel_fast.Q(40, c.level) = c.value;
      if (c.field == 2) p.cl_fast.tf[p.cl_fast.at(40, c.level)] = c.value;
      if (c.field == 3) p.cl_fast.shtj[p.cl_fast.at(40, c.level)] = c.value;
      if (reference) {
        p.rel_ref = p.rel_fast;
        p.cl_ref = p.cl_fast;
      }
      EXPECT_EXIT(
          {
            struct sigaction sa {};
            sa.sa_sigaction = report_fpe;
            sa.sa_flags = SA_SIGINFO;
            sigaction(SIGFPE, &sa, nullptr);
            if (reference) {
              p.run_reference(1, 50, 0);
            } else {
              p.run_fast(1, 50, 0);
            }
            _exit(0);
          },
          ::testing::ExitedWithCode(3), "trap " + std::to_string(c.code))
          << c.what << (reference ? " (reference)" : " (fast)");
    }
  }
}

}  // namespace
}  // namespace nephrun::testing
