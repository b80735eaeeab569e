// Field packing and unpacking: payload layouts, quantisation, corrections
// and the density limits.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest-spi.h>

#include "recio_fixture.h"

namespace nephrun::testing {
namespace {

// Packs fields of reals into records with recpk2, reads them back with recup2 and compares words
// and values, mostly bit for bit. Fields come from seeded generators or short literal lists and
// sit in a Buffer behind a label. Expected results come from plain loops written out here, or from
// literal words. Packing may change the caller's field to the values that read back, so tests copy
// the originals first where they need them. The flags ipkgt4 and ipk3wr and the chosen quantiser
// set outlive a call: tests that switch the set put the widest one back.
class Packing : public RecioTest {};

// A record buffer with room for `payload` words after the label.
struct Buffer {
  // Words 0 to 7 hold the label and the payload starts at word 8. For packed densities words 8 and
  // 9 are the minimum and maximum and the codes start at word 10, or at word 11 for "SPEC", whose
  // first value is kept in word 10.
  std::vector<integer> words;
  // The fill of -7 serves as a canary: a payload word that still reads -7 after packing was not
  // written, which is how the tests find where a record ends. The default of 20000 payload words
  // matches the room most callers pass to recpk2.
  explicit Buffer(const Label& label, std::size_t payload = 20000) : words(8 + payload, -7) {
    std::copy(label.begin(), label.end(), words.begin());
  }
  integer* data() { return words.data(); }
  integer& operator[](std::size_t i) { return words[i]; }
};

// The quantiser written out from its formulas, with a separate code array.
struct Quantised {
  // The values as they read back from the codes, not the input values.
  std::vector<real> x;
  std::vector<integer> packed;
  // The extremes after the constant-field rule has been applied, so for a constant field both hold
  // the one value that every element decodes to.
  real xmin, xmax;
};

// Expected result of padorv in its packing direction: finds the extremes, turns each value into a
// code of nbits bits, then decodes the codes again so that x holds what a reader will get. It
// takes x by value, so the caller's field stays as it was. An empty field keeps the starting
// extremes 1.0E38 and -1.0E38 and has no codes.
Quantised reference_padorv(std::vector<real> x, int nbits) {
  // The largest code is 2^nbits - 1, except that 32-bit codes stop at 2^31 - 1. With nbits = 16 it
  // is 65535; with nbits = 32 it is 2147483647, so the top bit of such a code stays clear.
  const integer largest = (integer{1} << (nbits < 31 ? nbits : 31)) - 1;
  const real biggest = static_cast<real>(largest);
  // The search starts from finite limits, so a field lying wholly above 1.0E38 keeps 1.0E38 as its
  // minimum, and one wholly below -1.0E38 keeps -1.0E38 as its maximum.
  real xmin = 1.0E38, xmax = -1.0E38;
  for (real v : x) {
    xmin = min_of(xmin, v);
    xmax = max_of(xmax, v);
  }
  const real range = xmax - xmin;
  std::vector<integer> codes(x.size(), 0);
  // A range this small would make the division for xscal overflow or lose its meaning, so one
  // value stands for the whole field and all codes are zero. The value is the extreme of smaller
  // magnitude: -1.0E-40 and 2.0E-40 give -1.0E-40. Extremes of opposite sign and equal magnitude
  // give xmin.
  if (std::abs(range) <= 1.0E-38) {
    if (xmin >= 0 && xmax >= 0) {
      xmax = xmin;
    } else if (xmin <= 0 && xmax <= 0) {
      xmin = xmax;
    } else if (std::abs(xmax) < std::abs(xmin)) {
      xmin = xmax;
    } else {
      xmax = xmin;
    }
    for (real& v : x) v = xmin;
    return {x, reference_pack(codes, nbits), xmin, xmax};
  }
  const real xscal = biggest / range;
  // Adding 0.5 before truncating rounds to the nearest code, since x - xmin is not negative for
  // ordinary values. With extremes 1 and 5 and 16 bits, xscal is 16383.75, so 4.0 gives 49151.25 +
  // 0.5, which truncates to 49151.
  for (std::size_t i = 0; i < x.size(); ++i) codes[i] = static_cast<integer>(std::trunc((x[i] - xmin) * xscal + 0.5));
  const real small = 0.5 * (range / biggest);
  const real xscali = range / biggest;
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<real>(codes[i]) * xscali + xmin;
    // Code zero decodes to xmin exactly, but the largest code times xscali plus xmin can miss xmax
    // by a rounding error. A result within half a code step of xmax is therefore set to xmax, so
    // both extremes survive a round trip unchanged.
    if (std::abs(x[i] - xmax) < small) x[i] = xmax;
  }
  return {x, reference_pack(codes, nbits), xmin, xmax};
}

// The same seed gives the same field on one standard library, but the standard leaves the
// algorithm of uniform_real_distribution open, so expected values must be computed from the field
// and not written down as literals. Values lie from lo up to, but not including, hi.
std::vector<real> random_field(std::size_t n, std::uint64_t seed, real lo = -50.0, real hi = 320.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<real> dist(lo, hi);
  std::vector<real> x(n);
  for (real& v : x) v = dist(rng);
  return x;
}

// The other tests rest on expect_same_bits, so this one proves that it can fail. The values after
// 2.0 and nextafter(2.0, 3.0) differ in the last bit of the significand only, and the macro passes
// only if the comparison reports exactly one failure containing "forced".
TEST_F(Packing, ComparatorCatchesAOneBitDifference) {
  std::vector<real> a = {1.0, 2.0};
  std::vector<real> b = {1.0, std::nextafter(2.0, 3.0)};
  EXPECT_NONFATAL_FAILURE(expect_same_bits(a, b, "forced"), "forced");
}

// Five values at density 4 take 8 label words, 2 extremes and 2 words of four 16-bit codes, 12 in
// all. The codes of 1 to 5 are 0000, 4000, 8000, BFFF and FFFF, laid from the high end of the word
// down, with the unused part of the last word zero. Code 4000 is 16384, which decodes to 16384 * 4
// / 65535 + 1 = 2.00001525..., the second expected value.
TEST_F(Packing, WorkedExample) {
  Buffer buf(make_label("GRID", 0, "TEMP", 1, 5, 1, 0, 4));
  std::vector<real> field = {1.0, 2.0, 3.0, 4.0, 5.0};
  recpk2(buf.data(), 20000, field.data());
  EXPECT_EQ(hex(buf[8]), "3FF0000000000000");
  EXPECT_EQ(hex(buf[9]), "4014000000000000");
  EXPECT_EQ(hex(buf[10]), "000040008000BFFF");
  EXPECT_EQ(hex(buf[11]), "FFFF000000000000");
  EXPECT_EQ(buf[12], -7);  // the record is 12 words long
  const std::vector<real> expected = {1.0, 2.0000152590218967, 3.0000305180437934, 3.9999847409781033, 5.0};
  expect_same_bits(field, expected, "packer's field");

  std::vector<real> back(5, -1.0);
  recup2(back.data(), buf.data());
  expect_same_bits(back, expected, "unpacked field");
}

// Compares padorv with reference_padorv at code widths from 32 bits (d = 2) down to 2 bits (d =
// 32), and at lengths from an empty field to a full 193 by 96 one. Integer division sets the
// width, so d = 7 gives 9 bits.
TEST_F(Packing, QuantiserFollowsItsFormulasAtEveryWidth) {
  for (int d = 2; d <= 32; ++d) {
    const int nbits = 64 / d;
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{2880}, std::size_t{2881},
                          std::size_t{18528}}) {
      const std::vector<real> field = random_field(n, 100 * d + n);
      const Quantised want = reference_padorv(field, nbits);
      std::vector<real> x = field;
      // One word more than the codes need, so that a write past the last packed word changes the
      // -1 checked below.
      std::vector<integer> packed(want.packed.size() + 1, -1);
      real xmin = 0, xmax = 0;
      padorv(x.data(), packed.data(), static_cast<integer>(n), nbits, xmin, xmax, 1);
      const std::string what = "d=" + std::to_string(d) + " n=" + std::to_string(n);
      expect_same_bits(x, want.x, what);
      EXPECT_EQ(std::vector<integer>(packed.begin(), packed.end() - 1), want.packed) << what;
      EXPECT_EQ(packed.back(), -1) << what;
      EXPECT_EQ(bits(xmin), bits(want.xmin)) << what;
      EXPECT_EQ(bits(xmax), bits(want.xmax)) << what;

      // Unpacking the packed words gives the same values again.
      std::vector<real> y(n, 123.0);
      // padorv takes the extremes by reference, so unpacking works on copies and the packed pair
      // stays as it was. The 123.0 in y shows up as a difference wherever unpacking leaves a value
      // unset.
      real umin = xmin, umax = xmax;
      padorv(y.data(), packed.data(), static_cast<integer>(n), nbits, umin, umax, -1);
      expect_same_bits(y, want.x, what + " unpacked");
    }
  }
}

