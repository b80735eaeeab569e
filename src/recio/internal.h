// Pieces shared by the record library's source files; not for other callers.
#pragma once

#include <string>

#include "common/numeric.h"
#include "jobctl/namewords.h"

namespace nephrun::recio_detail {

#if defined(__x86_64__)
// Whether the machine runs AVX2 (its registers enabled), asked once.
inline bool machine_has_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}
#endif

// The name words the record routines compare against, built once.
struct SpecialWords {
  integer spec;
  integer four;
  integer labl;
  integer chr;     // "CHAR"
  integer next;
  integer minus1;  // "  -1"
};
const SpecialWords& special_words();

inline bool is_char_kind(integer kind) {
  const SpecialWords& w = special_words();
  return kind == w.labl || kind == w.chr;
}

// A word read as a number becomes a character word, and back: a byte
// reversal on a little-endian host, nothing on a big-endian one.
inline const bool kHostLittleEndian = lendian();
inline void swap_charword(integer& word) {
  if (kHostLittleEndian) reverse_bytes(word, 8);
}

// Label words 1 and 3 to name words, and the 32-bit reading of the level.
void label_to_host(integer* ibuf);

// " kind nstep  name" (the common start of the label lines) without the
// leading character.
std::string label_head(const integer* ibuf);

// The unit number of a signed unit argument (the sign asks for a rewind).
inline integer unit_of(integer nfl) { return nfl < 0 && nfl != INT64_MIN ? -nfl : nfl; }

}  // namespace nephrun::recio_detail
