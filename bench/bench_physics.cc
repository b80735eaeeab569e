// relhum4 and clouds6 on one full row (193 points, physics on 1 ... 192) of
// 100 levels of a plausible atmosphere, laid out and called as the row
// diagnostics do, in the program's floating-point environment (traps on,
// flush to zero). Reported per column-level: one column of one model level.
//
// BM_rows is the physics of a row on the fast path (relhum4, clouds6_layers
// and the overlap entries of the total cover and four blocks; clouds6_layers
// on the vapour pressure's exponentials relhum4 leaves), BM_rows_reference
// the same with the reference evaluation of relhum4 and the layer passes.
// BM_libm_floor is the C library floor of a row: every exp, log, log10 and
// pow call that the formulas ask for, with the arguments recorded from a
// reference run of this row (and the row diagnostics' own interface
// logarithms, lowest-interface power and log10 of the water content), timed
// alone in loops over the recorded arguments.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <algorithm>
#include <utility>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#include "jobctl/thread_role.h"
#include "physics/constants.h"
#include "physics/moist.h"
#include "physics/moist_reference.h"

namespace {

using nephrun::integer;
using nephrun::real;

constexpr integer kIlg = 193, kIl1 = 1, kIl2 = kIlg - 1, kNlev = 100;
constexpr integer kLev = kNlev + 1, kLevp1 = kNlev + 2, kMlevp1 = 102;
constexpr real kColumnLevels = static_cast<real>(kIl2 * kNlev);
constexpr integer kBlocks = 4;
constexpr integer kBlockTop[kBlocks] = {1, 30, 60, 1}, kBlockBase[kBlocks] = {30, 60, 101, 101};

std::size_t at(integer i, integer l) { return static_cast<std::size_t>((i - 1) + (l - 1) * kIlg); }

real profile_temperature(real sigma, real tsurf) {
  const real tt = tsurf * std::pow(sigma, 0.19);
  return tt > 212.0 ? tt : 212.0 + (212.0 - tt) * 0.1;
}

struct Row {
  std::vector<real> psfc, gc, t, q, h, shj, shtj, dshj, tb, pmid;
  std::vector<real> cmtx, tac, radeqv, wcl, wcd, cg, amount, emitted;
  std::vector<std::vector<real>> outputs;  // one row per overlap entry
  std::vector<std::vector<real>> arrays, vectors;
  std::vector<real> t0, q0;  // the gathered state, before relhum4 adjusts it
  std::vector<real> vp_temp, vp_ef, vp_ew, vp_ei;  // the exponentials relhum4 leaves, laid out as t
  nephrun::Relhum4Work rw{};
  nephrun::Clouds6Work cw{};

  Row()
      : outputs(1 + 2 * kBlocks, std::vector<real>(kIlg)),
        arrays(9, std::vector<real>(kIlg * (kNlev + 1))),
        vectors(27, std::vector<real>(kIlg)) {
    const auto n1 = static_cast<std::size_t>(kIlg), n101 = n1 * (kNlev + 1);
    psfc.assign(n1, 0.0);
    gc.assign(n1, 0.0);
    for (auto* a : {&t, &q, &h, &shtj, &tb, &tac, &radeqv, &wcl, &wcd, &vp_temp, &vp_ef, &vp_ew, &vp_ei})
      a->assign(n101, 0.0);
    for (auto* a : {&shj, &dshj, &pmid}) a->assign(n1 * kNlev, 0.0);
    cg.assign(n1 * 2 * (kNlev + 1), 0.0);
    cmtx.assign(n1 * kMlevp1 * kMlevp1, 0.0);
    amount.assign(n1 * kMlevp1, 0.0);
    emitted.assign(n1 * kMlevp1, 0.0);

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

    const auto v = [&](std::size_t n) { return vectors[n].data(); };
    const auto a = [&](std::size_t n) { return arrays[n].data(); };
    rw = nephrun::Relhum4Work{.sphj = v(0), .dqr = v(1), .dqmax = v(2), .hthresh = v(3), .dth = v(4),
                              .dqh = v(5), .qsj = v(6), .dqj = v(7), .ht = v(8), .h = v(9), .hs = v(10),
                              .eph = v(11), .y = v(12), .hz = v(13), .ej = v(14), .dqex = v(15), .dqep = v(16)};
    cw = nephrun::Clouds6Work{.clstfac = a(0), .dz = a(1), .wcdw = a(2), .wcdi = a(3), .wclw = a(4),
                              .wcli = a(5), .radeqvw = a(6), .radeqvi = a(7), .fracw = a(8), .ccld = v(17),
                              .gamsat = v(18), .ratio = v(19), .gamma = v(20), .h0 = v(21), .zrdm = v(22),
                              .cref = v(23), .eref = v(24)};
    scan = nephrun::OverlapScanWork{v(25), v(26), v(22), v(23), v(24)};
    integer n = 0;
    entries[n++] = {1, kLevp1, outputs[0].data()};
    for (integer b = 0; b < kBlocks; ++b) {
      const integer top = kBlockTop[b] + 1, base = kBlockBase[b] + 1;
      entries[n] = {top, base, outputs[static_cast<std::size_t>(n)].data()};
      ++n;
      entries[n] = {base, top, outputs[static_cast<std::size_t>(n)].data()};
      ++n;
    }
  }
  nephrun::OverlapScanWork scan{};
  nephrun::OverlapEntry entries[1 + 2 * kBlocks]{};
  nephrun::OverlapBands bands() { return nephrun::OverlapBands{amount.data(), emitted.data(), kIlg}; }

