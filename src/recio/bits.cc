// Bit fields: small non-negative integers to and from dense packed words.
//
// A packed word is two 32-bit half-words, the high one first; each half-word
// holds npack32 = 32 div nbits values right-aligned, the first value in its
// most significant used bits. Values never straddle a half-word. Only the low
// min(nbits, 31) bits of a value are kept.
#include <array>
#include <string>
#include <utility>

#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "jobctl/namewords.h"
#include "recio/recio.h"

namespace nephrun {

namespace {

constexpr std::uint64_t mask_for(int nbits) { return (std::uint64_t{1} << (nbits < 31 ? nbits : 31)) - 1; }

// Bit position of the value in slot p (0-based) of a word.
constexpr int shift_for(int nbits, int p) {
  const int npack32 = 32 / nbits;
  const int h = p / npack32;
  const int s = p % npack32;
  return 32 * (1 - h) + (npack32 - 1 - s) * nbits;
}

// Machine type 1: 64-bit words. One instantiation per width, so that the
// slot loops unroll with constant shifts.
template <int NBITS>
void pack64(integer* jpak, const integer* j, integer idim) {
  constexpr int npack64 = 2 * (32 / NBITS);
  constexpr std::uint64_t mask = mask_for(NBITS);
  const integer full = idim / npack64;
  for (integer w = 0; w < full; ++w) {
    const integer* v = j + w * npack64;
    std::uint64_t word = 0;
    [&]<std::size_t... P>(std::index_sequence<P...>) {
      ((word |= (static_cast<std::uint64_t>(v[P]) & mask) << shift_for(NBITS, P)), ...);
    }(std::make_index_sequence<npack64>{});
    jpak[w] = static_cast<integer>(word);
  }
  const integer rest = idim - full * npack64;
  if (rest > 0) {
    const integer* v = j + full * npack64;
    std::uint64_t word = 0;
    for (int p = 0; p < rest; ++p) word |= (static_cast<std::uint64_t>(v[p]) & mask) << shift_for(NBITS, p);
    jpak[full] = static_cast<integer>(word);
  }
}

template <int NBITS>
void unpack64(const integer* jpak, integer* j, integer idim) {
  constexpr int npack64 = 2 * (32 / NBITS);
  constexpr std::uint64_t mask = mask_for(NBITS);
  const integer full = idim / npack64;
  for (integer w = 0; w < full; ++w) {
    integer* v = j + w * npack64;
    const std::uint64_t word = static_cast<std::uint64_t>(jpak[w]);
    [&]<std::size_t... P>(std::index_sequence<P...>) {
      ((v[P] = static_cast<integer>((word >> shift_for(NBITS, P)) & mask)), ...);
    }(std::make_index_sequence<npack64>{});
  }
  const integer rest = idim - full * npack64;
  if (rest > 0) {
    integer* v = j + full * npack64;
    const std::uint64_t word = static_cast<std::uint64_t>(jpak[full]);
    for (int p = 0; p < rest; ++p) v[p] = static_cast<integer>((word >> shift_for(NBITS, p)) & mask);
  }
}

using PackFn = void (*)(integer*, const integer*, integer);
using UnpackFn = void (*)(const integer*, integer*, integer);

template <std::size_t... N>
constexpr std::array<PackFn, sizeof...(N)> pack_table(std::index_sequence<N...>) {
  return {&pack64<static_cast<int>(N) + 1>...};
}
template <std::size_t... N>
constexpr std::array<UnpackFn, sizeof...(N)> unpack_table(std::index_sequence<N...>) {
  return {&unpack64<static_cast<int>(N) + 1>...};
}
constexpr auto kPack = pack_table(std::make_index_sequence<32>{});
constexpr auto kUnpack = unpack_table(std::make_index_sequence<32>{});

// Machine type 2: the same half-words, one per element of jpak (in its low
// 32 bits), each value read and written as the last of its intsize words.
integer value_stride() { return machtyp.intsize > 1 ? machtyp.intsize : 1; }

void pack32(integer* jpak, const integer* j, int nbits, integer idim) {
  const int npack32 = 32 / nbits;
  const int npack64 = 2 * npack32;
  const std::uint64_t mask = mask_for(nbits);
  const integer stride = value_stride();
  const integer words = idim / npack64 + (idim % npack64 != 0 ? 1 : 0);
  for (integer e = 0; e < 2 * words; ++e) jpak[e] = 0;
  for (integer k = 0; k < idim; ++k) {
    const integer w = k / npack64;
    const int p = static_cast<int>(k % npack64);
    const int h = p / npack32;
    const int shift = shift_for(nbits, p) - 32 * (1 - h);
    const std::uint64_t v = static_cast<std::uint64_t>(j[k * stride + stride - 1]) & mask;
    jpak[2 * w + h] = static_cast<integer>(static_cast<std::uint64_t>(jpak[2 * w + h]) | (v << shift));
  }
}

void unpack32(const integer* jpak, integer* j, int nbits, integer idim) {
  const int npack32 = 32 / nbits;
  const int npack64 = 2 * npack32;
  const std::uint64_t mask = mask_for(nbits);
  const integer stride = value_stride();
  for (integer k = 0; k < idim; ++k) {
    const integer w = k / npack64;
    const int p = static_cast<int>(k % npack64);
    const int h = p / npack32;
    const int shift = shift_for(nbits, p) - 32 * (1 - h);
    const std::uint64_t half = static_cast<std::uint64_t>(jpak[2 * w + h]) & 0xffffffffu;
    j[k * stride + stride - 1] = static_cast<integer>((half >> shift) & mask);
  }
}

// The width check first, then the machine type; either error ends the run
// at once, before any word is touched.
void check(integer nbits, const char* routine) {
  const std::string name(routine);
  if (nbits == 0) fatal_error("0*** ERROR *** " + name + ": NBITS = 0 IS ILLEGAL.");
  if (32 / nbits < 1) fatal_error("0*** ERROR *** " + name + ": NBITS > 32 IS ILLEGAL.");
  if (machtyp.machine != 1 && machtyp.machine != 2) fatal_error("0*** ERROR *** " + name + ": ILLEGAL MACHINE TYPE.");
}

}  // namespace

void sbytesb(integer* jpak, const integer* j, integer nbits, integer idim) {
  check(nbits, "SBYTESB");
  if (idim <= 0) return;
  if (machtyp.machine == 1) {
    kPack[static_cast<std::size_t>(nbits - 1)](jpak, j, idim);
  } else {
    pack32(jpak, j, static_cast<int>(nbits), idim);
  }
}

void gbytesb(const integer* jpak, integer* j, integer nbits, integer idim) {
  check(nbits, "GBYTESB");
  if (idim <= 0) return;
  if (machtyp.machine == 1) {
    kUnpack[static_cast<std::size_t>(nbits - 1)](jpak, j, idim);
  } else {
    unpack32(jpak, j, static_cast<int>(nbits), idim);
  }
}

}  // namespace nephrun
