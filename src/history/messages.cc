/*
 * Builds the run's log lines and recognises them again from the same text constants, so that
 * changing a constant changes writer and reader together. The print functions hand the built line
 * to log_line, and fail logs its reason before it ends the run through xit.
 */
#include "history/messages.h"

#include <cstdlib>

#include "jobctl/namewords.h"
#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "recio/recio.h"

namespace nephrun {

void print_label_line(const integer* b) {
  log_line(" " + name_text(b[kLabelKind]) + fmt_int(b[kLabelStep], 10) + "  " + name_text(b[kLabelName]) +
           fmt_int(b[kLabelLevel], 10) + fmt_int(b[kLabelDim1], 10) + fmt_int(b[kLabelDim2], 10) +
           fmt_int(b[kLabelShape], 10) + fmt_int(b[kLabelPack], 10));
}

namespace {

// The texts around the counts.
const std::string kTransferredHead = "0 ";
const std::string kTransferredTail = " RECORDS TRANSFERRED THROUGH NEPHRUN";
const std::string kMissingLevelsHead = "0 NUMBER OF MISSING MOISTURE LEVELS IS: ";
// Used both to format the counts and to find the tail when a line is parsed.
constexpr std::size_t kCountWidth = 3;

}  // namespace

std::string records_transferred_line(integer nsets) {
  return kTransferredHead + fmt_int(nsets, kCountWidth) + kTransferredTail;
}

void print_records_transferred(integer nsets) { log_line(records_transferred_line(nsets)); }

long records_transferred_count(const std::string& line) {
  const std::size_t head = kTransferredHead.size();
  // The length is tested first, which keeps the offsets of the second compare and of the substr
  // below inside the line.
  if (line.size() != head + kCountWidth + kTransferredTail.size() || line.compare(0, head, kTransferredHead) != 0 ||
      line.compare(head + kCountWidth, std::string::npos, kTransferredTail) != 0)
    return -1;
  const std::string digits = line.substr(head, kCountWidth);
  // A count too wide for its columns is lost, so a value larger than any three digits can give
  // stands in for it.
  if (digits == std::string(kCountWidth, '*')) return 1L << 40;
  // strtol skips the leading blanks of a right-aligned count: "  7" gives 7.
  return std::strtol(digits.c_str(), nullptr, 10);
}

std::string missing_levels_line(integer msg) { return kMissingLevelsHead + fmt_int(msg, kCountWidth); }

void print_missing_levels(integer msg) { log_line(missing_levels_line(msg)); }

// With a start of 0, rfind can match only at the beginning, which makes this a prefix test.
bool is_missing_levels_line(const std::string& line) { return line.rfind(kMissingLevelsHead, 0) == 0; }

// The reason has to be logged before xit, since control does not come back from there.
void fail(integer code, const std::string& why) {
  log_line("0 NEPHRUN: " + why);
  xit("NEPHRUN", code);
}

std::string label_shape_text(const integer* b) {
  return "KIND " + name_text(b[kLabelKind]) + ", DIMENSIONS " + std::to_string(b[kLabelDim1]) + " x " +
         std::to_string(b[kLabelDim2]) + ", SHAPE " + std::to_string(b[kLabelShape]);
}

}  // namespace nephrun
