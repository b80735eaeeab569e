// Fixed-column fields and the card-field reader.
#include "jobctl/textfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "jobctl/driver_run.h"
#include "jobctl/layout_ends.h"

namespace nephrun {
namespace {

// Compares reals by their 8 bytes, because == takes -0.0 and 0.0 as equal and would let a lost
// sign pass. The copy goes through memcpy since reading a real through an integer pointer breaks
// the aliasing rules; real has to be 8 bytes wide.
std::uint64_t bits(real x) {
  std::uint64_t u;
  std::memcpy(&u, &x, 8);
  return u;
}

TEST(FmtInt, RightAlignedOrAsterisks) {
  EXPECT_EQ(fmt_int(0, 5), "    0");
  EXPECT_EQ(fmt_int(-2, 8), "      -2");
  EXPECT_EQ(fmt_int(12345, 5), "12345");
  EXPECT_EQ(fmt_int(-1234, 5), "-1234");
  // A number that needs more columns than the field has is never cut to a wrong value: 123456
  // needs six columns, so all five become asterisks.
  EXPECT_EQ(fmt_int(123456, 5), "*****");
  EXPECT_EQ(fmt_int(-12345, 5), "*****");  // the sign needs a column too
  EXPECT_EQ(fmt_int(100, 2), "**");
  // The smallest integer has 19 digits and a sign, so it just fills 20 columns. Its positive
  // counterpart does not exist in the type, so a formatter that negates first would overflow here.
  EXPECT_EQ(fmt_int(std::numeric_limits<integer>::min(), 20), "-9223372036854775808");
  EXPECT_EQ(fmt_int(std::numeric_limits<integer>::min(), 19), std::string(19, '*'));
}

TEST(FmtFixed, DecimalsRoundingAndAsterisks) {
  EXPECT_EQ(fmt_fixed(101325.0, 10, 3), "101325.000");
  EXPECT_EQ(fmt_fixed(0.5, 10, 3), "     0.500");  // leading zero kept
  EXPECT_EQ(fmt_fixed(-1.5, 10, 3), "    -1.500");
  EXPECT_EQ(fmt_fixed(0.0, 10, 3), "     0.000");
  // Rounded from the exact binary value: 0.0005 lies just above the
  // half-way point, 1.0005 just below it.
  EXPECT_EQ(fmt_fixed(0.0005, 10, 3), "     0.001");
  EXPECT_EQ(fmt_fixed(1.0005, 10, 3), "     1.000");
  // The fit is judged on the rounded text: 9999.9996 becomes 10000.000, which gains a digit and
  // exactly fills nine columns.
  EXPECT_EQ(fmt_fixed(9999.9996, 9, 3), "10000.000");
  // Both this value and the next come to 11 characters with their three decimals, one more than
  // the field holds.
  EXPECT_EQ(fmt_fixed(1234567.0, 10, 3), "**********");
  EXPECT_EQ(fmt_fixed(-123456.0, 10, 3), "**********");
  // NaN and infinity give asterisks whatever the room: "inf" would have fitted into the six
  // columns of the next check.
  EXPECT_EQ(fmt_fixed(std::nan(""), 10, 3), "**********");
  EXPECT_EQ(fmt_fixed(HUGE_VAL, 6, 1), "******");
}

TEST(FmtExp, MantissaBetweenTenthAndOne) {
  // The mantissa starts with "0.", so the exponent is one higher than in the usual notation: 1800
  // is 1.8E+03 and prints as 0.180E+04.
  EXPECT_EQ(fmt_exp(1800.0, 10, 3), " 0.180E+04");
  EXPECT_EQ(fmt_exp(0.0, 10, 3), " 0.000E+00");
  EXPECT_EQ(fmt_exp(0.1, 10, 3), " 0.100E+00");
  EXPECT_EQ(fmt_exp(0.5, 10, 3), " 0.500E+00");
  EXPECT_EQ(fmt_exp(1.0, 10, 3), " 0.100E+01");
  EXPECT_EQ(fmt_exp(-1800.0, 10, 3), "-0.180E+04");
  EXPECT_EQ(fmt_exp(123456.0, 12, 5), " 0.12346E+06");
  EXPECT_EQ(fmt_exp(1.0e-30, 10, 3), " 0.100E-29");
  // Rounding that carries into the exponent.
  EXPECT_EQ(fmt_exp(0.99996, 10, 3), " 0.100E+01");
  // 9.9996e-5 is 0.99996E-04; three decimals round the mantissa up to 1.000, so it has to go back
  // to 0.100 with the exponent raised to -03.
  EXPECT_EQ(fmt_exp(9.9996e-5, 10, 3), " 0.100E-03");
  EXPECT_EQ(fmt_exp(0.12345678, 10, 3), " 0.123E+00");
  EXPECT_EQ(fmt_exp(0.1235001, 10, 3), " 0.124E+00");
  // Largest and smallest two-digit exponents, then what does not fit.
  EXPECT_EQ(fmt_exp(1.0e98, 10, 3), " 0.100E+99");
  EXPECT_EQ(fmt_exp(1.5e-100, 10, 3), " 0.150E-99");
  // The exponent that counts is the shifted one: 1.0e99 would be 0.1E+100 and 1.0e-101 would be
  // 0.1E-100, both with three digits.
  EXPECT_EQ(fmt_exp(1.0e99, 10, 3), "**********");
  EXPECT_EQ(fmt_exp(1.0e-101, 10, 3), "**********");
  // "-0.180E+04" takes ten columns, and the zero before the point is not dropped to make it fit
  // nine.
  EXPECT_EQ(fmt_exp(-1800.0, 9, 3), "*********");
  EXPECT_EQ(fmt_exp(HUGE_VAL, 10, 3), "**********");
  EXPECT_EQ(fmt_exp(std::nan(""), 10, 3), "**********");
}

// Unlike numbers, text that is too long loses its right end instead of turning into asterisks;
// short text is padded on the right.
TEST(FmtText, PaddedOrCut) {
  EXPECT_EQ(fmt_text("SIG", 4), "SIG ");
  EXPECT_EQ(fmt_text(" SIG", 4), " SIG");
  EXPECT_EQ(fmt_text("ABCDEFGHIJ", 8), "ABCDEFGH");
  EXPECT_EQ(fmt_text("", 3), "   ");
}

struct RealField {
  const char* text;
  real value;
};

TEST(CardReal, AcceptedFields) {
  const RealField cases[] = {
      {"", 0.0},
      {"          ", 0.0},
      {"   1.5E3  ", 1500.0},
      {"1.5D3", 1500.0},
      {"1.5d-3", 0.0015},
      {"1.5e+03", 1500.0},
      {"1 . 5 E 3", 1500.0},  // blanks anywhere are ignored
      {"  100", 100.0},       // digits without a point: a whole number
      {"12 3", 123.0},
      {"-.5", -0.5},
      {"+5.", 5.0},
      {"0.1", 0.1},
      {"  101325.0", 101325.0},
      {"1E-400", 0.0},  // underflows to zero
      {"-0", -0.0},
  };
  for (const auto& c : cases) {
    // Starts from a value no case expects, so a blank field passes only if the reader really
    // stores zero.
    real v = 99.0;
    EXPECT_TRUE(parse_real_field(c.text, v)) << '"' << c.text << '"';
    // The bit comparison is what tells the -0.0 wanted for "-0" from a plain zero.
    EXPECT_EQ(bits(v), bits(c.value)) << '"' << c.text << '"' << " read as " << v;
  }
}

TEST(CardReal, RejectedFields) {
  // Several of these pass strtod, such as "inf", "nan", "0x10" and the leading tab, so the field
  // needs its own check of the characters. "1E400" is well formed but too large, and is refused
  // where the underflow of "1E-400" is accepted.
  for (const char* text : {"1.5X", "E5", ".", "1E", "1.5E+", "--1", "1.2.3", "abc", "1E400", "inf", "nan",
                           "0x10", "1,5", "1.5E3.0", "\t1"}) {
    real v = 0.0;
    EXPECT_FALSE(parse_real_field(text, v)) << '"' << text << '"';
  }
}

TEST(CardInt, AcceptedAndRejectedFields) {
  struct IntField {
    const char* text;
    integer value;
  };
  const IntField good[] = {{"", 0},      {"     ", 0},  {"   42", 42}, {"-7", -7},
                           {"+3", 3},    {"1 2", 12},   {" - 4 ", -4},
                           {"-9223372036854775808", std::numeric_limits<integer>::min()},
                           {"9223372036854775807", std::numeric_limits<integer>::max()}};
  for (const auto& c : good) {
    integer v = 99;
    EXPECT_TRUE(parse_int_field(c.text, v)) << '"' << c.text << '"';
    EXPECT_EQ(v, c.value) << '"' << c.text << '"';
  }
  // "4.0" and "1E2" are whole in value, yet an integer field takes a sign and digits only.
  // "9223372036854775808" is one above the largest integer and must be refused, not wrapped.
  for (const char* text : {"4.0", "1E2", "-", "+", "12a", "9223372036854775808", "--1", "1-"}) {
    integer v = 0;
    EXPECT_FALSE(parse_int_field(text, v)) << '"' << text << '"';
  }
}

TEST(CardFields, ColumnsOfAShortCard) {
  // The first control card's layout, ending after column 40: the field in
  // columns 41 ... 45 reads as if padded with blanks.
  const Card card{std::string(10, ' ') + "    5" + " " + " SIG" + "   1.0E-10" + "  1 800. ", "FIRST CONTROL CARD"};
  // The pieces are 10 + 5 + 1 + 4 + 10 + 9 characters, so the field in columns 31 ... 40 runs one
  // column past the text and gets its last blank from columns().
  ASSERT_EQ(card.text.size(), 39u);
  EXPECT_EQ(card_int(card, 11, 15), 5);
  EXPECT_EQ(card.columns(17, 20), " SIG");
  EXPECT_EQ(bits(card_real(card, 21, 30)), bits(1.0e-10));
  EXPECT_EQ(card.columns(31, 40), "  1 800.  ");
  EXPECT_EQ(card_real(card, 31, 40), 1800.0);
  EXPECT_EQ(card_int(card, 41, 45), 0);
  // A field that begins far beyond the end of the text is blank too, hence zero, and must not
  // index outside the string.
  EXPECT_EQ(card_int(card, 81, 90), 0);
}

// A field that is not a number ends the run: one error line naming the card,
// its columns and the text, and an abort (no banner).
TEST(CardFields, BadFieldEndsTheRun) {
  using namespace nephrun::testing;
  struct Bad {
    std::string step;
    const char* line;
  };
  const Bad cases[] = {
      {"card_real:21:30:" + std::string(20, ' ') + " 1.5X", "COLUMNS 21-30 OF THE TEST CARD: \" 1.5X     \""},
      {"card_int:11:15:" + std::string(10, ' ') + "1.0", "COLUMNS 11-15 OF THE TEST CARD: \"1.0  \""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RunResult r = run_driver(dir.path(), {}, "", c.step);
    // The quoted text is the whole field at its full width: " 1.5X" is padded to ten columns and
    // "1.0" to five.
    EXPECT_EQ(r.out, "0** ./nephrun\n0*** ERROR *** INVALID NUMBER IN " + std::string(c.line) + "\n") << c.step;
    EXPECT_TRUE(r.aborted()) << c.step << ": exit " << r.exit_code << " signal " << r.signal;
  }
  TempDir dir;
  // The counterpart with a valid field: 1.25D+01 is 12.5, printed as 0.125E+02 with 12 decimals in
  // 20 columns, and the run goes on to its normal end with the banner.
  RunResult r = run_driver(dir.path(), {}, "", "card_real:1:10: 1.25D+01");
  EXPECT_EQ(r.out, "0** ./nephrun\n VALUE=  0.125000000000E+02\n" + banner("NEPHRUN", 0));
  EXPECT_TRUE(r.exited_normally());
}

}  // namespace
}  // namespace nephrun
