// File surveys: the levels of a file's first field, and label comparison.

#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "recio/internal.h"
#include "recio/recio.h"

namespace nephrun {

using namespace recio_detail;

// Only the label-only form exists (the program always passes imax = -8):
// whatever imax says, the label is read and the data record passed over.
void fbuffin(integer iu, integer* ibuf, integer /*imax*/, integer& k, integer& len) {
  if (iu == 0) xit("FBUFFIN", -1);
  integer length = kLabelWords;
  bool ok = false;
  ReadStatus status = rdbuf(iu, ibuf, length, ok);
  if (status == ReadStatus::EndOfFile) {
    k = 0;
    len = 0;
    return;
  }
  if (!ok) {
    log_line("WARNING: ERROR OCCURRED DURING READ");
    k = 2;
    len = 0;
    return;
  }
  label_to_host(ibuf);

  integer skipped = 0;
  status = rdskip(iu, skipped, ok);
  if (ok) {
    k = -2;
  } else if (status == ReadStatus::EndOfFile) {
    log_line("WARNING: UNEXPECTED END OF FILE");
    k = 2;
  } else {
    log_line("WARNING: ERROR OCCURRED DURING READ");
    k = 2;
    len = 0;
  }
}

void filev(integer* levels, integer& nlev, integer* ibuf, integer nfl, integer capacity) {
  const integer nf = unit_of(nfl);
  if (nfl > 0) rewind_unit(nf);
  nlev = 0;

  integer k = 0, len = 0;
  for (;;) {
    fbuffin(nf, ibuf, -8, k, len);
    if (k >= 0) {
      rewind_unit(nf);
      return;
    }
    if (!is_char_kind(ibuf[kLabelKind])) break;
  }

  const RecordLabel first = RecordLabel::from(ibuf);
  const integer first_level = first.level();
  for (;;) {
    nlev = nlev + 1;
    if (nlev <= capacity) levels[nlev - 1] = ibuf[kLabelLevel];
    fbuffin(nf, ibuf, -8, k, len);
    if (k >= 0 || is_char_kind(ibuf[kLabelKind]) || ibuf[kLabelLevel] == first_level) break;
  }
  first.copy_to(ibuf);
  rewind_unit(nf);
}

// Units 0 (the only form the program uses): the two labels are compared as
// they are; nothing is read whatever the unit arguments say.
void cmplbl(integer /*nf1*/, const integer* kbuf, integer /*nf2*/, const integer* lbuf, bool& ok) {
  ok = kbuf[kLabelKind] == lbuf[kLabelKind] && kbuf[kLabelDim1] == lbuf[kLabelDim1] &&
       kbuf[kLabelDim2] == lbuf[kLabelDim2] && kbuf[kLabelShape] == lbuf[kLabelShape];
}

}  // namespace nephrun
