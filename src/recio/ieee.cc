// IEEE binary64 data words: reals to their bit patterns and back, negative
// zero always as all-zero bits.
#include <cstring>

#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "recio/recio.h"

namespace nephrun {

namespace {

constexpr std::uint64_t kNegativeZero = 0x8000000000000000u;

// The data words are binary64 patterns: check that reals here are exactly
// that, by the pattern of the square root of 2.
void check_format(const char* line) {
  volatile real probe = 1.4142135623730951;
  const real value = probe;
  std::uint64_t bits = 0;
  static_assert(sizeof(real) == sizeof bits);
  std::memcpy(&bits, &value, sizeof bits);
  if ((bits >> 32) != 0x3FF6A09Eu) fatal_error(line);
}

inline integer bits_of(real x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  if (bits == kNegativeZero) bits = 0;
  return static_cast<integer>(bits);
}

inline real real_of(integer word) {
  real x;
  std::memcpy(&x, &word, sizeof x);
  return x;
}

inline bool is_negative_zero(integer word) { return static_cast<std::uint64_t>(word) == kNegativeZero; }

}  // namespace

void encodr2(integer* ieeef, real x) {
  check_format("0 *** ERROR *** ENCODR2: UNKNOWN MACHINE FORMAT.");
  ieeef[0] = bits_of(x);
}

void decodr2(integer* ieeef, real& x) {
  check_format("0 *** ERROR *** DECODR2: UNKNOWN MACHINE FORMAT.");
  if (is_negative_zero(ieeef[0])) ieeef[0] = 0;
  x = real_of(ieeef[0]);
}

void ieeepk(integer nwds, const real* lcm, integer* ieeef) {
  check_format("0 *** ERROR *** IEEEPK: UNKNOWN MACHINE FORMAT.");
  for (integer i = 0; i < nwds; ++i) ieeef[i] = bits_of(lcm[i]);
}

void ieeeup(integer nwds, real* lcm, integer* ieeef) {
  check_format("0 *** ERROR *** IEEEUP: UNKNOWN MACHINE FORMAT.");
  for (integer i = 0; i < nwds; ++i)
    if (is_negative_zero(ieeef[i])) ieeef[i] = 0;
  for (integer i = 0; i < nwds; ++i) lcm[i] = real_of(ieeef[i]);
}

}  // namespace nephrun
