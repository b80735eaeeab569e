// The control cards as the tools write them: the text exactly, and every
// field read back at the columns the run reads it from.
#include "history/cards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobctl/layout_ends.h"
#include "jobctl/namewords.h"
#include "jobctl/textfmt.h"

namespace nephrun {
namespace {

namespace card = history::card;

TEST(Cards, FirstCardAsWritten) {
  EXPECT_EQ(card::first_card(2, " ETA", fmt_fixed(500.0, card::kRealWidth, 1), fmt_fixed(1200.0, 10, 1), 0),
            fmt_text("  NEPHRUN     2  ETA     500.0    1200.0    0", 80));
  EXPECT_EQ(card::first_card(0, " SIG", "        0.", " 0.180E+04", 4).size(), 80u);
}

TEST(Cards, FirstCardFieldsReadBackAtTheirColumns) {
  const struct {
    integer lay;
    const char* coordinate;
    const char* lid;   // the real fields as written
    const char* delt;
    integer nblks;
    real lid_value, delt_value;
  } cases[] = {
      {0, " SIG", "        0.", "    1200.0", 0, 0.0, 1200.0},
      {4, "ET16", "  1.25e-05", " 0.180E+04", 5, 1.25e-05, 1800.0},
      {-3, "ET10", "   99999.5", "        1.", -1, 99999.5, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coordinate);
    const Card read{card::first_card(c.lay, c.coordinate, c.lid, c.delt, c.nblks), "FIRST CONTROL CARD"};
    EXPECT_EQ(card_int(read, card::kLay.from, card::kLay.to), c.lay);
    EXPECT_EQ(read.columns(card::kCoordinate.from, card::kCoordinate.to), c.coordinate);
    EXPECT_EQ(card_real(read, card::kLid.from, card::kLid.to), c.lid_value);
    EXPECT_EQ(card_real(read, card::kTimeStep.from, card::kTimeStep.to), c.delt_value);
    EXPECT_EQ(card_int(read, card::kBlockCount.from, card::kBlockCount.to), c.nblks);
    // Column 16 lies between the rule and the coordinate, blank.
    EXPECT_EQ(read.columns(16, 16), " ");
  }
}

TEST(Cards, BlockBoundsReadBackAtTheirColumns) {
  const std::vector<integer> bounds = {1, 12, 23, 30, 36};
  const Card read{card::block_card(card::kLevtopHeading, bounds), "LEVTOP CARD"};
  EXPECT_EQ(read.text, fmt_text("  LEVTOP      1   12   23   30   36", 80));
  for (integer n = 0; n < 5; ++n)
    EXPECT_EQ(card_int(read, card::block_bound(n).from, card::block_bound(n).to), bounds[n]) << n;
}

}  // namespace
}  // namespace nephrun
