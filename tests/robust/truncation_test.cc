// The truncation sweep: a valid two-step history with one input file cut at
// many offsets (every record boundary, inside the markers, inside label and
// data records), and the program run on each. A run ends normally only when
// the cut leaves whole fields on a unit that may hold fewer of them (unit 3
// after a whole step, units 7, 8 and 9 after their first field); every other
// cut ends with an error line and an abort. Nothing crashes or hangs, and the
// outputs hold whole steps of whole fields.
#include <gtest/gtest.h>

#include <set>

#include "robust/robust_support.h"

namespace nephrun::testing::robust {
namespace {

const History& two_steps() {
  static const History h = [] {
    sample::HistoryOptions o = small_history(2, 11);
    return History::make(o);
  }();
  return h;
}

// Offsets to cut at, for a file whose records start at `starts` (its size
// last): each record boundary, two offsets inside the leading marker, right
// after it, after the first content word, in the middle of the content (not
// on a word boundary), just before the trailing marker and inside it.
std::vector<std::size_t> cut_offsets(const std::vector<std::size_t>& starts) {
  std::set<std::size_t> cuts;
  for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
    const std::size_t s = starts[r], e = starts[r + 1], n = e - s - 8;
    for (std::size_t c : {s, s + 1, s + 3, s + 4, s + 4 + 8, s + 4 + n / 2 + 3, e - 4, e - 1}) cuts.insert(c);
  }
  cuts.insert(starts.back());
  return {cuts.begin(), cuts.end()};
}

// The steps a run may complete normally when `unit` is cut at `offset`, or -1
// when the cut must end the run with an error.
int normal_steps(int unit, std::size_t offset, const std::vector<std::size_t>& starts, int steps) {
  // Field boundaries: a label and its data record are two records.
  int whole_fields = -1;
  for (std::size_t r = 0; r < starts.size(); r += 2)
    if (starts[r] == offset) whole_fields = static_cast<int>(r / 2);
  if (offset == starts.back()) return steps;  // the whole file
  if (whole_fields < 1) return -1;
  if (unit == 3) return whole_fields;  // the history ends after that many steps
  if (unit == 7 || unit == 8 || unit == 9) return steps;  // later steps reuse the last field
  return -1;
}

class TruncationSweep : public ::testing::TestWithParam<int> {};

TEST_P(TruncationSweep, EveryCutEndsCleanly) {
  const History& h = two_steps();
  const int unit = GetParam();
  const std::vector<std::size_t> starts = h.record_offsets(unit);
  const std::vector<std::size_t> cuts = cut_offsets(starts);
  RunDir dir(h);
  int normal = 0, errors = 0;
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("unit " + std::to_string(unit) + " cut at byte " + std::to_string(cut) + " of " +
                 std::to_string(starts.back()));
    dir.prepare(unit, h.input(unit).substr(0, cut));
    ChildResult r = run_nephrun(dir.path());
    const End end = classify(r, r.out);
    const int allowed = normal_steps(unit, cut, starts, h.options.steps);
    if (allowed >= 0) {
      ASSERT_EQ(end, End::Normal) << describe(r, r.out);
    } else {
      ASSERT_EQ(end, End::Error) << describe(r, r.out);
    }
    const long steps = expect_whole_steps(dir, h, r);
    ASSERT_GE(steps, 0);
    if (end == End::Normal) {
      EXPECT_EQ(steps, allowed);
      ++normal;
    } else {
      EXPECT_LT(steps, h.options.steps);
      ++errors;
    }
  }
  RecordProperty("cuts", static_cast<int>(cuts.size()));
  std::printf("unit %d: %zu cuts, %d normal ends, %d error ends\n", unit, cuts.size(), normal, errors);
}

INSTANTIATE_TEST_SUITE_P(Units, TruncationSweep, ::testing::ValuesIn(kInputUnits),
                         [](const auto& info) { return "Unit" + std::to_string(info.param); });

}  // namespace
}  // namespace nephrun::testing::robust