// Goes round recpk2 for the widths it would cap: padorv writes the codes straight to word 10 and
// encodr2 stores the extremes in words 8 and 9, which gives the layout recup2 expects. The
// extremes are encoded after padorv because that call computes them.
TEST_F(Packing, EveryDensityUnpacksToWhatThePackerLeft) {
  // Densities above 4 are never written, but they are read: build each
  // record from the quantiser and unpack it through recup2.
  for (integer d = 2; d <= 32; ++d) {
    std::vector<real> field = random_field(193 * 3, 7 * d, 200.0, 310.0);
    Buffer buf(make_label("GRID", 6, "TEMP", 500, 193, 3, 1, d));
    real xmin = 0, xmax = 0;
    padorv(field.data(), buf.data() + 10, 579, 64 / d, xmin, xmax, 1);
    encodr2(buf.data() + 8, xmin);
    encodr2(buf.data() + 9, xmax);
    std::vector<real> back(579);
    recup2(back.data(), buf.data());
    expect_same_bits(back, field, "density " + std::to_string(d));
  }
  // Density 3 makes recpk2 print its advisory, so this part runs inside logged_lines to keep the
  // output out of the test's own log. The negative densities check that a record written with the
  // sign dropped still reads back to what the packer left.
  logged_lines(dir_, [&] {
    for (integer d : {2, 3, 4, -2, -4}) {
      std::vector<real> field = random_field(1000, 99 + d);
      Buffer buf(make_label("GRID", 6, "TEMP", 500, 100, 10, 1, d));
      recpk2(buf.data(), 20000, field.data());
      std::vector<real> back(1000);
      recup2(back.data(), buf.data());
      expect_same_bits(back, field, "recpk2 density " + std::to_string(d));
    }
  });
}

// Relies on the snap to xmax and on code zero decoding to xmin. The positions of the extremes are
// found before packing, because recpk2 overwrites the field with the decoded values, and the same
// extremes must stand in words 8 and 9.
TEST_F(Packing, TopAndBottomDecodeExactly) {
  for (integer d : {2, 3, 4}) {
    std::vector<real> field = random_field(5000, 31 * d, -3.7, 1234.5);
    const real lo = *std::min_element(field.begin(), field.end());
    const real hi = *std::max_element(field.begin(), field.end());
    const std::size_t at_lo = std::min_element(field.begin(), field.end()) - field.begin();
    const std::size_t at_hi = std::max_element(field.begin(), field.end()) - field.begin();
    Buffer buf(make_label("GRID", 0, "TEMP", 1, 5000, 1, 0, d));
    recpk2(buf.data(), 20000, field.data());
    EXPECT_EQ(field[at_lo], lo);
    EXPECT_EQ(field[at_hi], hi);
    EXPECT_EQ(from_bits(buf[8]), lo);
    EXPECT_EQ(from_bits(buf[9]), hi);
  }
}

