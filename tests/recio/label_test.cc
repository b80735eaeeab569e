// The record label: the length rule and the label lines.
#include <algorithm>

#include "recio_fixture.h"

namespace nephrun::testing {
namespace {

// The length rule is tested by two routes: label_length hands its verdict back as a LabelCheck,
// while lblchk ends the process with SIGABRT on a label outside the rule, so its failures have to
// run in a child process.
class LabelRule : public RecioTest {};

// A label with the record length in words, the count of values and the density expected for it.
struct LengthCase {
  Label label;
  integer len, nwds, npack;
};

// An unpacked record is 8 label words plus one word per value; a packed one has 10 words before
// the data, so 193 x 96 = 18528 values at density 4 give 10 + 4632 = 4642. SPEC and FOUR count two
// values per point, and SPEC takes one word more: 11 + ceil(4159 / 2) = 2091. LABL has 10 values
// whatever its dimensions, and a negative density counts by its magnitude.
TEST_F(LabelRule, LengthsOfKnownFields) {
  const LengthCase cases[] = {
      {make_label("GRID", 0, "TEMP", 500, 193, 96, 1, 4), 4642, 18528, 4},
      {make_label("GRID", 0, "TEMP", 500, 193, 96, 1, -4), 4642, 18528, 4},
      {make_label("GRID", 0, "TEMP", 500, 193, 96, 1, 1), 8 + 18528, 18528, 1},
      {make_label("GRID", 0, "TEMP", 500, 193, 96, 1, 0), 8 + 18528, 18528, 0},
      {make_label("LABL", 0, "INFO", 0, 7, 3, 0, 0), 18, 10, 0},
      {make_label("LABL", 0, "INFO", 0, -7, 99, 0, 1), 18, 10, 1},
      {make_label("SPEC", 0, "  PS", 1, 2080, 1, 63641, 2), 2091, 4160, 2},
      {make_label("FOUR", 0, "  PS", 1, 64, 48, 0, 4), 1546, 6144, 4},
      {make_label("GRID", 0, "TEMP", 500, 193, 96, 1, 3), 10 + 9264, 18528, 3},
      {make_label("GRID", 0, "TEMP", 500, 193, 96, 1, 2), 10 + 9264, 18528, 2},
      {make_label("GRID", 0, "TEMP", 500, 0, 96, 1, 2), 10, 0, 2},
      // "SPEC" with no values: ceil((0 - 1) / 2) counts as one word.
      {make_label("SPEC", 0, "  PS", 1, 0, 1, 0, 2), 12, 0, 2},
  };
  for (const LengthCase& c : cases) {
    // No expected value is -1, so an output that lblchk leaves unset fails the comparison.
    integer len = -1, nwds = -1, npack = -1;
    lblchk(len, nwds, npack, c.label.data());
    EXPECT_EQ(len, c.len) << name_text(c.label[0]) << " " << c.label[7];
    EXPECT_EQ(nwds, c.nwds) << name_text(c.label[0]);
    EXPECT_EQ(npack, c.npack);
  }
}

TEST_F(LabelRule, ValuesPerWordByDensity) {
  // npack64 for densities 2 ... 32.
  const integer npack64[33] = {0,  0,  2,  2,  4,  4,  6,  6,  8,  8,  10, 12, 12, 16, 16, 16, 16,
                               20, 20, 20, 20, 20, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32};
  for (integer d = 2; d <= 32; ++d) {
    // The counts around 96 catch a wrong rounding: at density 5, four values go in a word, so 95
    // and 96 take 24 words and 97 takes 25.
    for (integer nwds : {integer{0}, integer{1}, integer{95}, integer{96}, integer{97}, integer{18528}}) {
      Label grid = make_label("GRID", 0, "TEMP", 1, nwds, 1, 0, d);
      integer len, n, p;
      lblchk(len, n, p, grid.data());
      const integer words = (nwds + npack64[d] - 1) / npack64[d];
      EXPECT_EQ(len, 10 + words) << "d=" << d << " nwds=" << nwds;

      Label spec = make_label("SPEC", 0, "  PS", 1, nwds, 1, 0, d);  // 2 * nwds values
      lblchk(len, n, p, spec.data());
      // One of the 2 * nwds values is left out of the packed count and made up for by the 11th
      // word: nwds = 95 at density 4 gives (189 + 3) / 4 = 48 words, length 59.
      const integer spec_words = (2 * nwds - 1 + npack64[d] - 1) / npack64[d];
      // With no values the division above yields 0, but the rule still counts one word, so the
      // length is 12.
      EXPECT_EQ(len, 11 + (nwds == 0 ? 1 : spec_words)) << "d=" << d << " nwds=" << nwds;
    }
  }
}

TEST_F(LabelRule, DensityOutsideTheRangeEndsTheRunAfterTheLabelLine) {
  // INT64_MIN has no positive counterpart in 64 bits, so taking its magnitude must not let it pass
  // as a valid density.
  for (integer bad : {integer{33}, integer{-33}, integer{INT64_MIN}}) {
    Label label = make_label("GRID", 12, "TEMP", 500, 193, 96, 1, bad);
    integer len = 0, nwds = 0, npack = 0;
    EXPECT_EXIT(
        {
          bind_child_log();
          lblchk(len, nwds, npack, label.data());
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // (No ASSERT here: the child of a later death test runs these lines of
    // the earlier rounds too, and must go on to its own.)
    const std::string density = bad == 33 ? "    33" : bad == -33 ? "   -33" : "******";
    // The density is printed six columns wide, and INT64_MIN does not fit, hence the asterisks.
    EXPECT_EQ(child_log(), (std::vector<std::string>{" GRID        12  TEMP   500   193    96     1" + density,
                                                     xit_banner("LBLCHK", -1)}));
  }
}

// Besides negative dimensions, these labels overflow 64 bits at different steps: the product 2^32
// * 2^32, the doubling of 2^62 for SPEC, and the 8 label words added to INT64_MAX unpacked values.
TEST_F(LabelRule, DimensionsOutsideTheRuleAreRejected) {
  const Label bad[] = {
      make_label("GRID", 0, "TEMP", 1, -1, 96, 0, 1),
      make_label("GRID", 0, "TEMP", 1, 193, -96, 0, 4),
      make_label("GRID", 0, "TEMP", 1, integer{1} << 32, integer{1} << 32, 0, 1),
      make_label("SPEC", 0, "TEMP", 1, integer{1} << 62, 1, 0, 2),
      make_label("GRID", 0, "TEMP", 1, INT64_MAX, 1, 0, 0),
  };
  for (const Label& label : bad) {
    integer len = -1, nwds = -1, npack = -1;
    EXPECT_EQ(label_length(label.data(), len, nwds, npack), LabelCheck::BadDimensions) << label[4];
  }
  Label huge = make_label("GRID", 0, "TEMP", 1, INT64_MAX, 1, 0, 2);  // packed, the length still fits
  integer len, nwds, npack;
  EXPECT_EQ(label_length(huge.data(), len, nwds, npack), LabelCheck::Good);
  // The expected value is 2^62 + 10. Rounding up by adding to the count before dividing would
  // overflow here, so the rule has to round another way.
  EXPECT_EQ(len, 10 + INT64_MAX / 2 + 1);
  Label dens = make_label("GRID", 0, "TEMP", 1, 1, 1, 0, 40);
  EXPECT_EQ(label_length(dens.data(), len, nwds, npack), LabelCheck::BadDensity);

  Label negative = make_label("GRID", 3, "TEMP", 7, -2, 5, 0, 1);
  EXPECT_EXIT(
      {
        bind_child_log();
        lblchk(len, nwds, npack, negative.data());
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(child_log(), (std::vector<std::string>{" GRID         3  TEMP     7    -2     5     0     1",
                                                   xit_banner("LBLCHK", -1)}));
}

// Step and level are ten columns wide and the last four numbers eight. A number of ten digits
// fills its field with no blank before it; one of eleven becomes asterisks without shifting the
// rest of the line.
TEST_F(LabelRule, PrtlabLine) {
  Label label = make_label("GRID", 1234567890, " TCV", -1, 193, 96, 1, 4);
  EXPECT_EQ(logged_lines(dir_, [&] { prtlab(label.data()); }),
            std::vector<std::string>{" GRID1234567890   TCV        -1     193      96       1       4"});
  Label wide = make_label("GRID", 12345678901, "TEMP", 123456789012, 1, 2, 3, 4);
  EXPECT_EQ(logged_lines(dir_, [&] { prtlab(wide.data()); }),
            std::vector<std::string>{" GRID**********  TEMP**********       1       2       3       4"});
}

// A label taken from a record buffer gives each word by its name, and puts
// the eight back where they came from and nothing beyond them.
TEST(RecordLabelWords, NamedAsInTheBufferAndCopiedBackWhole) {
  // All eight words differ, so an accessor reading the wrong position is caught.
  const Label words = make_label("SPEC", 6, "TEMP", -2500, 2080, 3, 63641, -4);
  integer buffer[kLabelWords + 1];
  std::copy(words.begin(), words.end(), buffer);
  buffer[kLabelWords] = 77;
  const RecordLabel label = RecordLabel::from(buffer);
  EXPECT_EQ(label.kind(), nc4to8("SPEC"));
  EXPECT_EQ(label.step(), 6);
  EXPECT_EQ(label.name(), nc4to8("TEMP"));
  EXPECT_EQ(label.level(), -2500);
  EXPECT_EQ(label.dim1(), 2080);
  EXPECT_EQ(label.dim2(), 3);
  EXPECT_EQ(label.shape(), 63641);
  EXPECT_EQ(label.pack(), -4);

  integer back[kLabelWords + 1];
  // The label holds no -1, so a word that copy_to skips, or one written past the eighth, shows up.
  std::fill(back, back + kLabelWords + 1, -1);
  label.copy_to(back);
  EXPECT_TRUE(std::equal(words.begin(), words.end(), back));
  EXPECT_EQ(back[kLabelWords], -1);
  EXPECT_EQ(RecordLabel::from(back), label);
}

}  // namespace
}  // namespace nephrun::testing
