// Fixed-column text: every number printed by the program goes through these
// fields, and every numeric card field is parsed by the card-field parsers
// here. Nothing here prints or ends the run: what cannot be read is a value
// for the caller.
//
// Printed fields are right-aligned in a fixed width; a value that does not fit
// its width prints as that many asterisks.
#pragma once

#include <string>
#include <string_view>

#include "common/numeric.h"

namespace nephrun {

// Integer right-aligned in `width` columns.
std::string fmt_int(integer value, int width);

// Fixed notation with `decimals` digits after the point (F w.d), correctly
// rounded, with the leading zero of values below one.
std::string fmt_fixed(real value, int width, int decimals);

// Exponent notation 0.ddd E+ee with `digits` mantissa digits, the mantissa
// between 0.1 and 1 (E w.d). Zero prints as 0.000E+00. An exponent that needs
// more than two digits, an infinity or a NaN does not fit the form and prints
// as asterisks.
std::string fmt_exp(real value, int width, int digits);

// Text left-aligned and padded with blanks to `width` (cut if longer).
std::string fmt_text(std::string_view text, int width);

// A card image as read: columns are counted from 1, and columns past the end
// of the text read as blanks.
struct Card {
  std::string text;
  std::string what;  // how error lines name the card, for example "FIRST CONTROL CARD"

  // Columns from ... to (1-based, inclusive), padded with blanks.
  std::string columns(int from, int to) const;
};

// Card-field parsers. Blanks anywhere in the field are ignored and an
// all-blank field reads 0. An integer field holds an optional sign and
// digits. A real field holds an optional sign, digits with an optional
// decimal point, and an optional exponent introduced by E or D (either case)
// with an optional sign; digits without a point read as a whole number.
// False when the field is not such a number (or does not fit); the readers
// that end the run on it are card_int and card_real (layout_ends.h).
bool parse_int_field(std::string_view field, integer& out);
bool parse_real_field(std::string_view field, real& out);

// The error line of a card field that is not a number: it begins
// "0*** ERROR *** " and names the card, its columns and the text.
std::string bad_field_line(const Card& card, int from, int to);

}  // namespace nephrun