// Each case has a range of at most 1.0E-38, so both header words must hold the one chosen value
// and the codes must be zero. Packing also sets the caller's field to that value, so 1.0E-39 next
// to 0.0 becomes 0.0.
TEST_F(Packing, ConstantFields) {
  struct Case {
    std::vector<real> values;
    real expected;
  };
  const Case cases[] = {
      {{273.15, 273.15, 273.15, 273.15, 273.15}, 273.15},
      {{-1.0E-40, 2.0E-40, 2.0E-40, -1.0E-40}, -1.0E-40},  // signs differ: the smaller magnitude
      {{2.0E-40, -2.0E-40}, -2.0E-40},                     // equal magnitudes: xmin
      {{-5.0, -5.0, -5.0}, -5.0},
      {{0.0, 1.0E-39}, 0.0},
  };
  for (const Case& c : cases) {
    std::vector<real> field = c.values;
    const integer n = static_cast<integer>(field.size());
    Buffer buf(make_label("GRID", 0, "TEMP", 1, n, 1, 0, 4));
    recpk2(buf.data(), 20000, field.data());
    EXPECT_EQ(from_bits(buf[8]), c.expected);
    EXPECT_EQ(from_bits(buf[9]), c.expected);
    EXPECT_EQ(buf[10], 0);
    // Density 4 puts four codes in a word, so only the five-value case has a second packed word to
    // check; for the shorter ones word 11 lies past the record.
    if (n > 4) {
      EXPECT_EQ(buf[11], 0);
    }
    for (real v : field) EXPECT_EQ(v, c.expected);
    std::vector<real> back(field.size(), 1.0);
    recup2(back.data(), buf.data());
    for (real v : back) EXPECT_EQ(v, c.expected);
  }
  // A constant header read from a file decides by the same rule.
  Buffer read(make_label("GRID", 0, "TEMP", 1, 3, 1, 0, 2));
  encodr2(read.data() + 8, -1.0E-40);
  encodr2(read.data() + 9, 3.0E-40);
  read[10] = read[11] = 0x7777777777777777;  // codes are not looked at
  std::vector<real> back(3);
  recup2(back.data(), read.data());
  for (real v : back) EXPECT_EQ(v, -1.0E-40);
}

TEST_F(Packing, ValuesAboveTheStartingMinimum) {
  std::vector<real> field(6, 1.0E39);
  Buffer buf(make_label("GRID", 0, "TEMP", 1, 6, 1, 0, 4));
  recpk2(buf.data(), 20000, field.data());
  EXPECT_EQ(from_bits(buf[8]), 1.0E38);
  EXPECT_EQ(from_bits(buf[9]), 1.0E39);
  EXPECT_EQ(hex(buf[10]), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(hex(buf[11]), "FFFFFFFF00000000");
  for (real v : field) EXPECT_EQ(v, 1.0E39);
  std::vector<real> back(6);
  recup2(back.data(), buf.data());
  for (real v : back) EXPECT_EQ(v, 1.0E39);
}

// With nothing to search, the header keeps the starting extremes, minimum above maximum, and no
// packed word follows. Each pointer leads to a single real that stands in for the field, so
// reading back must leave the canary at 42.0.
TEST_F(Packing, NoValues) {
  Buffer buf(make_label("GRID", 0, "TEMP", 1, 0, 96, 0, 2));
  real none = 0.0;
  recpk2(buf.data(), 20000, &none);
  EXPECT_EQ(from_bits(buf[8]), 1.0E38);
  EXPECT_EQ(from_bits(buf[9]), -1.0E38);
  EXPECT_EQ(buf[10], -7);
  real canary = 42.0;
  recup2(&canary, buf.data());
  EXPECT_EQ(canary, 42.0);

  // "SPEC" with no values: no first value to read or write, and the one
  // packed word the length rule counts is zero.
  Buffer spec(make_label("SPEC", 0, "  PS", 1, 0, 1, 63641, 2));
  recpk2(spec.data(), 20000, &canary);
  EXPECT_EQ(spec[10], 0);
  EXPECT_EQ(spec[11], 0);
  EXPECT_EQ(spec[12], -7);
  recup2(&canary, spec.data());
  EXPECT_EQ(canary, 42.0);
}

// The first density above 4 prints the warning and sets ipkgt4 to -1, which silences the later
// ones. The capping itself goes on in each call: 7, 9, -7 and 32 all leave density 4 in the label,
// the negative one through its magnitude.
TEST_F(Packing, DensityLimitWarningPrintsOncePerRun) {
  std::vector<real> field = random_field(10, 1);
  std::vector<integer> written;
  const std::vector<std::string> log = logged_lines(dir_, [&] {
    for (integer d : {7, 9, -7, 33 - 1}) {
      Buffer buf(make_label("GRID", 0, "TEMP", 1, 10, 1, 0, d));
      recpk2(buf.data(), 20000, field.data());
      written.push_back(buf[7]);
    }
  });
  EXPECT_EQ(written, (std::vector<integer>{4, 4, 4, 4}));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "", "0 RECPK2 - WARNING: A MAXIMUM PACKING DENSITY OF 4 IS ENFORCED ON ALL WRITTEN RECORDS.", ""}));
  EXPECT_EQ(ipkgt4, -1);
}

// Density 3 is kept as asked, unlike those above 4, and ipk3wr limits the advisory to one
// printing. Each 21-bit code sits in the low end of a 32-bit half, so the top 11 bits of both
// halves must be zero, which is what the mask FFE00000 in each half tests.
TEST_F(Packing, DensityThreeAdvisoryPrintsOncePerRun) {
  std::vector<real> field = random_field(10, 2);
  std::vector<integer> written;
  const std::vector<std::string> log = logged_lines(dir_, [&] {
    for (integer d : {3, -3, 3}) {
      Buffer buf(make_label("GRID", 0, "TEMP", 1, 10, 1, 0, d));
      recpk2(buf.data(), 20000, field.data());
      written.push_back(buf[7]);
      EXPECT_EQ(buf[15], -7);  // 10 + 5 words: two 21-bit values per word
      EXPECT_EQ(buf[10] & static_cast<integer>(0xFFE00000FFE00000), 0);
    }
  });
  EXPECT_EQ(written, (std::vector<integer>{3, 3, 3}));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "", "0 RECPK2 - ADVISORY: A PACKING DENSITY OF 3 IS DETECTED. RECOMMEND THE USE OF A",
                     "                     PACKING DENSITY OF 2 INSTEAD; (BETTER ACCURACY FOR THE SAME",
                     "                     DATA STORAGE SPACE).", ""}));
  EXPECT_EQ(ipk3wr, -1);
}

