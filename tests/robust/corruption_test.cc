// The corruption sweep: one word of a valid history overwritten with a hostile
// value (record markers that claim huge, negative, odd or wrong lengths; label
// words with densities out of range, dimensions of 0 or of 10^9, levels,
// kinds and names that match nothing; NaN and infinite header words of packed
// records). Every run ends with an error line and an abort, or normally where
// the damaged record is one the search may pass over; nothing crashes or
// hangs, and the outputs hold whole steps of whole fields.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "robust/robust_support.h"

namespace nephrun::testing::robust {
namespace {

const History& history() {
  static const History h = [] {
    sample::HistoryOptions o = small_history(2, 5);  // packed records: their header words are xmin and xmax
    return History::make(o);
  }();
  return h;
}

void put_be(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

std::uint64_t bits_of(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, 8);
  return u;
}

// Where a mutation writes, in a record that starts at `start` and holds `n`
// content bytes.
enum class Part { LeadingMarker, TrailingMarker, Word };

struct Mutation {
  const char* name;
  bool on_label;  // a label record (else the data record of the field)
  Part part;
  int word;       // content word for Part::Word
  std::function<std::uint64_t(std::uint64_t n)> value;  // from the record's content length
  bool may_pass_when_skipped;  // a field the search passes over, of a unit that may end early
  bool always_may_pass;        // harmless to the run (the step number, a header order)
  int word2 = -1;              // a second content word to overwrite, with value2
  std::uint64_t value2 = 0;
};

constexpr std::uint64_t kNaN = 0x7ff8000000000000ull;
constexpr std::uint64_t kSignalingNaN = 0x7ff0000000000001ull;

std::uint64_t fixed(std::uint64_t v, std::uint64_t) { return v; }
using std::placeholders::_1;
auto is(std::uint64_t v) { return std::bind(fixed, v, _1); }
auto signed_is(std::int64_t v) { return is(static_cast<std::uint64_t>(v)); }

const std::vector<Mutation>& marker_mutations() {
  static const std::vector<Mutation> m = {
      {"MarkerHuge", true, Part::LeadingMarker, 0, is(0x7ffffff8u), false, false},
      {"MarkerNegative", true, Part::LeadingMarker, 0, is(0xfffffff8u), false, false},
      {"MarkerZero", true, Part::LeadingMarker, 0, is(0), false, false},
      {"MarkerOneWordMore", true, Part::LeadingMarker, 0, [](std::uint64_t n) { return n + 8; }, false, false},
      {"MarkerOneWordLess", true, Part::LeadingMarker, 0, [](std::uint64_t n) { return n - 8; }, false, false},
      {"MarkerNotWords", true, Part::LeadingMarker, 0, [](std::uint64_t n) { return n + 3; }, false, false},
      {"TrailingMarkerDiffers", true, Part::TrailingMarker, 0, [](std::uint64_t n) { return n ^ 0x10; }, false,
       false},
      {"DataMarkerHuge", false, Part::LeadingMarker, 0, is(0x7ffffff8u), false, false},
      {"DataMarkerNegative", false, Part::LeadingMarker, 0, is(0x80000008u), false, false},
      {"DataMarkerShort", false, Part::LeadingMarker, 0, [](std::uint64_t n) { return n - 8; }, false, false},
      {"DataTrailingMarkerDiffers", false, Part::TrailingMarker, 0, [](std::uint64_t n) { return n + 8; }, false,
       false},
  };
  return m;
}

const std::vector<Mutation>& label_mutations() {
  static const std::vector<Mutation> m = {
      {"Density33", true, Part::Word, 7, is(33), false, false},
      {"DensityMinus33", true, Part::Word, 7, signed_is(-33), false, false},
      {"DensityHuge", true, Part::Word, 7, is(1ull << 62), false, false},
      {"DensityMostNegative", true, Part::Word, 7, is(1ull << 63), false, false},
      {"FirstDimensionZero", true, Part::Word, 4, is(0), false, false},
      {"SecondDimensionZero", true, Part::Word, 5, is(0), false, false},
      {"FirstDimensionBillion", true, Part::Word, 4, is(1000000000), false, false},
      {"SecondDimensionBillion", true, Part::Word, 5, is(1000000000), false, false},
      {"DimensionNegative", true, Part::Word, 4, signed_is(-1), false, false},
      {"DimensionLargest", true, Part::Word, 5, is(0x7fffffffffffffffull), false, false},
      {"DimensionsOverflowTogether", true, Part::Word, 4, is(1ull << 62), false, false},
      {"ShapeCodeChanged", true, Part::Word, 6, is(77), false, false},
      {"LevelAllOnes32", true, Part::Word, 3, is(0xffffffffu), true, false},
      {"LevelMostNegative", true, Part::Word, 3, is(1ull << 63), true, false},
      {"KindGarbage", true, Part::Word, 0, is(0xfffefdfcfbfaf9f8ull), true, false},
      {"NameGarbage", true, Part::Word, 2, is(0x8081828384858687ull), true, false},
      {"StepExtreme", true, Part::Word, 1, is(1ull << 63), false, true},
  };
  return m;
}

const std::vector<Mutation>& header_mutations() {
  static const std::vector<Mutation> m = {
      {"MinimumNaN", false, Part::Word, 0, is(kNaN), false, false},
      {"MaximumNaN", false, Part::Word, 1, is(kNaN), false, false},
      {"MinimumSignalingNaN", false, Part::Word, 0, is(kSignalingNaN), false, false},
      {"MaximumInfinite", false, Part::Word, 1, is(bits_of(INFINITY)), false, false},
      {"MinimumMinusInfinite", false, Part::Word, 0, is(bits_of(-INFINITY)), false, false},
      {"RangeOverflows", false, Part::Word, 0, is(bits_of(-1.0e308)), false, false, 1, bits_of(1.0e308)},
      {"MinimumAboveMaximum", false, Part::Word, 0, is(bits_of(1.0e6)), false, true},
  };
  return m;
}

struct Target {
  const char* name;
  int unit;
  int field;  // 0-based field of the file
  const std::vector<Mutation>* mutations;
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

std::string last_line_of_log(const std::string& log) {
  std::vector<std::string> lines = split_lines(log);
  return lines.empty() ? "" : lines.back();
}

std::string apply(const std::string& file, const std::vector<std::size_t>& starts, int field, const Mutation& m) {
  const std::size_t r = static_cast<std::size_t>(2 * field + (m.on_label ? 0 : 1));
  const std::size_t s = starts[r], e = starts[r + 1], n = e - s - 8;
  std::string bytes = file;
  const std::uint64_t v = m.value(n);
  switch (m.part) {
    case Part::LeadingMarker:
      put_be(bytes, s, v, 4);
      break;
    case Part::TrailingMarker:
      put_be(bytes, e - 4, v, 4);
      break;
    case Part::Word:
      put_be(bytes, s + 4 + 8 * static_cast<std::size_t>(m.word), v, 8);
      break;
  }
  if (m.word2 >= 0) put_be(bytes, s + 4 + 8 * static_cast<std::size_t>(m.word2), m.value2, 8);
  return bytes;
}

class CorruptionSweep : public ::testing::TestWithParam<Target> {};

TEST_P(CorruptionSweep, EveryDamageEndsCleanly) {
  const History& h = history();
  const Target& t = GetParam();
  const std::vector<std::size_t> starts = h.record_offsets(t.unit);
  // A field the search does not recognise is passed over: unit 3 then holds
  // one step less, and units 7, 8 and 9 may end after their first field.
  const bool may_end = t.unit == 3 || ((t.unit == 7 || t.unit == 8 || t.unit == 9) && t.field >= 1);
  RunDir dir(h);
  int normal = 0;
  for (const Mutation& m : *t.mutations) {
    SCOPED_TRACE(std::string(t.name) + ", " + m.name);
    dir.prepare(t.unit, apply(h.input(t.unit), starts, t.field, m));
    ChildResult r = run_nephrun(dir.path());
    const End end = classify(r, r.out);
    // Only the dimensions of a later "TEMP" label are checked: its shape code
    // changes none of its points.
    const bool shape_free = t.unit == 1 && t.field > 0 && std::string(m.name) == "ShapeCodeChanged";
    const bool may_pass = m.always_may_pass || (m.may_pass_when_skipped && may_end) || shape_free;
    if (may_pass) {
      ASSERT_NE(end, End::Bad) << describe(r, r.out);
    } else {
      ASSERT_EQ(end, End::Error) << describe(r, r.out);
    }
    const long steps = expect_whole_steps(dir, h, r);
    ASSERT_GE(steps, 0);
    if (end == End::Normal) ++normal;
  }
  std::printf("%s: %zu corruptions, %d normal ends\n", t.name, t.mutations->size(), normal);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CorruptionSweep,
    ::testing::Values(Target{"MarkersLnspStep1", 3, 0, &marker_mutations()},
                      Target{"MarkersLnspStep2", 3, 1, &marker_mutations()},
                      Target{"MarkersFirstTemperature", 1, 0, &marker_mutations()},
                      Target{"MarkersTemperatureStep2", 1, 5, &marker_mutations()},
                      Target{"MarkersMoistureStep2", 2, 7, &marker_mutations()},
                      Target{"MarkersPbltStep2", 7, 1, &marker_mutations()},
                      Target{"LabelLnspStep1", 3, 0, &label_mutations()},
                      Target{"LabelLnspStep2", 3, 1, &label_mutations()},
                      Target{"LabelFirstTemperature", 1, 0, &label_mutations()},
                      Target{"LabelTemperatureStep2", 1, 5, &label_mutations()},
                      Target{"LabelFirstMoisture", 2, 0, &label_mutations()},
                      Target{"LabelMoistureStep2", 2, 7, &label_mutations()},
                      Target{"LabelConvectionStep2", 8, 1, &label_mutations()},
                      Target{"HeaderLnspStep1", 3, 0, &header_mutations()},
                      Target{"HeaderTemperatureStep2", 1, 5, &header_mutations()},
                      Target{"HeaderFirstMoisture", 2, 0, &header_mutations()},
                      Target{"HeaderGroundCoverStep2", 9, 1, &header_mutations()}),
    [](const auto& info) { return std::string(info.param.name); });

// A temperature field of zeros in step 2 (a constant packed field: both
// header words 0) makes every row divide by zero, on every thread at once:
// the log still ends with one error line, and the outputs with step 1.
TEST(TrapsInEveryRow, EndWithOneErrorLineAndTheFirstStep) {
  static const History h = [] {
    sample::HistoryOptions o = sample::HistoryOptions{};
    o.ilg = 9;
    o.ilat = 16;
    o.levels = 4;
    o.steps = 2;
    o.density = 4;
    o.seed = 13;
    return History::make(o);
  }();
  const std::vector<std::size_t> starts = h.record_offsets(1);
  Mutation zero{"ZeroField", false, Part::Word, 0, is(0), false, false, 1, 0};
  RunDir dir(h);
  ChildOptions o;
  o.env = {"OMP_NUM_THREADS=8"};
  for (int k = 0; k < 5; ++k) {
    dir.prepare(1, apply(h.input(1), starts, h.nlev + 1, zero));
    ChildResult r = run_nephrun(dir.path(), o);
    ASSERT_EQ(classify(r, r.out), End::Error) << describe(r, r.out);
    EXPECT_EQ(last_line_of_log(r.out).rfind("0*** ERROR *** FLOATING-POINT EXCEPTION: DIVISION BY ZERO IN STEP 2, ROW ", 0),
              0u)
        << describe(r, r.out);
    EXPECT_EQ(check_outputs(dir, h.nlev, h.nblks).steps, 1);
  }
}

}  // namespace
}  // namespace nephrun::testing::robust
