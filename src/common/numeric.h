// Numeric conventions shared by every subsystem.
//
// Every integer of the program is a 64-bit signed integer and every real an
// IEEE binary64 double. The two-argument max and min below are the only ones
// the program uses: on a tie (including +0 against -0) they return the second
// argument, which std::max and std::min do not.
#pragma once

#include <cstdint>

namespace nephrun {

using real = double;
using integer = std::int64_t;

// max(a, b): a when a > b, else b. Also lane by lane on the physics' vectors,
// so always inlined: a vector must not pass a call boundary (see
// common/lanes.h).
template <class T>
[[gnu::always_inline]] constexpr T max_of(T a, T b) {
  return a > b ? a : b;
}

// min(a, b): a when a < b, else b.
template <class T>
[[gnu::always_inline]] constexpr T min_of(T a, T b) {
  return a < b ? a : b;
}

// Fixed capacities of the program.
inline constexpr integer maxl = 100;    // most model levels
inline constexpr integer maxx = 18528;  // most values in one field (193 x 96)
inline constexpr integer maxi = 193;    // most points of a latitude row
inline constexpr integer maxblocks = 5; // most layer blocks

}  // namespace nephrun
