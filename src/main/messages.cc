/*
 * Builds the diagnostic run's log lines from the words of a record label or a count and passes
 * them to log_line; fail also ends the run.
 */
#include "main/messages.h"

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

void print_records_transferred(integer nsets) {
  log_line("0 " + fmt_int(nsets, 3) + " RECORDS TRANSFERRED THROUGH NEPHRUN");
}

void fail(integer code, const std::string& why) {
  log_line("0 NEPHRUN: " + why);
  // Comes last because xit does not return. A code from -100 to -1 aborts; 0 or above would exit
  // with status 0.
  xit("NEPHRUN", code);
}

std::string label_shape_text(const integer* b) {
  return "KIND " + name_text(b[kLabelKind]) + ", DIMENSIONS " + std::to_string(b[kLabelDim1]) + " x " +
         std::to_string(b[kLabelDim2]) + ", SHAPE " + std::to_string(b[kLabelShape]);
}

}  // namespace nephrun
