// The text layouts' readers that end the run on what they cannot read: the
// layouts themselves (textfmt.h, namewords.h) give it back as a value, and
// these end the run on it through xit.h.
#pragma once

#include "common/numeric.h"
#include "jobctl/textfmt.h"

namespace nephrun {

// Card-field readers: the field's number as parse_int_field and
// parse_real_field read it. A field that is not a number prints its
// bad_field_line and ends the run abnormally.
integer card_int(const Card& card, int from, int to);
real card_real(const Card& card, int from, int to);

// reverse_bytes; any nbytes but 8 and 4 stops the run with "REVERSE CALLED
// WITH INVALID NBYTES" and exit status 0.
void reverse(integer& ix, integer nbytes);

}  // namespace nephrun
