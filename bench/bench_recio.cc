// Record library throughput: packing and unpacking a full 193 x 96 field at
// densities 1, 2 and 4 (time per value; also with the extremes gathered
// beforehand, and the gathering alone), and writing then reading back a
// file of 1,000 such fields at density 4 (bytes per second).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "history/units.h"
#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "jobctl/namewords.h"
#include "recio/recio.h"

namespace {

using nephrun::integer;
using nephrun::real;

constexpr integer kNwds = 193 * 96;
constexpr integer kFields = 1000;

// The seed is fixed, so each call returns the same 18528 values from 180 to 320 and the benchmarks
// work on identical data.
std::vector<real> temperature_field() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<real> dist(180.0, 320.0);
  std::vector<real> g(kNwds);
  for (real& v : g) v = dist(rng);
  return g;
}

std::vector<integer> buffer_for(integer density) {
  // One size serves every density used here. At density 4 the data fill only 4634 words after the
  // 8 label words, the 4642 - 8 of kFieldBytes.
  std::vector<integer> ibuf(8 + kNwds, 0);
  // BM_ReadFile searches for this type, name and level 500, so a change here must be made there
  // too; 193 x 96 must stay equal to kNwds.
  const integer label[8] = {nephrun::nc4to8("GRID"), 0, nephrun::history::field_word(nephrun::unit::kTemperature), 500, 193, 96, 1, density};
  std::copy(label, label + 8, ibuf.begin());
  return ibuf;
}

// Time per value (printed in seconds with an SI prefix: "2.5n" is 2.5 ns).
void per_value(benchmark::State& state) {
  // The inverted rate is elapsed time / (iterations x 18528): a pass of 46.32 us shows as 2.5n.
  state.counters["time_per_value"] = benchmark::Counter(
      static_cast<double>(kNwds), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Pack(benchmark::State& state) {
  const integer density = state.range(0);
  std::vector<real> g = temperature_field();
  std::vector<integer> ibuf = buffer_for(density);
  for (auto _ : state) {
    nephrun::recpk2(ibuf.data(), kNwds, g.data());
    benchmark::DoNotOptimize(ibuf.data());
    benchmark::ClobberMemory();
  }
  per_value(state);
}
BENCHMARK(BM_Pack)->Arg(1)->Arg(2)->Arg(4);

// Packing a field whose extremes were gathered beforehand, as the rows of
// the program gather them while they write the field.
void BM_PackGathered(benchmark::State& state) {
  const integer density = state.range(0);
  std::vector<real> g = temperature_field();
  std::vector<integer> ibuf = buffer_for(density);
  nephrun::recpk2(ibuf.data(), kNwds, g.data());
  // Taken once and outside the timed loop, from g as the first pack leaves it. They must describe
  // the very values packed below.
  const nephrun::FieldExtremes known = nephrun::extremes_of(g.data(), kNwds);
  for (auto _ : state) {
    nephrun::recpk2(ibuf.data(), kNwds, g.data(), &known);
    benchmark::DoNotOptimize(ibuf.data());
    benchmark::ClobberMemory();
  }
  per_value(state);
}
BENCHMARK(BM_PackGathered)->Arg(2)->Arg(4);

// Gathering the extremes of a field, 193 values (a row) at a time.
void BM_GatherExtremes(benchmark::State& state) {
  std::vector<real> g = temperature_field();
  for (auto _ : state) {
    // Starts afresh in each iteration; the 96 rows of 193 cover all kNwds values, which is the
    // count per_value divides by.
    nephrun::FieldExtremes e;
    for (integer r = 0; r < 96; ++r) e = nephrun::combine_extremes(e, nephrun::extremes_of(g.data() + 193 * r, 193));
    benchmark::DoNotOptimize(e);
  }
  per_value(state);
}
BENCHMARK(BM_GatherExtremes);

void BM_Unpack(benchmark::State& state) {
  const integer density = state.range(0);
  std::vector<real> g = temperature_field();
  std::vector<integer> ibuf = buffer_for(density);
  // Packed once, untimed. recup2 is given no length, so the label and data left in ibuf are all it
  // has to go by.
  nephrun::recpk2(ibuf.data(), kNwds, g.data());
  for (auto _ : state) {
    nephrun::recup2(g.data(), ibuf.data());
    benchmark::DoNotOptimize(g.data());
    benchmark::ClobberMemory();
  }
  per_value(state);
}
BENCHMARK(BM_Unpack)->Arg(1)->Arg(2)->Arg(4);

const std::string& work_dir() {
  // The static is initialised on the first call, so later calls return the same folder. mkdtemp
  // replaces the X's in place, hence a writable array.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/nephrun-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

std::string file_path() { return work_dir() + "/fields.rec"; }

// Label and data record of one field at density 4, with their markers.
constexpr double kFieldBytes = 4 + 64 + 4 + 4 + 8 * (4642 - 8) + 4;

void write_file(std::vector<real>& g, std::vector<integer>& ibuf) {
  // Each pass starts again at the head of the file, then writes 1,000 records that differ only in
  // their step, 0 to 999.
  nephrun::rewind_unit(31);
  for (integer i = 0; i < kFields; ++i) {
    ibuf[nephrun::kLabelStep] = i;
    nephrun::putfld2(31, g.data(), ibuf.data(), kNwds);
  }
  nephrun::unit_file(31)->flush();
}

void BM_WriteFile(benchmark::State& state) {
  nephrun::connect_unit(31, file_path(), nephrun::UnitForm::Binary);
  std::vector<real> g = temperature_field();
  std::vector<integer> ibuf = buffer_for(4);
  for (auto _ : state) write_file(g, ibuf);
  // One iteration counts as 1,000 x 37152 = 37,152,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFields * kFieldBytes));
  nephrun::close_unit(31);
}
BENCHMARK(BM_WriteFile)->Unit(benchmark::kMillisecond);

void BM_ReadFile(benchmark::State& state) {
  nephrun::connect_unit(31, file_path(), nephrun::UnitForm::Binary);
  std::vector<real> g = temperature_field();
  std::vector<integer> ibuf = buffer_for(4);
  // Writes its own input, untimed, so this benchmark also works when a filter leaves out
  // BM_WriteFile.
  write_file(g, ibuf);
  const integer grid = nephrun::nc4to8("GRID");
  const integer temp = nephrun::history::field_word(nephrun::unit::kTemperature);
  for (auto _ : state) {
    nephrun::rewind_unit(31);
    bool ok = false;
    for (integer i = 0; i < kFields; ++i) {
      // The steps in the file run from 0 to 999, so -1 equals none of them; the loop relies on it
      // to accept the next field whatever its step.
      nephrun::getfld2(31, g.data(), grid, -1, temp, 500, ibuf.data(), kNwds, ok);
      if (!ok) state.SkipWithError("field not found");
    }
    benchmark::DoNotOptimize(g.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFields * kFieldBytes));
  nephrun::close_unit(31);
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  nephrun::set_this_thread_role(nephrun::ThreadRole::Committing);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the file benchmarks have closed unit 31. If neither ran, this call itself makes the
  // folder and then removes it.
  std::filesystem::remove_all(work_dir());
  return 0;
}