// Without advisories the packing prints nothing and leaves the once-per-run
// flags alone (for threads that pack on their own), and writes the same
// record as with them.
TEST_F(Packing, WithoutAdvisoriesNothingPrintsAndTheFlagsStay) {
  std::vector<real> field = random_field(10, 4);
  const std::vector<std::string> log = logged_lines(dir_, [&] {
    for (integer d : {3, 7, -3, 9}) {
      Buffer quiet(make_label("GRID", 0, "TEMP", 1, 10, 1, 0, d));
      std::vector<real> values = field;
      recpk2(quiet.data(), 20000, values.data(), nullptr, PackAdvisories::Never);
      Buffer advised(make_label("GRID", 0, "TEMP", 1, 10, 1, 0, d));
      ipkgt4 = -1;  // printed already: the same record, no line
      ipk3wr = -1;
      std::vector<real> again = field;
      recpk2(advised.data(), 20000, again.data());
      ipkgt4 = 0;
      ipk3wr = 0;
      EXPECT_EQ(quiet.words, advised.words) << "density " << d;
    }
  });
  EXPECT_EQ(log, std::vector<std::string>{});
  EXPECT_EQ(ipkgt4, 0);
  EXPECT_EQ(ipk3wr, 0);
}

// The packer stores the magnitude of a negative packing density back into label word 7, so a
// reader finds 2 for -2. Density -1 asks for no packing and its label word stays -1.
TEST_F(Packing, NegativeDensitiesAreWrittenPositive) {
  std::vector<real> field = random_field(10, 3);
  Buffer two(make_label("GRID", 0, "TEMP", 1, 10, 1, 0, -2));
  recpk2(two.data(), 20000, field.data());
  EXPECT_EQ(two[7], 2);
  // Densities 0 and 1 keep their label word.
  Buffer one(make_label("GRID", 0, "TEMP", 1, 10, 1, 0, -1));
  recpk2(one.data(), 20000, field.data());
  EXPECT_EQ(one[7], -1);
}

// Unpacked records have no extremes: the values start at word 8, one to a word. A NaN with its
// payload, denormals and infinity must pass through unchanged, while negative zero is stored as
// +0. The caller's field keeps its own negative zero.
TEST_F(Packing, DensityOneStoresEveryPatternButNegativeZero) {
  std::vector<real> field = {1.5, -0.0, from_bits(0x7FF8000000000123), 1.0E-310, -1.0E-320,
                             std::numeric_limits<real>::infinity()};
  const std::vector<real> original = field;
  Buffer buf(make_label("GRID", 0, "TEMP", 1, 6, 1, 0, 1));
  recpk2(buf.data(), 20000, field.data());
  expect_same_bits(field, original, "field after packing");
  EXPECT_EQ(hex(buf[8]), hex(bits(1.5)));
  EXPECT_EQ(buf[9], 0);
  EXPECT_EQ(hex(buf[10]), "7FF8000000000123");
  EXPECT_EQ(buf[11], bits(1.0E-310));
  EXPECT_EQ(buf[12], bits(-1.0E-320));
  EXPECT_EQ(buf[13], bits(original[5]));
  EXPECT_EQ(buf[14], -7);

  // INT64_MIN has just the sign bit set, which is the pattern of -0.0. The unpacker must return +0
  // for it and also turns the word in the record buffer itself into zero, so recup2 changes its
  // input here.
  buf[9] = INT64_MIN;  // a negative zero from another writer
  std::vector<real> back(6);
  recup2(back.data(), buf.data());
  EXPECT_EQ(buf[9], 0);
  std::vector<real> want = original;
  want[1] = 0.0;
  expect_same_bits(back, want, "unpacked");
}

// Density 0 moves raw words, so the sign of -0.0 survives where density 1 would drop it. The
// "LABL" record carries ten words although both of its dimensions are 0: its length comes from the
// kind, and word 18 is the first one left alone.
TEST_F(Packing, DensityZeroAndCharacterRecordsCopyWords) {
  std::vector<real> field = {from_bits(0x0102030405060708), -0.0, 2.0};
  Buffer zero(make_label("GRID", 0, "TEMP", 1, 3, 1, 0, 0));
  recpk2(zero.data(), 20000, field.data());
  EXPECT_EQ(zero[8], 0x0102030405060708);
  EXPECT_EQ(zero[9], INT64_MIN);  // copied, not converted
  std::vector<real> back(3);
  recup2(back.data(), zero.data());
  expect_same_bits(back, field, "density 0");

  std::vector<real> text(10);
  for (int i = 0; i < 10; ++i) text[i] = from_bits(nc4to8("ABCD") + i);
  Buffer labl(make_label("LABL", 0, "INFO", 0, 0, 0, 0, 1));
  recpk2(labl.data(), 20000, text.data());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(labl[8 + i], nc4to8("ABCD") + i);
  EXPECT_EQ(labl[18], -7);
}

// The six words of payload are exactly what density 1 needs, and recpk2 is told of no more. The
// length lblchk works out from the stored label, 8 + 6 = 14, must match that, whatever density was
// asked for.
TEST_F(Packing, CharacterRecordsAreNeverPacked) {
  // A "CHAR" label asking for density 2 is written at density 1, unpacked:
  // the stored label and the stored length then agree.
  std::vector<real> text(6);
  for (int i = 0; i < 6; ++i) text[i] = from_bits(nc4to8("TXT") + i);
  const std::vector<real> original = text;
  for (integer d : {2, 4, -9}) {
    Buffer buf(make_label("CHAR", 0, "NOTE", 0, 6, 1, 0, d), 6);
    std::vector<real> copy = text;
    recpk2(buf.data(), 6, copy.data());
    EXPECT_EQ(buf[7], 1);
    integer len, nwds, npack;
    lblchk(len, nwds, npack, buf.data());
    EXPECT_EQ(len, 14);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(buf[8 + i], nc4to8("TXT") + i);
    expect_same_bits(copy, original, "CHAR field");
  }
}