  void restore() {
    std::memcpy(t.data(), t0.data(), t.size() * sizeof(real));
    std::memcpy(q.data(), q0.data(), q.size() * sizeof(real));
  }
  nephrun::VapourExponentials exps(std::ptrdiff_t shift) {
    return nephrun::VapourExponentials{vp_temp.data() + shift, vp_ef.data() + shift, vp_ew.data() + shift,
                                       vp_ei.data() + shift};
  }
  static constexpr nephrun::RowExtent points{.ilg = kIlg, .il1 = kIl1, .il2 = kIl2};
  // relhum4 on the model levels (level index 2 onwards of t, q and h).
  nephrun::Relhum4Row levels() {
    return nephrun::Relhum4Row{.rh = h.data() + kIlg, .t = t.data() + kIlg, .q = q.data() + kIlg,
                               .pressg = psfc.data(), .del = dshj.data(), .shj = shj.data(), .p = pmid.data(),
                               .ilev = kNlev, .msg = 0};
  }
  nephrun::Clouds6Row layer_row() {
    return nephrun::Clouds6Row{.tac = tac.data(), .shj = shj.data(), .shtj = shtj.data(), .tf = tb.data(),
                               .t = t.data(), .h = h.data(), .cg = cg.data(), .psfc = psfc.data(), .gc = gc.data(),
                               .radeqv = radeqv.data(), .wcl = wcl.data(), .wcd = wcd.data(), .lev = kLev};
  }
  void relhum4() {
    const nephrun::VapourExponentials at_levels = exps(kIlg);
    nephrun::relhum4(levels(), points, rw, &at_levels);
  }
  void relhum4_reference() { nephrun::relhum4_reference(levels(), points, rw); }
  // The layer passes on relhum4's exponentials, or (reuse false) with every
  // call of their own.
  void layers(bool reuse = true) {
    const nephrun::VapourExponentials layers = exps(0);
    nephrun::clouds6_layers(bands(), layer_row(), points, cw, reuse ? &layers : nullptr);
  }
  void layers_reference() { nephrun::clouds6_layers_reference(bands(), layer_row(), points, cw); }
  void entries_of_overlap() {
    nephrun::overlap_entries(bands(), entries, 1 + 2 * kBlocks, scan, kIl1, kIl2);
  }
  void clouds6() {
    nephrun::clouds6(cmtx.data(), kMlevp1, layer_row(), points, cw);
  }
  void overlap() {
    nephrun::clouds6_overlap(cmtx.data(), cw.zrdm, cw.cref, cw.eref, kIlg, kIl1, kIl2, kLevp1, kLev, kMlevp1);
  }
};

// The machine may be shared: over repetitions the fastest run is the least
// disturbed one.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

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
BENCHMARK(BM_relhum4_clouds6)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The physics of a row on the fast path, as the row diagnostics call it.
void BM_rows(benchmark::State& state) {
  Row row;
  for (auto _ : state) {
    row.restore();
    row.relhum4();
    row.layers();
    row.entries_of_overlap();
    benchmark::DoNotOptimize(row.outputs[0].data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
}
BENCHMARK(BM_rows)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The same with the reference evaluation of relhum4 and the layer passes.
void BM_rows_reference(benchmark::State& state) {
  Row row;
  for (auto _ : state) {
    row.restore();
    row.relhum4_reference();
    row.layers_reference();
    row.entries_of_overlap();
    benchmark::DoNotOptimize(row.outputs[0].data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
}
BENCHMARK(BM_rows_reference)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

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
BENCHMARK(BM_relhum4)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_relhum4_reference(benchmark::State& state) {
  Row row;
  for (auto _ : state) {
    row.restore();
    row.relhum4_reference();
    benchmark::DoNotOptimize(row.q.data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
}
BENCHMARK(BM_relhum4_reference)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// On relhum4's exponentials (reuse) or without them (alone).
void BM_clouds6_layers(benchmark::State& state, bool reuse) {
  Row row;
  row.relhum4();
  for (auto _ : state) {
    row.layers(reuse);
    benchmark::DoNotOptimize(row.emitted.data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
}
BENCHMARK_CAPTURE(BM_clouds6_layers, reuse, true)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(BM_clouds6_layers, alone, false)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_clouds6_layers_reference(benchmark::State& state) {
  Row row;
  row.relhum4();
  for (auto _ : state) {
    row.layers_reference();
    benchmark::DoNotOptimize(row.emitted.data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
}
BENCHMARK(BM_clouds6_layers_reference)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_overlap_entries(benchmark::State& state) {
  Row row;
  row.relhum4();
  row.layers();
  for (auto _ : state) {
    row.entries_of_overlap();
    benchmark::DoNotOptimize(row.outputs[0].data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
}
BENCHMARK(BM_overlap_entries)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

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
BENCHMARK(BM_clouds6)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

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
BENCHMARK(BM_clouds6_overlap)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The arguments of C library calls, function by function.
struct Recorded {
  std::vector<real> exp, log, log10, pow_x, pow_y;
  std::size_t size() const { return exp.size() + log.size() + log10.size() + pow_x.size(); }
};
Recorded* recording = nullptr;

struct RecordingCalls {
  static real exp(real x) {
    recording->exp.push_back(x);
    return std::exp(x);
  }
  static real log(real x) {
    recording->log.push_back(x);
    return std::log(x);
  }
  static real pow(real x, real y) {
    recording->pow_x.push_back(x);
    recording->pow_y.push_back(y);
    return std::pow(x, y);
  }
};

// The calls of one reference run of the row: those of relhum4 and the layer
// passes, and the row diagnostics' own (three logarithms per interior
// interface and a power for the lowest one for the interface temperatures,
// the base-10 logarithm of every level's water content).
struct RowCalls {
  Recorded physics, diagnostics;
};
RowCalls record_row() {
  RowCalls rec;
  recording = &rec.physics;
  Row row;
  const nephrun::reference::Clouds6Arrays r{row.layer_row(), row.bands(), row.cw, kIlg};
  nephrun::reference::relhum4_all<RecordingCalls>(row.levels(), Row::points, row.rw);
  nephrun::reference::clouds6_layers_all<RecordingCalls>(r, kIl1 - 1, kIl2, kLev);
  recording = nullptr;
  Recorded& d = rec.diagnostics;
  for (integer i = kIl1; i <= kIl2; ++i) {
    d.pow_x.push_back(row.shj[at(i, kNlev)]);
    d.pow_y.push_back(nephrun::params.rgocp);
    for (integer l = 1; l <= kNlev - 1; ++l) {
      d.log.push_back(row.shj[at(i, l + 1)] / row.shtj[at(i, l + 1)]);
      d.log.push_back(row.shtj[at(i, l + 1)] / row.shj[at(i, l)]);
      d.log.push_back(row.shj[at(i, l + 1)] / row.shj[at(i, l)]);
    }
    for (integer l = 1; l <= kNlev; ++l) d.log10.push_back(row.wcd[at(i, l + 1)]);
  }
  return rec;
}

template <real (*F)(real)>
void call_each(const std::vector<real>& x, std::vector<real>& y) {
  for (std::size_t n = 0; n < x.size(); ++n) y[n] = F(x[n]);
}
real libm_exp(real x) { return std::exp(x); }
real libm_log(real x) { return std::log(x); }
real libm_log10(real x) { return std::log10(x); }

// Every recorded call of a set, function by function, each result stored.
void call_all(const Recorded& rec, std::vector<real>& y) {
  call_each<libm_exp>(rec.exp, y);
  call_each<libm_log>(rec.log, y);
  call_each<libm_log10>(rec.log10, y);
  for (std::size_t n = 0; n < rec.pow_x.size(); ++n) y[n] = std::pow(rec.pow_x[n], rec.pow_y[n]);
}

// The floor of BM_rows (the calls of relhum4 and the layer passes) and of
// the whole row diagnostics (those and the row's own).
void BM_libm_floor(benchmark::State& state, bool whole) {
  const RowCalls rec = record_row();
  std::vector<real> y(rec.physics.size() + rec.diagnostics.size());
  for (auto _ : state) {
    call_all(rec.physics, y);
    if (whole) call_all(rec.diagnostics, y);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  per_column_level(state);
  const auto per = [](std::size_t n) { return static_cast<real>(n) / kColumnLevels; };
  const Recorded& p = rec.physics;
  const Recorded& d = rec.diagnostics;
  // Counters of zero calls are left out: the statistics over repetitions
  // would divide by their zero mean, which traps here.
  const std::pair<const char*, std::size_t> counts[] = {
      {"exp", p.exp.size() + (whole ? d.exp.size() : 0)},
      {"log", p.log.size() + (whole ? d.log.size() : 0)},
      {"log10", p.log10.size() + (whole ? d.log10.size() : 0)},
      {"pow", p.pow_x.size() + (whole ? d.pow_x.size() : 0)}};
  for (const auto& [name, n] : counts)
    if (n > 0) state.counters[name] = per(n);
  state.SetLabel(whole ? "calls of the whole row diagnostics" : "calls of relhum4 and the layer passes");
}
BENCHMARK_CAPTURE(BM_libm_floor, physics, false)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
BENCHMARK_CAPTURE(BM_libm_floor, whole_row, true)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

}  // namespace

int main(int argc, char** argv) {
  nephrun::set_this_thread_role(nephrun::ThreadRole::Committing);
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
