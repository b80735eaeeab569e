/*
 * Turns a failed parse or an unsupported byte count, which the helpers report as false, into an
 * end of the run.
 */
#include "jobctl/layout_ends.h"

#include "jobctl/namewords.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"

namespace nephrun {

integer card_int(const Card& card, int from, int to) {
  integer v = 0;
  if (!parse_int_field(card.columns(from, to), v)) fatal_error(bad_field_line(card, from, to));
  return v;
}

real card_real(const Card& card, int from, int to) {
  real v = 0.0;
  if (!parse_real_field(card.columns(from, to), v)) fatal_error(bad_field_line(card, from, to));
  return v;
}

void reverse(integer& ix, integer nbytes) {
  if (reverse_bytes(ix, nbytes)) return;
  log_line("REVERSE CALLED WITH INVALID NBYTES");
  // Here ix is unchanged, since reverse_bytes refuses a count before storing.
  end_run_normally();
}

}  // namespace nephrun
