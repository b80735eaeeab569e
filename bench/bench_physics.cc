// relhum4 and clouds6 on one full row (193 points, physics on 1 ... 192) of
// 100 levels of a plausible atmosphere, laid out and called as the row
// diagnostics do, in the program's floating-point environment (traps on,
// flush to zero). Reported per column-level: one column of one model level.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#include "physics/constants.h"
#include "physics/moist.h"

namespace {

using nephrun::integer;
using nephrun::real;

constexpr integer kIlg = 193, kIl1 = 1, kIl2 = kIlg - 1, kNlev = 100;
constexpr integer kLev = kNlev + 1, kLevp1 = kNlev + 2, kMlevp1 = 102;
constexpr real kColumnLevels = static_cast<real>(kIl2 * kNlev);

std::size_t at(integer i, integer l) { return static_cast<std::size_t>((i - 1) + (l - 1) * kIlg); }

real profile_temperature(real sigma, real tsurf) {
  const real tt = tsurf * std::pow(sigma, 0.19);
  return tt > 212.0 ? tt : 212.0 + (212.0 - tt) * 0.1;
}

struct Row {
  std::vector<real> psfc, gc, t, q, h, shj, shtj, dshj, tb, pmid;
  std::vector<real> cmtx, tac, radeqv, wcl, wcd, cg;
  std::vector<std::vector<real>> arrays, vectors;
  std::vector<real> t0, q0;  // the gathered state, before relhum4 adjusts it
  nephrun::Relhum4Work rw{};
  nephrun::Clouds6Work cw{};

  Row() : arrays(9, std::vector<real>(kIlg * (kNlev + 1))), vectors(25, std::vector<real>(kIlg)) {
    const auto n1 = static_cast<std::size_t>(kIlg), n101 = n1 * (kNlev + 1);
    psfc.assign(n1, 0.0);
    gc.assign(n1, 0.0);
    for (auto* a : {&t, &q, &h, &shtj, &tb, &tac, &radeqv, &wcl, &wcd}) a->assign(n101, 0.0);
    for (auto* a : {&shj, &dshj, &pmid}) a->assign(n1 * kNlev, 0.0);
    cg.assign(n1 * 2 * (kNlev + 1), 0.0);
    cmtx.assign(n1 * kMlevp1 * kMlevp1, 0.0);

    for (integer i = kIl1; i <= kIl2; ++i) {
      const real x = static_cast<real>(i) / static_cast<real>(kIl2);
      const real ps = 101000.0 - 30000.0 * std::sin(3.0 * x) * std::sin(3.0 * x);
      const real tsurf = 300.0 - 50.0 * x;
      const real lid = 100.0 / ps;
      psfc[static_cast<std::size_t>(i - 1)] = ps;
      gc[static_cast<std::size_t>(i - 1)] = i % 3 == 0 ? -1.0 : 0.0;
      shtj[at(i, 1)] = lid;
      for (integer l = 1; l <= kNlev; ++l) {
        const real s = static_cast<real>(l) / kNlev;
        shtj[at(i, l + 1)] = l == kNlev ? 1.0 : lid + (1.0 - lid) * (s * s * (3.0 - 2.0 * s) * 0.7 + s * 0.3);
      }
      for (integer l = 1; l <= kNlev; ++l) {
        const real s = std::sqrt(shtj[at(i, l)] * shtj[at(i, l + 1)]);
        shj[at(i, l)] = s;
        dshj[at(i, l)] = shtj[at(i, l + 1)] - shtj[at(i, l)];
        const real tt = profile_temperature(s, tsurf);
        t[at(i, l + 1)] = tt;
        // Relative humidity from 20 % to 110 % against a rough saturation value.
        const real tc = tt - 273.16;
        const real e = 6.112 * std::exp(17.67 * tc / (tc + 243.5));
        const real qs = 0.622 * e / (s * ps * 0.01);
        const real target =
            0.2 + 0.9 * (0.5 + 0.5 * std::sin(0.37 * static_cast<real>(l) + 0.11 * static_cast<real>(i)));
        q[at(i, l + 1)] = target * qs;
      }
      for (integer l = 1; l <= kNlev + 1; ++l) {
        tb[at(i, l)] = profile_temperature(shtj[at(i, l)] > 1e-3 ? shtj[at(i, l)] : 1e-3, tsurf);
      }
    }
    t0 = t;
    q0 = q;

    real* v[25];
    for (int n = 0; n < 25; ++n) v[n] = vectors[static_cast<std::size_t>(n)].data();
    rw = nephrun::relhum4_work(v);
    real* a[9];
    for (int n = 0; n < 9; ++n) a[n] = arrays[static_cast<std::size_t>(n)].data();
    cw = nephrun::clouds6_work(a, v + 17);
  }

  void restore() {
    std::memcpy(t.data(), t0.data(), t.size() * sizeof(real));
    std::memcpy(q.data(), q0.data(), q.size() * sizeof(real));
  }
  void relhum4() {
    nephrun::relhum4(h.data() + kIlg, t.data() + kIlg, q.data() + kIlg, psfc.data(), dshj.data(), shj.data(), kNlev,
                     kIlg, kIl1, kIl2, 0, pmid.data(), rw);
  }
  void clouds6() {
    nephrun::clouds6(cmtx.data(), tac.data(), shj.data(), shtj.data(), tb.data(), t.data(), h.data(), cg.data(),
                     psfc.data(), gc.data(), radeqv.data(), wcl.data(), wcd.data(), cw, kIlg, kIl1, kIl2, kLevp1, kLev,
                     kMlevp1);
  }
  void overlap() {
    nephrun::clouds6_overlap(cmtx.data(), cw.zrdm, cw.cref, cw.eref, kIlg, kIl1, kIl2, kLevp1, kLev, kMlevp1);
  }
};

void per_column_level(benchmark::State& state) {
  state.counters["per_column_level"] =
      benchmark::Counter(kColumnLevels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_relhum4_clouds6(benchmark::State& state) {
  Row row;
  for (auto _ : state) {
    row.restore();  // the gather of the row diagnostics: relhum4 adjusts t and q in place
    row.relhum4();
    row.clouds6();
    benchmark::DoNotOptimize(row.cmtx.data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
}
BENCHMARK(BM_relhum4_clouds6)->Unit(benchmark::kMicrosecond);

void BM_relhum4(benchmark::State& state) {
  Row row;
  for (auto _ : state) {
    row.restore();
    row.relhum4();
    benchmark::DoNotOptimize(row.q.data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
}
BENCHMARK(BM_relhum4)->Unit(benchmark::kMicrosecond);

void BM_clouds6(benchmark::State& state) {
  Row row;
  row.relhum4();
  for (auto _ : state) {
    row.clouds6();
    benchmark::DoNotOptimize(row.cmtx.data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
}
BENCHMARK(BM_clouds6)->Unit(benchmark::kMicrosecond);

// The overlap pass alone (pass 3, quadratic in the levels). It reads only the
// amounts next to the diagonal, which it never writes, so repeating it on the
// same matrix repeats the same work.
void BM_clouds6_overlap(benchmark::State& state) {
  Row row;
  row.relhum4();
  row.clouds6();
  for (auto _ : state) {
    row.overlap();
    benchmark::DoNotOptimize(row.cmtx.data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
  state.counters["per_column_level_pair"] =
      benchmark::Counter(static_cast<real>(kIl2) * static_cast<real>(kLev * (kLev - 1) / 2),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_clouds6_overlap)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  nephrun::spwcon7();
  std::feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID);
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
