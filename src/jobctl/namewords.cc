/*
 * Packs short names into 64-bit words and back by copying memory, so the characters keep their
 * order on either host. The byte reversal works on the integer value instead, and a width probe
 * fills the word-size group.
 */
#include "jobctl/namewords.h"

#include <cstring>
#include <mutex>

namespace nephrun {

Machtyp machtyp;

namespace {
std::once_flag first_name_call;
}

bool lendian() {
  std::int32_t probe = 16909060;  // 0x01020304
  unsigned char bytes[4];
  std::memcpy(bytes, &probe, 4);
  // Little-endian memory holds 4, 3, 2, 1, so index 2 is 2; big-endian memory has 3 there.
  return bytes[2] == 2;
}

namespace {
// Compares sqrt(2) as held in two real variables of the default width.
integer width_probe() {
  volatile real a = 1.4142135623730951;
  volatile real b = 1.4142135623730951;
  return a == b ? 1 : 2;
}
}  // namespace

integer me32o64(integer) { return width_probe(); }
integer inteflt(integer) { return width_probe(); }

integer nc4to8(std::string_view cho4) {
  // Concurrent first callers wait here until machtyp is filled; later calls leave it alone.
  std::call_once(first_name_call, [] {
    machtyp.machine = me32o64();
    machtyp.intsize = inteflt();
  });
  unsigned char bytes[8];
  std::memset(bytes, ' ', 8);
  for (std::size_t i = 0; i < 4 && i < cho4.size(); ++i) bytes[i] = static_cast<unsigned char>(cho4[i]);
  integer word;
  std::memcpy(&word, bytes, 8);  // memory order: character 1 first, on either host
  return word;
}

std::string name_text(integer word) {
  char bytes[8];
  std::memcpy(bytes, &word, 8);
  return std::string(bytes, 4);
}

std::string word_text(integer word) {
  char bytes[8];
  std::memcpy(bytes, &word, 8);
  return std::string(bytes, 8);
}

bool reverse_bytes(integer& ix, integer nbytes) {
  std::uint64_t u = static_cast<std::uint64_t>(ix);
  if (nbytes == 8) {
    u = __builtin_bswap64(u);
  } else if (nbytes == 4) {
    // The result is zero-extended, so it is never negative: -2 has low bytes 0xfffffffe and
    // becomes 0xfeffffff, 4278190079.
    u = __builtin_bswap32(static_cast<std::uint32_t>(u & 0xffffffffu));
  } else {
    return false;
  }
  ix = static_cast<integer>(u);
  return true;
}

integer charword_from_bytes(const unsigned char* b) {
  integer w;
  std::memcpy(&w, b, 8);
  return w;
}

void charword_to_bytes(integer word, unsigned char* b) { std::memcpy(b, &word, 8); }

}  // namespace nephrun
