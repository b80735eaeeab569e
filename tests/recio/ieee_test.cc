// IEEE data words: bit patterns through, negative zero as zero.
#include <cmath>
#include <limits>

#include "recio_fixture.h"

namespace nephrun::testing {
namespace {

// Reals pass to data words through encodr2 and ieeepk and come back through decodr2 and ieeeup,
// with every tested bit pattern kept except negative zero, which becomes plain zero. Decoding also
// rewrites the source word, so the buffer is checked along with the result. Most checks compare
// bits, because == takes -0.0 for 0.0 and never finds a NaN equal to itself.
class IeeeWords : public RecioTest {};

constexpr integer kNegZero = INT64_MIN;  // 8000000000000000

TEST_F(IeeeWords, SingleValues) {
  integer w = 99;
  encodr2(&w, -0.0);
  EXPECT_EQ(hex(w), "0000000000000000");
  encodr2(&w, 1.0);
  EXPECT_EQ(hex(w), "3FF0000000000000");
  encodr2(&w, -2.5);
  EXPECT_EQ(hex(w), "C004000000000000");

  integer buffer = kNegZero;
  real x = -1.0;
  // Both sides change here: x receives zero bits and the word it was read from loses its sign bit.
  decodr2(&buffer, x);
  EXPECT_EQ(bits(x), 0);
  EXPECT_EQ(buffer, 0);
  buffer = bits(5.0);
  decodr2(&buffer, x);
  EXPECT_EQ(x, 5.0);
}

TEST_F(IeeeWords, ArraysKeepEveryPatternButNegativeZero) {
  const std::vector<integer> patterns = {
      bits(1.0E-310),          // subnormal
      bits(1.0E300),           //
      0x7FF8000000000001,      // quiet NaN with payload
      0x7FF0000000000001,      // signalling NaN pattern
      bits(-std::numeric_limits<real>::infinity()),
      bits(-1.0E-320),         // negative subnormal
  };
  std::vector<real> values;
  for (integer p : patterns) values.push_back(from_bits(p));
  std::vector<integer> words(patterns.size());
  ieeepk(static_cast<integer>(values.size()), values.data(), words.data());
  EXPECT_EQ(words, patterns);
  std::vector<real> back(values.size());
  ieeeup(static_cast<integer>(words.size()), back.data(), words.data());
  // Hex strings of the bits are compared since the two NaN patterns would fail an ordinary
  // comparison of reals.
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(hex(bits(back[i])), hex(patterns[i]));

  const real neg[2] = {-0.0, 0.0};
  integer out[2] = {7, 7};
  ieeepk(2, neg, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
}

TEST_F(IeeeWords, UnpackingRewritesNegativeZeroWords) {
  integer words[3] = {kNegZero, 0x4000000000000000, kNegZero};
  real x[3] = {9, 9, 9};
  ieeeup(3, x, words);
  EXPECT_EQ(bits(x[0]), 0);
  EXPECT_EQ(x[1], 2.0);
  EXPECT_EQ(bits(x[2]), 0);
  EXPECT_EQ(words[0], 0);
  EXPECT_EQ(words[1], 0x4000000000000000);
  EXPECT_EQ(words[2], 0);
}

TEST_F(IeeeWords, NoValuesDoNothing) {
  integer w = kNegZero;
  real x = 3.0;
  ieeeup(0, &x, &w);
  // A negative count acts like zero. The word stays negative zero, which shows that it was not
  // even normalised.
  ieeepk(-1, &x, &w);
  EXPECT_EQ(w, kNegZero);
  EXPECT_EQ(x, 3.0);
}

}  // namespace
}  // namespace nephrun::testing
