// Name words, the word-size group and byte order.
//
// A record kind or quantity name is 4 characters kept in one 64-bit word so
// that a record label is a plain array of eight integers and names compare as
// integers. The word's 8 bytes in memory are the 4 characters followed by 4
// blanks, on hosts of either byte order; its integer value therefore depends
// on the host (on a little-endian host "SPEC" is 0x2020202043455053).
//
// The packed record files are big-endian. Numeric words are moved between a
// file and the host as integers (most significant byte first on disk);
// character words (label words 1 and 3, the data of "LABL" and "CHAR"
// records) keep their memory bytes. On a little-endian host the record
// routines convert every word as a number and then reverse the bytes of the
// character words.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/numeric.h"

namespace nephrun {

// The word-size group: both 1 in this system (64-bit reals, integers as wide
// as reals). Set at start-up by jclpnt and again by the first nc4to8.
struct Machtyp {
  integer machine = 0;
  integer intsize = 0;
};
extern Machtyp machtyp;

// Name word of the 4 characters `cho4` (shorter text is padded with blanks,
// longer text cut to 4).
integer nc4to8(std::string_view cho4);
// The 4 characters of a name word (its first four memory bytes).
std::string name_text(integer word);
// The 8 memory bytes of a word as text.
std::string word_text(integer word);

// True on a little-endian host.
bool lendian();
// 1 when default reals are 64 bits wide, else 2.
integer me32o64(integer idummy = 0);
// 1 when integers are as wide as reals, else 2.
integer inteflt(integer idummy = 0);

// Reverses the byte order of `ix` in place: all 8 bytes for nbytes = 8; the
// low 4 bytes for nbytes = 4 (the high 4 become zero). Any other nbytes
// leaves `ix` as it is and gives false (`reverse`, layout_ends.h, ends the
// run on it).
bool reverse_bytes(integer& ix, integer nbytes);

// Big-endian file bytes <-> host words.
// A numeric word: the 8 bytes, most significant first, give the integer.
inline integer word_from_be(const unsigned char* bytes) {
  std::uint64_t u;
  std::memcpy(&u, bytes, 8);
  if constexpr (std::endian::native == std::endian::little) u = __builtin_bswap64(u);
  return static_cast<integer>(u);
}
inline void word_to_be(integer word, unsigned char* bytes) {
  std::uint64_t u = static_cast<std::uint64_t>(word);
  if constexpr (std::endian::native == std::endian::little) u = __builtin_bswap64(u);
  std::memcpy(bytes, &u, 8);
}
// A character word: the 8 bytes are the word's memory bytes.
integer charword_from_bytes(const unsigned char* bytes);
void charword_to_bytes(integer word, unsigned char* bytes);

}  // namespace nephrun
