/*
 * Builds control cards by joining fixed-width fields, so the place of each field depends on the
 * widths of those before it.
 */
#include "history/cards.h"

#include "jobctl/textfmt.h"

namespace nephrun::history::card {

namespace {

// Both ends count: columns 11 to 15 give 5.
constexpr int width(Columns c) { return c.to - c.from + 1; }

}  // namespace

// `lid` and `time_step` are joined unpadded: a text that is not 10 characters long shifts the
// fields after it.
std::string first_card(integer lay, std::string_view coordinate, std::string_view lid, std::string_view time_step,
                       integer nblks) {
  // Column 16 stays blank.
  const std::string card = fmt_text(kProgramHeading, width(kHeading)) + fmt_int(lay, width(kLay)) + " " +
                           fmt_text(coordinate, width(kCoordinate)) + std::string(lid) + std::string(time_step) +
                           fmt_int(nblks, width(kBlockCount));
  return fmt_text(card, kWidth);
}

std::string block_card(std::string_view heading, const std::vector<integer>& bounds) {
  std::string card = fmt_text(heading, width(kHeading));
  // Every bound takes the width of block 0's, 15 - 11 + 1 = 5, so the second one lands in columns
  // 16 to 20.
  for (integer b : bounds) card += fmt_int(b, width(block_bound(0)));
  return fmt_text(card, kWidth);
}

}  // namespace nephrun::history::card