// Checks the two special rules of "SPEC": the first real is kept outside the codes at full
// precision, and the imaginary parts of the first k complex values read back as zero. Shape 63641
// gives 63 and 2562561 gives 256, while 999 and -5000 clear nothing. The fields lie between 1 and
// 2, so a zero can come only from the clearing.
TEST_F(Packing, SpecKeepsItsFirstValueAndClearsLeadingImaginaryParts) {
  struct Case {
    integer shape;
    integer k;
  };
  for (const Case& c : {Case{63641, 63}, Case{2562561, 256}, Case{999, 0}, Case{-5000, 0}}) {
    std::vector<real> field = random_field(2 * 300, c.shape, 1.0, 2.0);  // no value decodes to zero
    field[0] = 0.123456789012345;                                          // kept exactly
    Buffer buf(make_label("SPEC", 0, "  PS", 1, 300, 1, c.shape, 2));
    recpk2(buf.data(), 20000, field.data());
    EXPECT_EQ(from_bits(buf[10]), 0.123456789012345);
    EXPECT_EQ(field[0], 0.123456789012345);
    std::vector<real> back(600);
    recup2(back.data(), buf.data());
    EXPECT_EQ(back[0], 0.123456789012345);
    for (integer i = 1; i < 600; ++i) {
      // Real and imaginary parts alternate, so odd indexes are imaginary. With k = 63 the cleared
      // ones run from index 1 to index 125, where (125 + 1) / 2 = 63; index 127 is the first to
      // keep its value.
      const bool cleared = i % 2 == 1 && (i + 1) / 2 <= c.k;
      if (cleared) {
        EXPECT_EQ(bits(back[i]), 0) << "value " << i + 1;
      } else {
        EXPECT_EQ(back[i], field[i]) << "value " << i + 1 << " shape " << c.shape;
      }
    }
  }
}

// Clearing nine imaginary parts would reach index 17, but the field has six reals. It must stop at
// index 5, and the seventh element of back, outside the field, must keep its 55.0.
TEST_F(Packing, SpecShapeCodeBeyondTheFieldClearsOnlyWithinIt) {
  std::vector<real> field = random_field(6, 4, 1.0, 2.0);
  Buffer buf(make_label("SPEC", 0, "  PS", 1, 3, 1, 9000, 2));  // K = 9, three complex values
  recpk2(buf.data(), 20000, field.data());
  std::vector<real> back(7, 55.0);
  recup2(back.data(), buf.data());
  EXPECT_EQ(bits(back[1]), 0);
  EXPECT_EQ(bits(back[3]), 0);
  EXPECT_EQ(bits(back[5]), 0);
  EXPECT_EQ(back[4], field[4]);
  EXPECT_EQ(back[6], 55.0);
}

// Three complex values to a row make six reals, so the cleared indexes are 1, 7, 13 and 19 over
// the four rows. The empty record has five rows of no values, where a correction made once per row
// without looking at the row length would write into canary.
TEST_F(Packing, FourClearsTheImaginaryPartOfEachRowsFirstValue) {
  std::vector<real> field = random_field(2 * 3 * 4, 5, 1.0, 2.0);
  Buffer buf(make_label("FOUR", 0, "  PS", 1, 3, 4, 0, 4));
  recpk2(buf.data(), 20000, field.data());
  std::vector<real> back(24);
  recup2(back.data(), buf.data());
  for (integer i = 0; i < 24; ++i) {
    if (i % 6 == 1) {
      EXPECT_EQ(bits(back[i]), 0) << "value " << i + 1;
    } else {
      EXPECT_EQ(back[i], field[i]) << "value " << i + 1;
    }
  }
  // No values: nothing to correct, nothing written.
  Buffer empty(make_label("FOUR", 0, "  PS", 1, 0, 5, 0, 2));
  real none = 0.0;
  recpk2(empty.data(), 20000, &none);
  real canary[2] = {8.0, 9.0};
  recup2(canary, empty.data());
  EXPECT_EQ(canary[0], 8.0);
  EXPECT_EQ(canary[1], 9.0);
}

