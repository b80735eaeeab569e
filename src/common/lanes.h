// Reals side by side: the arithmetic kernels of the fast physics work
// on them, so that they are vector operations whatever the compiler's
// vectoriser makes of a loop. Each lane is one IEEE binary64 operation of
// its own, rounded as the scalar operation is (-ffp-contract=off keeps
// fused multiply-adds out); a comparison gives a mask with all bits set
// where it holds, and `mask ? a : b` picks lane by lane.
//
// The kernels pass these values only between functions that are always
// inlined (NEPHRUN_LANES, in every build type, -O0 included), never across a
// call boundary: a kernel compiled for a wider instruction set passes such a
// vector in other registers than its callee of the baseline set would take
// it from. (std::bit_cast is such a callee at -O0: vectors change type with
// __builtin_bit_cast.)
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/numeric.h"

#define NEPHRUN_LANES inline __attribute__((always_inline))

// A kernel built for AVX2 and for the baseline, the one the machine can run
// picked when the program is loaded. Under ThreadSanitizer there is one
// build: the picking runs before the sanitizer's runtime is set up.
#if defined(__SANITIZE_THREAD__)
#define NEPHRUN_KERNEL
#else
#define NEPHRUN_KERNEL __attribute__((target_clones("avx2", "default")))
#endif

namespace nephrun {

// Four lanes where the compiler lets 32-byte vectors pass between inline
// functions of a build without AVX (GCC); two, the width every x86-64 has,
// where it refuses them (clang). The lanes are independent, so the width
// changes no result.
#if defined(__clang__)
inline constexpr std::ptrdiff_t kLanes = 2;
#else
inline constexpr std::ptrdiff_t kLanes = 4;
#endif
using vreal = real __attribute__((vector_size(kLanes * sizeof(real))));
using vmask = std::int64_t __attribute__((vector_size(kLanes * sizeof(real))));
using MaskLane = std::int64_t;  // one lane of a mask, as stored in a chunk

NEPHRUN_LANES vreal splat(real x) {
  vreal v;
  for (std::ptrdiff_t k = 0; k < kLanes; ++k) v[k] = x;
  return v;
}
NEPHRUN_LANES vreal load(const real* p) {
  vreal v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
NEPHRUN_LANES vmask load(const MaskLane* p) {
  vmask v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
NEPHRUN_LANES void store(real* p, vreal v) { std::memcpy(p, &v, sizeof v); }
NEPHRUN_LANES void store(MaskLane* p, vmask v) { std::memcpy(p, &v, sizeof v); }

// dst[0 ... n) = src[0 ... n), four at a time.
NEPHRUN_LANES void copy_lanes(real* dst, const real* src, std::ptrdiff_t n) {
  std::ptrdiff_t j = 0;
  for (; j + kLanes <= n; j += kLanes) store(dst + j, load(src + j));
  for (; j < n; ++j) dst[j] = src[j];
}

// The first n of `width` values from src, the rest copies of src[0]: the
// inputs of a chunk of width points of which only n exist.
NEPHRUN_LANES void stage_lanes(real* dst, const real* src, std::ptrdiff_t n, std::ptrdiff_t width) {
  copy_lanes(dst, src, n);
  for (std::ptrdiff_t j = n; j < width; ++j) dst[j] = src[0];
}

// All bits set where a and b have the same bits.
NEPHRUN_LANES vmask same_bits(vreal a, vreal b) { return __builtin_bit_cast(vmask, a) == __builtin_bit_cast(vmask, b); }

// All bits set where x is a NaN (a quiet comparison: it raises nothing).
NEPHRUN_LANES vmask is_nan(vreal x) { return x != x; }

}  // namespace nephrun
