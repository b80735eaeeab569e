// The record label: the length rule, the label lines and the special names.
#include <string>

#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "recio/internal.h"
#include "recio/recio.h"

namespace nephrun {

namespace recio_detail {

const SpecialWords& special_words() {
  // The initialisers fill SpecialWords by position, and its fields share one type, so reordering
  // either list would mix up the kinds without a compile error.
  static const SpecialWords words{nc4to8("SPEC"), nc4to8("FOUR"), nc4to8("LABL"),
                                  nc4to8("CHAR"), nc4to8("NEXT"), nc4to8("  -1")};
  return words;
}

// Apply once per label read: on a little-endian host a second pass would reverse the two name
// words back.
void label_to_host(integer* ibuf) {
  swap_charword(ibuf[kLabelKind]);
  swap_charword(ibuf[kLabelName]);
  // An unsigned 32-bit reading becomes signed, so 4294967295 turns into -1.
  if (ibuf[kLabelLevel] > 2147483647) ibuf[kLabelLevel] -= 4294967296;
}

std::string label_head(const integer* ibuf) {
  return name_text(ibuf[kLabelKind]) + fmt_int(ibuf[kLabelStep], 10) + "  " + name_text(ibuf[kLabelName]);
}

}  // namespace recio_detail

using namespace recio_detail;

void label_from_record(integer* ibuf) { label_to_host(ibuf); }

bool is_character_kind(integer kind) { return is_char_kind(kind); }

bool is_complex_kind(integer kind) {
  const SpecialWords& w = special_words();
  return kind == w.spec || kind == w.four;
}

namespace {

// ceil(a / b) as the length rule defines it: a div b, plus 1 when a mod b is
// not 0 (for a = -1, the "SPEC" rule with no values, that is 1).
integer ceil_div(integer a, integer b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

LabelCheck label_length(const integer* ibuf, integer& len, integer& nwds, integer& npack) {
  const integer word8 = ibuf[kLabelPack];
  // Checked before the sign is dropped, so the negation cannot overflow and 64 / npack below is at
  // least 2 bits.
  if (word8 < -32 || word8 > 32) return LabelCheck::BadDensity;
  npack = word8 < 0 ? -word8 : word8;

  const SpecialWords& w = special_words();
  const integer kind = ibuf[kLabelKind];
  // The dimensions of this kind are not looked at, so they cannot make the label bad.
  if (kind == w.labl) {
    nwds = 10;
  } else {
    const integer dim1 = ibuf[kLabelDim1];
    const integer dim2 = ibuf[kLabelDim2];
    if (dim1 < 0 || dim2 < 0) return LabelCheck::BadDimensions;
    integer values;
    if (__builtin_mul_overflow(dim1, dim2, &values)) return LabelCheck::BadDimensions;
    // A complex value counts as two reals: 3 by 5 gives nwds = 30.
    if ((kind == w.spec || kind == w.four) && __builtin_mul_overflow(values, integer{2}, &values))
      return LabelCheck::BadDimensions;
    nwds = values;
  }

  integer length;
  if (npack <= 1) {
    if (__builtin_add_overflow(integer{8}, nwds, &length)) return LabelCheck::BadDimensions;
  } else {
    // Density 3 gives 21 bits, one value a half-word and so two a word, no shorter than density 2.
    const integer nbits = 64 / npack;
    const integer npack32 = 32 / nbits;
    const integer npack64 = 2 * npack32;
    const bool spec = kind == w.spec;
    // Packed words follow the 8 label words and the two extremes; "SPEC" also keeps its first real
    // unpacked. At density 4, nwds = 10 gives 10 + 3 = 13, or 11 + 3 = 14 for "SPEC".
    const integer words = spec ? ceil_div(nwds - 1, npack64) : ceil_div(nwds, npack64);
    if (__builtin_add_overflow(spec ? integer{11} : integer{10}, words, &length))
      return LabelCheck::BadDimensions;
  }
  len = length;
  return LabelCheck::Good;
}

void lblchk(integer& len, integer& nwds, integer& npack, const integer* ibuf) {
  // Locals, since label_length may set some results before it finds the label bad.
  integer l = 0, n = 0, p = 0;
  if (label_length(ibuf, l, n, p) != LabelCheck::Good) {
    std::string line = " " + label_head(ibuf);
    for (int i = kLabelLevel; i <= kLabelPack; ++i) line += fmt_int(ibuf[i], 6);
    log_line(line);
    xit("LBLCHK", -1);
  }
  len = l;
  nwds = n;
  npack = p;
}

void prtlab(const integer* ibuf) {
  std::string line = " " + label_head(ibuf) + fmt_int(ibuf[kLabelLevel], 10);
  for (int i = kLabelDim1; i <= kLabelPack; ++i) line += fmt_int(ibuf[i], 8);
  log_line(line);
}

}  // namespace nephrun