// The limit passed to recpk2 counts payload words, without the label: 18528 values at four to a
// word take 4632 words, and the extremes add 2, so 4634 is enough and 4633 is not. The failing
// call runs in a child process, so field and buf are unchanged for the call that follows.
TEST_F(Packing, RecordTooLongForTheBufferEndsTheRun) {
  std::vector<real> field(18528, 1.0);
  Buffer buf(make_label("GRID", 6, "TEMP", 500, 193, 96, 1, 4));
  EXPECT_EXIT(
      {
        bind_child_log();
        recpk2(buf.data(), 4633, field.data());
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(child_log(), (std::vector<std::string>{
                             " GRID         6  TEMP       500     193      96       1       4",
                             xit_banner("RECPK2", -2)}));
  // Exactly the room needed is enough.
  recpk2(buf.data(), 4634, field.data());
}

// The last argument of padorv chooses the direction, 1 to pack and -1 to unpack, and each
// direction checks the width and ends the run with its own code, -1 or -2. Both ends of the range
// are tried: 33 when packing and 1 when unpacking.
TEST_F(Packing, CodeWidthsOutsideTwoToThirtyTwoEndTheRun) {
  real x[2] = {1.0, 2.0};
  integer pak[2] = {0, 0};
  real xmin = 0, xmax = 0;
  EXPECT_EXIT(
      {
        bind_child_log();
        padorv(x, pak, 2, 33, xmin, xmax, 1);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(child_log(), std::vector<std::string>{xit_banner("PADORV", -1)});
  EXPECT_EXIT(
      {
        bind_child_log();
        padorv(x, pak, 2, 1, xmin, xmax, -1);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(child_log(), std::vector<std::string>{xit_banner("PADORV", -2)});
}

// Fields whose extremes are gathered part by part, as the rows of a step
// gather those of the outputs they write.
struct GatherCase {
  const char* what;
  std::vector<real> values;
};

// Fields chosen so that the extremes are hard to gather in parts: signed zeros whose order decides
// the sign, extremes that move from part to part, values past the search's starting limits, and
// NaNs and infinities. The cases are non-empty, which lets callers use a field's own size as the
// part length.
std::vector<GatherCase> gather_cases() {
  const real big = std::numeric_limits<real>::max();
  const real tiny = std::numeric_limits<real>::min();
  const real denormal = std::numeric_limits<real>::denorm_min();
  const real nan = std::numeric_limits<real>::quiet_NaN();
  const real inf = std::numeric_limits<real>::infinity();
  std::vector<real> drifting(193 * 5);  // each row's extremes beyond the last row's, then inside them
  // The first row counts 0 up to 192, the second falls from 772 to 580 and the third climbs from
  // 386 to 578, before the scaling. The maximum thus jumps in the second row and the third changes
  // nothing.
  for (std::size_t i = 0; i < drifting.size(); ++i)
    drifting[i] = static_cast<real>((i / 193) % 2 == 0 ? i : drifting.size() - i) * 0.37 - 100.0;
  return {
      {"random", random_field(1000, 7)},
      {"drifting rows", drifting},
      {"all equal", std::vector<real>(500, 287.5)},
      {"all zero, the last negative", {0.0, -0.0, 0.0, -0.0, 0.0, -0.0}},
      {"all zero, the last positive", {-0.0, 0.0, -0.0, -0.0, 0.0}},
      {"zero minimum of both signs", {3.0, -0.0, 2.0, 0.0, 1.0, -0.0, 5.0}},
      {"zero maximum of both signs", {-3.0, 0.0, -2.0, -0.0, -1.0}},
      // Long enough for the vector search: its lanes meet the zeros in
      // another order than the search does, whose extreme is the last zero.
      {"zero minimum of both signs in a long field", [] {
         std::vector<real> x(64, 7.0);
         x[1] = -0.0;
         x[2] = -0.0;
         x[40] = 0.0;
         return x;
       }()},
      {"zero maximum of both signs in a long field", [] {
         std::vector<real> x(64, -7.0);
         x[1] = 0.0;
         x[2] = 0.0;
         x[40] = -0.0;
         return x;
       }()},
      {"largest finite values", {big, -big, 0.0, 1.0}},
      {"largest finite value and one", {1.0, big, 2.0}},
      {"smallest finite values", {tiny, denormal, -denormal, -tiny, 0.0}},
      {"all above the starting minimum", {2.0E38, 3.0E38, 2.5E38}},
      {"beyond the vector quantiser", {1.0E301, -5.0, 7.0}},
      {"a NaN", {1.0, nan, 3.0, 4.0}},
      {"a NaN among many", [&] {
         std::vector<real> x = random_field(200, 9);
         x[101] = -nan;
         return x;
       }()},
      {"a signalling NaN", {1.0, 2.0, std::numeric_limits<real>::signaling_NaN(), 3.0, 4.0, 5.0}},
      {"infinities", {1.0, inf, -inf, 2.0}},
  };
}

// The search of the packing, written out.
FieldExtremes searched(const std::vector<real>& x) {
  FieldExtremes e;
  for (real v : x) {
    e.lo = min_of(e.lo, v);
    e.hi = max_of(e.hi, v);
  }
  return e;
}

// Cuts the field into parts, the last one shorter where part does not divide the length, and folds
// each part's extremes into the running ones from left to right. The order matters for zeros of
// both signs, where the later one must win. part must not be zero, or the loop would not advance.
FieldExtremes gathered(const std::vector<real>& x, std::size_t part) {
  FieldExtremes e;
  for (std::size_t start = 0; start < x.size(); start += part) {
    const std::size_t n = std::min(part, x.size() - start);
    e = combine_extremes(e, extremes_of(x.data() + start, static_cast<integer>(n)));
  }
  return e;
}

// Part lengths of 1, 3 and 7, a row of 193 and the whole field must all give the same bits as one
// pass over the values. For a field with a NaN only the ordered flag is checked, since it tells
// that the extremes are not to be relied on.
TEST_F(Packing, GatheredExtremesAreTheSearchsBitForBit) {
  for (const GatherCase& c : gather_cases()) {
    const bool has_nan = std::any_of(c.values.begin(), c.values.end(), [](real v) { return std::isnan(v); });
    for (std::size_t part : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{193}, c.values.size()}) {
      // Floating-point flags stay set until cleared, so whatever building the cases or an earlier
      // round raised must go before the gathering is watched.
      std::feclearexcept(FE_ALL_EXCEPT);
      const FieldExtremes e = gathered(c.values, part);
      const std::string what = std::string(c.what) + ", parts of " + std::to_string(part);
      // The gathering looks at bits only: a signalling NaN raises nothing.
      EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT & ~FE_INEXACT), 0) << what;
      EXPECT_EQ(e.ordered, !has_nan) << what;
      if (has_nan) continue;
      const FieldExtremes want = searched(c.values);
      expect_same_bits(e.lo, want.lo, what + " minimum");
      expect_same_bits(e.hi, want.hi, what + " maximum");
    }
  }
}

// Packs each field three times: with the packer's own search, with gathered extremes, and with
// gathered extremes for a caller that does not need the field afterwards. The words must agree in
// all three, also for fields with a NaN, where the gathered extremes come with ordered false.
TEST_F(Packing, GatheredExtremesPackTheSameBytes) {
  for (const GatherCase& c : gather_cases()) {
    const integer n = static_cast<integer>(c.values.size());
    for (integer density : {0, 1, 2, 3, 4}) {
      for (std::size_t part : {std::size_t{1}, std::size_t{7}, std::size_t{193}}) {
        const std::string what = std::string(c.what) + ", density " + std::to_string(density) + ", parts of " +
                                 std::to_string(part);
        std::vector<real> alone = c.values, with = c.values;
        Buffer a(make_label("GRID", 0, "TEMP", 1, n, 1, 0, density));
        Buffer b(make_label("GRID", 0, "TEMP", 1, n, 1, 0, density));
        recpk2(a.data(), 20000, alone.data());
        const FieldExtremes known = gathered(c.values, part);
        recpk2(b.data(), 20000, with.data(), &known);
        EXPECT_EQ(a.words, b.words) << what;
        expect_same_bits(with, alone, what + ": the field as it reads back");
        // Packed for a caller that reads the field no more: the same words;
        // the field is left as it was where the values read back would be a
        // store of their own (a constant field, or the 16-bit codes of
        // moderate extremes), and holds them elsewhere.
        std::vector<real> kept = c.values;
        Buffer k(make_label("GRID", 0, "TEMP", 1, n, 1, 0, density));
        recpk2(k.data(), 20000, kept.data(), &known, PackAdvisories::Never, PackValues::WhereComputed);
        EXPECT_EQ(k.words, a.words) << what;
        // Which path the packer took is worked out below from the field's extremes, and these say
        // little once a NaN is among the values, so such cases stop after the comparison of words.
        if (!known.ordered) continue;
        const FieldExtremes e = searched(c.values);
        const bool constant = std::abs(e.hi - e.lo) <= 1.0E-38;
        // Densities 0 and 1 do no quantising, so the field compares with alone there. The bound of
        // 1.0E300 separates the 16-bit path that leaves the field alone from the one that stores
        // the decoded values: the case holding 1.0E301 must show the decoded field even at density
        // 4.
        const bool untouched = n > 0 && density >= 2 &&
                               (constant || (density == 4 && std::abs(e.lo) <= 1.0E300 && std::abs(e.hi) <= 1.0E300));
        expect_same_bits(kept, untouched ? c.values : alone, what + ": the field kept");
      }
    }
  }
}

TEST_F(Packing, GatheredExtremesCanBeTold) {
  // The comparison above must fail when the extremes given are not the
  // field's: the packing takes them in place of its search.
  std::vector<real> field = random_field(100, 3);
  std::vector<real> copy = field;
  Buffer a(make_label("GRID", 0, "TEMP", 1, 100, 1, 0, 4), 100);
  Buffer b(make_label("GRID", 0, "TEMP", 1, 100, 1, 0, 4), 100);
  recpk2(a.data(), 100, field.data());
  FieldExtremes wrong = gathered(copy, 7);
  // Raising the maximum by 1 changes header word 9 whatever happens to the codes, so the two
  // records must differ if the given extremes are used at all.
  wrong.hi = wrong.hi + 1.0;
  recpk2(b.data(), 100, copy.data(), &wrong);
  EXPECT_NE(a.words, b.words);
}

TEST_F(Packing, FieldsWithNaNOrInfinitiesStayDefined) {
  // Their codes are not meaningful, but packing them must neither crash nor
  // write outside the record.
  const real inf = std::numeric_limits<real>::infinity();
  const real nan = std::numeric_limits<real>::quiet_NaN();
  // Three values at density 4 need 2 + 1 = 3 payload words, the exact size of the buffer, so a
  // write outside the record would leave the vector's storage. In the last field both values are
  // finite, but their difference of 2.0E308 overflows to infinity.
  for (const std::vector<real>& values :
       {std::vector<real>{1.0, nan, 3.0}, std::vector<real>{inf, 1.0, 2.0}, std::vector<real>{-inf, inf, 0.0},
        std::vector<real>{1.0E308, -1.0E308, 0.0}}) {
    std::vector<real> field = values;
    Buffer buf(make_label("GRID", 0, "TEMP", 1, 3, 1, 0, 4), 3);
    recpk2(buf.data(), 3, field.data());
    std::vector<real> back(3);
    recup2(back.data(), buf.data());
  }
}

// Density 4 with the extremes lo and hi, written out from the scalar loop of
// the packing: t outside 0 ... 65535 + 1 (or a NaN) gives the largest code
// above and zero below.
Quantised reference_density4(std::vector<real> x, real lo, real hi) {
  const real biggest = 65535.0;
  const real range = hi - lo;
  const real xscal = biggest / range, xscali = range / biggest, small = 0.5 * (range / biggest);
  std::vector<integer> codes(x.size(), 0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const real t = (x[i] - lo) * xscal + 0.5;
    // The range is tested before the cast because converting a NaN or a too large real to an
    // integer is undefined in C++. A NaN fails both comparisons and ends with code 0. With lo = 0
    // and hi = 100, a value of 320 gives t near 209712 and gets 65535, and -50 gets 0.
    if (t >= 0.0 && t < biggest + 1.0) {
      codes[i] = static_cast<integer>(t);
    } else {
      codes[i] = t >= biggest + 1.0 ? 65535 : 0;
    }
    x[i] = static_cast<real>(codes[i]) * xscali + lo;
    if (std::abs(x[i] - hi) < small) x[i] = hi;
  }
  return {x, reference_pack(codes, 16), lo, hi};
}

// Fields for the density-4 quantiser, each with the extremes the packing is
// told (or its own search's where none are given).
struct Density4Case {
  std::string what;
  std::vector<real> values;
  // When false, lo and hi are ignored and the packer searches for the extremes itself.
  bool told = false;
  real lo = 0.0, hi = 0.0;
};

std::vector<Density4Case> density4_cases() {
  const real nan = std::numeric_limits<real>::quiet_NaN();
  const real inf = std::numeric_limits<real>::infinity();
  std::vector<Density4Case> cases;
  // Every length up to past two steps of sixteen values, so that each count
  // of whole words after the steps and each partly filled last word occurs.
  for (std::size_t n = 1; n <= 41; ++n) cases.push_back({"random, " + std::to_string(n) + " values", random_field(n, n)});
  // 18531 values leave three over after 4632 full words, so the last packed word holds three codes
  // and a zero quarter.
  cases.push_back({"a whole field and three", random_field(18531, 5)});
  std::vector<real> ends(37);
  for (std::size_t i = 0; i < ends.size(); ++i) ends[i] = i % 3 == 0 ? -12.5 : i % 3 == 1 ? 40.25 : 0.1 * i;
  cases.push_back({"values exactly at both extremes", ends});
  // The two fixed values make the range exactly 1.2E-38, just over the limit of 1.0E-38 for a
  // constant field, so the quantiser has to run with a very large scale.
  std::vector<real> narrow = random_field(35, 11, 0.0, 1.2E-38);
  narrow[3] = 0.0;
  narrow[20] = 1.2E-38;
  cases.push_back({"a range just above 1.0E-38", narrow});
  // Puts both extremes on the 1.0E300 bound itself. The range of 2.0E300 is still finite, so the
  // scaling works without overflow.
  std::vector<real> huge = random_field(35, 12, -1.0E300, 1.0E300);
  huge[0] = -1.0E300;
  huge[17] = 1.0E300;
  cases.push_back({"magnitudes up to 1.0E300", huge});
  cases.push_back({"negative zero as the minimum", {-0.0, 1.0, -0.0, 2.0, 0.5, -0.0, 3.0, 0.0, -0.0, 4.0, 1.5, 0.25,
                                                    -0.0, 2.5, 3.5, 0.75, -0.0, 1.25, 2.0}});
  cases.push_back({"negative zero as the maximum", {-1.0, -0.0, -3.0, 0.0, -2.0, -0.0, -0.5, -1.5, -0.0, -2.5, -0.25,
                                                    -3.0, -0.0, -0.75, -1.25, -2.0, -0.0, -0.125, -0.0}});
  // The search keeps a NaN extreme only while no value follows it: these
  // end with moderate extremes all the same, and each NaN gets the code 0.
  std::vector<real> with_nan = random_field(37, 13);
  with_nan[5] = nan;
  with_nan[18] = -nan;
  cases.push_back({"a NaN reaching the quantiser through the search", with_nan});
  // Told extremes narrower than the values: codes clamped at both ends.
  cases.push_back({"values beyond the extremes told", random_field(43, 14), true, 0.0, 100.0});
  std::vector<real> wild = random_field(43, 15);
  wild[2] = nan;
  wild[9] = inf;
  wild[16] = -inf;
  wild[23] = -nan;
  wild[30] = 1.0E300;
  wild[31] = -1.0E300;
  cases.push_back({"NaN, infinities and huge values beyond the extremes told", wild, true, -10.0, 250.0});
  return cases;
}

// Copies count words from word 10, past the label and the two extremes. The buffer must hold at
// least 10 + count words.
std::vector<integer> packed_words(const Buffer& b, std::size_t count) {
  return std::vector<integer>(b.words.begin() + 10, b.words.begin() + 10 + static_cast<std::ptrdiff_t>(count));
}

// Runs the same cases through both instruction sets and expects the bits of the scalar reference
// in the field and in the codes, so the choice of set cannot change a record.
TEST_F(Packing, Density4QuantisersFollowTheScalarLoop) {
  for (QuantiserSet set : {QuantiserSet::Widest, QuantiserSet::Baseline}) {
    use_quantiser_set(set);
    for (const Density4Case& c : density4_cases()) {
      const std::string what =
          c.what + (set == QuantiserSet::Widest ? " (widest instruction set)" : " (baseline instruction set)");
      const integer n = static_cast<integer>(c.values.size());
      FieldExtremes told;
      if (c.told) {
        told.lo = c.lo;
        told.hi = c.hi;
      } else {
        told = searched(c.values);
      }
      const Quantised want = reference_density4(c.values, told.lo, told.hi);
      std::vector<real> field = c.values;
      // The payload has room for the two extremes, the codes and one word more, which keeps its -7
      // if the quantiser stores nothing past the last code. A vector store of full width at the
      // end of the field would show here.
      Buffer buf(make_label("GRID", 0, "TEMP", 1, n, 1, 0, 4), want.packed.size() + 3);
      recpk2(buf.data(), static_cast<integer>(want.packed.size() + 3), field.data(), c.told ? &told : nullptr);
      expect_same_bits(field, want.x, what + ": the field as it reads back");
      EXPECT_EQ(packed_words(buf, want.packed.size()), want.packed) << what;
      EXPECT_EQ(buf.words.back(), -7) << what;  // nothing written past the last packed word
      // The record holds a zero extreme as +0.
      expect_same_bits(from_bits(buf[8]), want.xmin == 0.0 ? 0.0 : want.xmin, what + " minimum");
      expect_same_bits(from_bits(buf[9]), want.xmax == 0.0 ? 0.0 : want.xmax, what + " maximum");
    }
  }
  // The chosen set stays in force after the test, so the widest one is put back for the tests that
  // follow.
  use_quantiser_set(QuantiserSet::Widest);
}

TEST_F(Packing, Density4QuantisersRaiseTheScalarLoopsFlags) {
  // Only a NaN value raises a flag (invalid), in either instruction set: the
  // clamping raises nothing for values beyond the extremes, infinities
  // included, nor does a field of moderate values under the program's traps.
  const real nan = std::numeric_limits<real>::quiet_NaN();
  const real inf = std::numeric_limits<real>::infinity();
  std::vector<real> beyond = random_field(37, 21);
  beyond[4] = inf;
  beyond[19] = -inf;
  beyond[20] = 1.0E300;
  std::vector<real> with_nan = beyond;
  with_nan[33] = nan;
  FieldExtremes told;
  told.lo = 0.0;
  told.hi = 100.0;
  for (QuantiserSet set : {QuantiserSet::Widest, QuantiserSet::Baseline}) {
    use_quantiser_set(set);
    const std::string what = set == QuantiserSet::Widest ? "widest instruction set" : "baseline instruction set";
    // Both fields have values far outside 0 to 100, and they differ in the one NaN at index 33.
    // Any difference in the flags therefore comes from that NaN.
    for (const auto& [values, flags] : {std::pair{beyond, 0}, std::pair{with_nan, FE_INVALID}}) {
      std::vector<real> field = values;
      Buffer buf(make_label("GRID", 0, "TEMP", 1, 37, 1, 0, 4), 40);
      // Cleared right before the call, so the flags read afterwards belong to the packing alone.
      std::feclearexcept(FE_ALL_EXCEPT);
      recpk2(buf.data(), 40, field.data(), &told);
      EXPECT_EQ(std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW), flags) << what;
    }
    {
      // The inner block ends the life of traps before the next instruction set is tried. The field
      // reaches close to 1.0E300 in both directions, so an overflow inside the quantiser would
      // show as a trap here.
      ProgramFloatingPoint traps;
      std::vector<real> huge = random_field(41, 22, -1.0E300, 1.0E300);
      Buffer buf(make_label("GRID", 0, "TEMP", 1, 41, 1, 0, 4), 44);
      recpk2(buf.data(), 44, huge.data());
    }
  }
  use_quantiser_set(QuantiserSet::Widest);
}

}  // namespace
}  // namespace nephrun::testing
