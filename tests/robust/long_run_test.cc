// Long runs: 500 steps on a small grid with a fixed number of threads keep
// their resident memory flat, and give, byte for byte, the concatenation of
// the outputs of shorter runs over the same steps (with the same count of
// missing moisture levels).
#include <gtest/gtest.h>

#include <cstring>

#include "support/record_file.h"
#include "robust/robust_support.h"

namespace nephrun::testing::robust {
namespace {

constexpr int kSteps = 500;

const History& long_history() {
  static const History h = [] {
    sample::HistoryOptions o = small_history(kSteps, 21);
    o.dry_top = 1;  // one missing moisture level in every run, whichever step it starts at
    return History::make(o);
  }();
  return h;
}

// The same threads for every run.
ChildOptions two_threads() {
  ChildOptions o;
  o.env = {"OMP_NUM_THREADS=2"};
  return o;
}

// The history's steps first ... last (1-based) as a history of its own.
History piece(const History& h, int first, int last) {
  History p = h;
  p.options.steps = last - first + 1;
  for (int k = 0; k < 6; ++k) {
    const std::size_t per_step = kInputUnits[k] == 1 || kInputUnits[k] == 2 ? static_cast<std::size_t>(h.nlev) : 1;
    TempDir scratch;
    write_file(scratch.file("in"), h.inputs[k]);
    std::vector<RawField> fields = read_fields(scratch.file("in"));
    std::vector<RawField> kept(fields.begin() + static_cast<long>(per_step * (first - 1)),
                               fields.begin() + static_cast<long>(per_step * last));
    write_fields(scratch.file("out"), kept);
    p.inputs[k] = read_file(scratch.file("out"));
  }
  return p;
}

struct Finished {
  ChildResult result;
  std::string outputs[12];
};

Finished run_history(const History& h) {
  RunDir dir(h);
  dir.prepare();
  Finished f;
  f.result = run_nephrun(dir.path(), two_threads());
  for (int u = 11; u <= 22; ++u) f.outputs[u - 11] = read_file(dir.output(u));
  return f;
}

TEST(LongRun, OutputsEqualTheConcatenationOfShorterRuns) {
  const History& h = long_history();
  Finished whole = run_history(h);
  ASSERT_EQ(classify(whole.result, whole.result.out), End::Normal) << describe(whole.result, whole.result.out);
  EXPECT_EQ(records_transferred(whole.result.out), kSteps);

  // Pieces of uneven lengths, one of a single step.
  const std::pair<int, int> pieces[] = {{1, 137}, {138, 138}, {139, 350}, {351, kSteps}};
  std::string joined[12];
  for (const auto& [first, last] : pieces) {
    SCOPED_TRACE("steps " + std::to_string(first) + " ... " + std::to_string(last));
    Finished part = run_history(piece(h, first, last));
    ASSERT_EQ(classify(part.result, part.result.out), End::Normal) << describe(part.result, part.result.out);
    EXPECT_EQ(records_transferred(part.result.out), last - first + 1);
    EXPECT_NE(part.result.out.find("0 NUMBER OF MISSING MOISTURE LEVELS IS:   1"), std::string::npos);
    for (int u = 0; u < 12; ++u) joined[u] += part.outputs[u];
  }
  for (int u = 11; u <= 22; ++u) {
    EXPECT_FALSE(whole.outputs[u - 11].empty());
    EXPECT_TRUE(whole.outputs[u - 11] == joined[u - 11]) << "unit " << u << " differs from the joined pieces";
  }
}

// The history with "LNSP" renamed after step `steps`: the run ends there, but
// reads files of the same sizes (so its read buffers fill alike).
History ending_after(const History& h, int steps) {
  History p = h;
  TempDir scratch;
  write_file(scratch.file("in"), h.input(3));
  std::vector<RawField> fields = read_fields(scratch.file("in"));
  for (std::size_t k = static_cast<std::size_t>(steps); k < fields.size(); ++k) std::memcpy(&fields[k].label[2], "NONE", 4);
  write_fields(scratch.file("out"), fields);
  p.inputs[2] = read_file(scratch.file("out"));
  return p;
}

TEST(LongRun, ResidentMemoryDoesNotGrowWithTheSteps) {
  const History& h = long_history();
  // Peak resident memory of runs of 50 and of 500 steps over the same files:
  // a cost per step shows as a difference that grows with the steps.
  Finished shorter = run_history(ending_after(h, 50));
  ASSERT_EQ(classify(shorter.result, shorter.result.out), End::Normal) << describe(shorter.result, shorter.result.out);
  ASSERT_EQ(records_transferred(shorter.result.out), 50);
  Finished longer = run_history(h);
  ASSERT_EQ(classify(longer.result, longer.result.out), End::Normal);
  const ChildResult& a = shorter.result;
  const ChildResult& b = longer.result;
  std::printf("peak resident memory: 50 steps %ld KiB, %d steps %ld KiB; data size %ld and %ld KiB\n",
              a.peak_rss_kb, kSteps, b.peak_rss_kb, a.peak_data_kb, b.peak_data_kb);
  ASSERT_GT(a.peak_rss_kb, 0);
  // The resident memory of two runs differs by chance by a few hundred KiB;
  // its data size does not: it grows only when memory is taken per step
  // (one heap extension of 132 KiB is about 300 bytes a step). The run's
  // threads take their first memory in an order that timing decides, which
  // can cost one extension either way: one is allowed, two are not.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed blocks back before it gives them out
  // again (AddressSanitizer's quarantine), so memory taken and given back
  // within a step (a log line's text) stays resident and grows the data size
  // by chance; the plain build's heap reuses it. The bounds are the plain
  // build's.
  std::printf("memory not bounded under a sanitizer\n");
#else
  EXPECT_LT(b.peak_rss_kb - a.peak_rss_kb, 512) << "resident memory grew over " << kSteps - 50 << " steps";
  EXPECT_LE(b.peak_data_kb - a.peak_data_kb, 132) << "data size grew over " << kSteps - 50 << " steps";
#endif
}

}  // namespace
}  // namespace nephrun::testing::robust
