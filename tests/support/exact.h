// Bit-exact comparison of reals and the floating-point environment of the
// program's physics, for every suite whose results must match to the last bit.
#pragma once

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cfenv>
#include <cstdint>
#include <string>
#include <vector>

#include "common/numeric.h"

namespace nephrun::testing {

// Stands in every slot a routine must not write.
inline constexpr real kSentinel = -777.25;

inline std::uint64_t bit_pattern(real x) { return std::bit_cast<std::uint64_t>(x); }

// Bit-for-bit comparison: +0 and -0 differ, and so do values one unit in the
// last place apart.
inline void expect_same_bits(real actual, real expected, const std::string& what) {
  EXPECT_EQ(bit_pattern(actual), bit_pattern(expected))
      << what << ": " << actual << " and " << expected << " differ in their bits (difference " << actual - expected
      << ")";
}

inline void expect_same_bits(const std::vector<real>& actual, const std::vector<real>& expected,
                             const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t n = 0; n < actual.size(); ++n) {
    if (bit_pattern(actual[n]) != bit_pattern(expected[n])) {
      expect_same_bits(actual[n], expected[n], what + "[" + std::to_string(n) + "]");
      return;  // one report per array is enough
    }
  }
}

// The program's floating-point environment for the calling thread while the
// object lives: overflow, division by zero and invalid operations trap (the
// test dies with SIGFPE), results that underflow flush to zero.
class ProgramFloatingPoint {
 public:
  ProgramFloatingPoint() : saved_mxcsr_(_mm_getcsr()) {
    std::feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID);
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  }
  ~ProgramFloatingPoint() {
    fedisableexcept(FE_ALL_EXCEPT);
    _mm_setcsr(saved_mxcsr_);
  }
  ProgramFloatingPoint(const ProgramFloatingPoint&) = delete;
  ProgramFloatingPoint& operator=(const ProgramFloatingPoint&) = delete;

 private:
  unsigned saved_mxcsr_;
};

}  // namespace nephrun::testing
