// Field packing and unpacking: the payload of a data record from a field of
// reals and back, at the density of the record's label.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/lanes.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "recio/internal.h"
#include "recio/recio.h"

namespace nephrun {

using namespace recio_detail;

integer ipkgt4 = 0;
integer ipk3wr = 0;

namespace {

constexpr real kVlarge = 1.0E38;
constexpr real kConstantRange = 1.0E-38;

// Codes pass between the quantiser and the bit fields through this block, a
// whole number of packed words at a time, so no field-sized work array is
// needed and nothing is allocated per record.
constexpr integer kScratchValues = 2880;  // a multiple of every values-per-word count
thread_local integer scratch[kScratchValues];  // per thread: fields may be packed in parallel

// A constant field keeps whichever of xmin and xmax is nearer zero.
void settle_constant(real& xmin, real& xmax) {
  if (xmin >= 0.0 && xmax >= 0.0) {
    xmax = xmin;
  } else if (xmin <= 0.0 && xmax <= 0.0) {
    xmin = xmax;
  } else if (std::abs(xmax) < std::abs(xmin)) {
    xmin = xmax;
  } else {
    xmax = xmin;
  }
}

void copy_bits(integer* words, const real* values, integer n) {
  if (n > 0) std::memcpy(words, values, static_cast<std::size_t>(n) * sizeof(real));
}

void copy_bits(real* values, const integer* words, integer n) {
  if (n > 0) std::memcpy(values, words, static_cast<std::size_t>(n) * sizeof(real));
}

// The last zero of x[0 ... n), which holds one.
real last_zero(const real* x, integer n) {
  for (integer i = n - 1; i >= 0; --i)
    if (x[i] == 0.0) return x[i];
  return 0.0;
}

// The bits of a real as an integer that orders as the real does: a negative
// real has its magnitude bits turned over, so that a larger magnitude gives
// a smaller key. -0.0 keys just below +0.0, and each NaN keys beyond the
// infinity of its sign. The map is its own inverse.
inline std::int64_t order_key(std::int64_t bits) {
  return bits ^ ((bits >> 63) & 0x7fffffffffffffffLL);
}

// The extremes of x[0 ... n) in one pass, on the bits of the values alone,
// so that nothing is raised (a signalling NaN included); false when a value
// is a NaN (lo and hi then mean nothing). Values free of NaN order as their
// keys do, and equal keys are equal bits, so the minimum and maximum are
// those of a search in any order; only a zero extreme can differ, in its
// sign, from the one the search in order finds (the last zero of the values:
// min_of and max_of keep the later of equal values), which the caller
// settles. Two pairs of running extremes, each a chain of its own, so that
// the pass is not held to the latency of one comparison a vector of values.
NEPHRUN_KERNEL bool keyed_extremes(const real* x, integer n, real& lo_out, real& hi_out) {
  using v4long = std::int64_t __attribute__((vector_size(4 * sizeof(real))));
  constexpr std::int64_t kMagnitude = 0x7fffffffffffffffLL;
  constexpr std::int64_t kInfinity = 0x7ff0000000000000LL;
  const std::int64_t first_lo = order_key(std::bit_cast<std::int64_t>(kVlarge));
  const std::int64_t first_hi = order_key(std::bit_cast<std::int64_t>(-kVlarge));
  const v4long magnitude = {kMagnitude, kMagnitude, kMagnitude, kMagnitude};
  const v4long infinity = {kInfinity, kInfinity, kInfinity, kInfinity};
  v4long nan = {0, 0, 0, 0};
  v4long klo = {first_lo, first_lo, first_lo, first_lo}, klo1 = klo;
  v4long khi = {first_hi, first_hi, first_hi, first_hi}, khi1 = khi;
  const auto take = [&](const real* at, v4long& lo, v4long& hi) {
    v4long bits;
    std::memcpy(&bits, at, sizeof bits);
    nan |= (bits & magnitude) > infinity;  // magnitudes as non-negative integers
    const v4long key = bits ^ ((bits >> 63) & magnitude);
    lo = key < lo ? key : lo;
    hi = key > hi ? key : hi;
  };
  integer i = 0;
  for (; i + 8 <= n; i += 8) {
    take(x + i, klo, khi);
    take(x + i + 4, klo1, khi1);
  }
  for (; i + 4 <= n; i += 4) take(x + i, klo, khi);
  klo = klo1 < klo ? klo1 : klo;
  khi = khi1 > khi ? khi1 : khi;
  std::int64_t any = nan[0] | nan[1] | nan[2] | nan[3];
  std::int64_t lo = klo[0], hi = khi[0];
  for (int k = 1; k < 4; ++k) {
    lo = klo[k] < lo ? klo[k] : lo;
    hi = khi[k] > hi ? khi[k] : hi;
  }
  for (; i < n; ++i) {
    std::int64_t bits;
    std::memcpy(&bits, x + i, sizeof bits);
    any |= (bits & kMagnitude) > kInfinity ? 1 : 0;
    const std::int64_t key = order_key(bits);
    lo = key < lo ? key : lo;
    hi = key > hi ? key : hi;
  }
  lo_out = std::bit_cast<real>(order_key(lo));
  hi_out = std::bit_cast<real>(order_key(hi));
  return any == 0;
}

// The code of t = (x - lo) * xscal + 0.5 for codes of at most `largest`:
// t truncated. For finite fields 0.5 <= t < largest + 1; fields holding NaN
// or infinities (or whose range overflows) give codes in 0 ... largest all
// the same, instead of an undefined conversion.
inline integer code_of(real t, integer largest, real biggest) {
  if (t >= 0.0 && t < biggest + 1.0) return static_cast<integer>(t);
  return t >= biggest + 1.0 ? largest : 0;
}

// The value of a code as it reads back.
inline real value_of(integer code, real xscali, real lo, real hi, real small) {
  real value = static_cast<real>(code) * xscali + lo;
  if (std::abs(value - hi) < small) value = hi;
  return value;
}

// Density 4 on a machine of 64-bit words: the codes of 16 bits, four a
// packed word (the first in the top bits), and the values as they read back,
// in one pass. Each lane does the scalar formulas' operations in their
// order, so codes and values are those of the scalar loop in padorv. Taken
// only where lo and hi are finite and at most 1.0E300 in magnitude, so that
// neither the codes nor the values read back can overflow: no trap of the
// scalar loop is missed or moved.

// kStore: the values as they read back are stored in place of x; without
// it x is left as it was (nothing of the values read back can trap here, so
// leaving them out changes no code and no end).

// The values x[0 ... n) (n < 4) of the last, partly filled packed word.
template <bool kStore>
inline __attribute__((always_inline)) void quantise16_tail(real* x, integer* word_out, integer n, real lo,
                                                           real hi, real xscal, real xscali, real small) {
  constexpr integer largest = 65535;
  constexpr real biggest = 65535.0;
  std::uint64_t word = 0;
  for (integer i = 0; i < n; ++i) {
    const integer code = code_of((x[i] - lo) * xscal + 0.5, largest, biggest);
    word |= static_cast<std::uint64_t>(code) << (48 - 16 * i);
    if constexpr (kStore) x[i] = value_of(code, xscali, lo, hi, small);
  }
  *word_out = static_cast<integer>(word);
}

// The baseline instruction set's quantiser, four values a packed word.
template <bool kStore>
void quantise16_baseline(real* x, integer* words, integer n, real lo, real hi, real xscal, real xscali,
                         real small) {
  using v4real = real __attribute__((vector_size(4 * sizeof(real))));
  using v4long = std::int64_t __attribute__((vector_size(4 * sizeof(real))));
  using v4int = std::int32_t __attribute__((vector_size(4 * sizeof(std::int32_t))));
  constexpr real biggest = 65535.0;
  constexpr real top = biggest + 1.0;
  const v4real vlo = {lo, lo, lo, lo}, vhi = {hi, hi, hi, hi};
  const v4real vscal = {xscal, xscal, xscal, xscal}, vscali = {xscali, xscali, xscali, xscali};
  const v4real vsmall = {small, small, small, small}, half = {0.5, 0.5, 0.5, 0.5};
  const v4real vtop = {top, top, top, top}, zero = {0.0, 0.0, 0.0, 0.0};
  const v4real vbiggest = {biggest, biggest, biggest, biggest};
  const v4real vmagic = {0x1p52, 0x1p52, 0x1p52, 0x1p52};
  const v4long low16 = {0xffff, 0xffff, 0xffff, 0xffff}, places = {48, 32, 16, 0};
  const v4long magnitude = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  integer i = 0, w = 0;
  for (; i + 4 <= n; i += 4, ++w) {
    v4real v;
    std::memcpy(&v, x + i, sizeof v);
    const v4real t = (v - vlo) * vscal + half;
    const v4long inside = (t >= zero) & (t < vtop);
    const v4long above = t >= vtop;
    // The codes as reals (each exact): t truncated where it lies inside,
    // else the largest code or zero, chosen with the masks of the reals.
    const v4real within = inside ? t : zero;
    const v4real truncated = __builtin_convertvector(__builtin_convertvector(within, v4int), v4real);
    const v4real coded = inside ? truncated : above ? vbiggest : zero;
    v4real value = coded * vscali + vlo;
    const v4real off = __builtin_bit_cast(v4real, __builtin_bit_cast(v4long, value - vhi) & magnitude);
    value = off < vsmall ? vhi : value;
    if constexpr (kStore) std::memcpy(x + i, &value, sizeof value);
    // A code c in 0 ... 65535 is the low 16 bits of c + 2^52 (exact).
    const v4long code = __builtin_bit_cast(v4long, coded + vmagic) & low16;
    const v4long placed = code << places;
    words[w] = (placed[0] | placed[1]) | (placed[2] | placed[3]);
  }
  if (i < n) quantise16_tail<kStore>(x + i, words + w, n - i, lo, hi, xscal, xscali, small);
}

#if defined(__x86_64__)
#define NEPHRUN_HAVE_AVX2_QUANTISER 1

// The constants of the AVX2 quantiser, four lanes each.
struct Quantise16Lanes {
  __m256d lo, hi, scal, scali, small, half, zero, biggest, magnitude;
};

// Four values x[0 ... 4): their values as they read back stored in place,
// their codes returned as four 32-bit integers.
//
// The code is that of the scalar loop, t truncated where 0 <= t < 65536,
// else 65535 above and 0 below or for a NaN, taken as the truncation of
// t clamped to 0 ... 65535: max(t, 0) is t where t > 0, else the second
// operand 0 (a NaN t included), and min(m, 65535) is m where m < 65535, else
// 65535, so that t >= 65535 gives 65535, the truncation of t there or the
// largest code. The conversion to integers sees only 0 ... 65535, so it
// raises nothing but the inexact flag, as the scalar conversion does; the
// truncation to a real raises the same. The floating-point flags are those
// of the scalar loop: vmaxpd raises invalid on a NaN t, quiet or not, as the
// loop's ordered comparison of t does, and on nothing else (t is never a
// denormal: it is a sum with 0.5 or a NaN). value - hi is finite, so its
// comparison is quiet, as it is on finite operands in the loop.
template <bool kStore>
__attribute__((target("avx2"), always_inline)) inline __m128i quantise4_avx2(real* x, const Quantise16Lanes& k) {
  const __m256d v = _mm256_loadu_pd(x);
  const __m256d t = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(v, k.lo), k.scal), k.half);
  const __m256d clamped = _mm256_min_pd(_mm256_max_pd(t, k.zero), k.biggest);
  const __m128i code = _mm256_cvttpd_epi32(clamped);
  const __m256d coded = _mm256_round_pd(clamped, _MM_FROUND_TO_ZERO);
  const __m256d value = _mm256_add_pd(_mm256_mul_pd(coded, k.scali), k.lo);
  const __m256d off = _mm256_and_pd(_mm256_sub_pd(value, k.hi), k.magnitude);
  if constexpr (kStore) _mm256_storeu_pd(x, _mm256_blendv_pd(value, k.hi, _mm256_cmp_pd(off, k.small, _CMP_LT_OQ)));
  return code;
}

// The AVX2 quantiser: sixteen values, four packed words, at a time. The
// 32-bit codes (each in 0 ... 65535) are narrowed to 16 bits side by side,
// and each word's four are reversed so that the first lands in the top bits
// of the little-endian word.
template <bool kStore>
__attribute__((target("avx2"))) void quantise16_avx2(real* x, integer* words, integer n, real lo, real hi,
                                                     real xscal, real xscali, real small) {
  const Quantise16Lanes k = {_mm256_set1_pd(lo),
                             _mm256_set1_pd(hi),
                             _mm256_set1_pd(xscal),
                             _mm256_set1_pd(xscali),
                             _mm256_set1_pd(small),
                             _mm256_set1_pd(0.5),
                             _mm256_setzero_pd(),
                             _mm256_set1_pd(65535.0),
                             _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX))};
  const __m256i reverse = _mm256_setr_epi8(6, 7, 4, 5, 2, 3, 0, 1, 14, 15, 12, 13, 10, 11, 8, 9,  //
                                           6, 7, 4, 5, 2, 3, 0, 1, 14, 15, 12, 13, 10, 11, 8, 9);
  integer i = 0, w = 0;
  for (; i + 16 <= n; i += 16, w += 4) {
    const __m128i c0 = quantise4_avx2<kStore>(x + i, k);
    const __m128i c1 = quantise4_avx2<kStore>(x + i + 4, k);
    const __m128i c2 = quantise4_avx2<kStore>(x + i + 8, k);
    const __m128i c3 = quantise4_avx2<kStore>(x + i + 12, k);
    const __m256i codes = _mm256_set_m128i(_mm_packus_epi32(c2, c3), _mm_packus_epi32(c0, c1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + w), _mm256_shuffle_epi8(codes, reverse));
  }
  for (; i + 4 <= n; i += 4, ++w) {
    const __m128i c = quantise4_avx2<kStore>(x + i, k);
    const __m128i packed = _mm_shuffle_epi8(_mm_packus_epi32(c, c), _mm256_castsi256_si128(reverse));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(words + w), packed);
  }
  if (i < n) quantise16_tail<kStore>(x + i, words + w, n - i, lo, hi, xscal, xscali, small);
}

#endif

std::atomic<bool> baseline_only{false};  // use_quantiser_set

// AVX2 where the machine has it, else the baseline; both give the same words
// and values bit for bit.
template <bool kStore>
void quantise16(real* x, integer* words, integer n, real lo, real hi, real xscal, real xscali, real small) {
#if defined(NEPHRUN_HAVE_AVX2_QUANTISER)
  if (machine_has_avx2() && !baseline_only.load(std::memory_order_relaxed)) {
    quantise16_avx2<kStore>(x, words, n, lo, hi, xscal, xscali, small);
    return;
  }
#endif
  quantise16_baseline<kStore>(x, words, n, lo, hi, xscal, xscali, small);
}

// Density 4 read back on a machine of 64-bit words: the values of the codes
// of 16 bits, four a packed word (the first in the top bits), each lane with
// the scalar loop's operations in their order. Taken only where lo and hi
// are finite and at most 1.0E300 in magnitude, so that no value can
// overflow: the scalar loop raises nothing there either.
NEPHRUN_KERNEL void dequantise16(real* x, const integer* words, integer n, real lo, real hi, real xscali,
                                 real small) {
  using v4real = real __attribute__((vector_size(4 * sizeof(real))));
  using v4long = std::int64_t __attribute__((vector_size(4 * sizeof(real))));
  const v4real vlo = {lo, lo, lo, lo}, vhi = {hi, hi, hi, hi};
  const v4real vscali = {xscali, xscali, xscali, xscali}, vsmall = {small, small, small, small};
  // A code c in 0 ... 65535 placed in the low bits of 2^52 reads as 2^52 + c.
  const v4real vmagic = {0x1p52, 0x1p52, 0x1p52, 0x1p52};
  const v4long magic_bits = __builtin_bit_cast(v4long, vmagic);
  using v4ulong = std::uint64_t __attribute__((vector_size(4 * sizeof(real))));
  const v4ulong low16 = {0xffff, 0xffff, 0xffff, 0xffff}, places = {48, 32, 16, 0};
  const v4long magnitude = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  integer i = 0, w = 0;
  for (; i + 4 <= n; i += 4, ++w) {
    const std::uint64_t word = static_cast<std::uint64_t>(words[w]);
    const v4ulong all = {word, word, word, word};
    const v4long codes = __builtin_bit_cast(v4long, (all >> places) & low16);
    const v4real coded = __builtin_bit_cast(v4real, codes | magic_bits) - vmagic;
    v4real value = coded * vscali + vlo;
    const v4real off = __builtin_bit_cast(v4real, __builtin_bit_cast(v4long, value - vhi) & magnitude);
    value = off < vsmall ? vhi : value;
    std::memcpy(x + i, &value, sizeof value);
  }
  if (i < n) {
    const std::uint64_t word = static_cast<std::uint64_t>(words[w]);
    for (int p = 0; i < n; ++i, ++p) {
      x[i] = value_of(static_cast<integer>((word >> (48 - 16 * p)) & 0xffff), xscali, lo, hi, small);
    }
  }
}

// Finite and at most 1.0E300 in magnitude; a quiet comparison, so a NaN
// raises nothing here.
bool moderate(real x) { return std::islessequal(std::abs(x), 1.0E300); }

}  // namespace

FieldExtremes extremes_of(const real* x, integer n) {
  FieldExtremes e;
  if (n <= 0) return e;
  if (!keyed_extremes(x, n, e.lo, e.hi)) {
    e = FieldExtremes{};
    e.ordered = false;
    return e;
  }
  if (e.lo == 0.0) e.lo = last_zero(x, n);
  if (e.hi == 0.0) e.hi = last_zero(x, n);
  return e;
}

FieldExtremes combine_extremes(const FieldExtremes& first, const FieldExtremes& later) {
  FieldExtremes e;
  if (!first.ordered || !later.ordered) {
    e.ordered = false;
    return e;
  }
  e.lo = min_of(first.lo, later.lo);
  e.hi = max_of(first.hi, later.hi);
  return e;
}

void quantise(const Quantisation& q) {
  real* const x = q.x;
  integer* const ixpak = q.ixpak;
  const integer nwds = q.nwds;
  const integer nbits = q.nbits;
  real& xmin = q.xmin;
  real& xmax = q.xmax;
  const integer kind = q.kind;
  const FieldExtremes* const known = q.known;
  const PackValues values = q.values;
  if (nbits > 32) xit("PADORV", -1);
  if (nbits < 2) xit("PADORV", -2);
  const integer largest = (integer{1} << min_of(nbits, integer{31})) - 1;
  const real biggest = static_cast<real>(largest);
  const integer npack64 = 2 * (32 / nbits);
  // Packed-word elements per packed word: one, or two half-words on a
  // machine of 32-bit words.
  const integer elements = machtyp.machine == 2 ? 2 : 1;
  const integer count = nwds > 0 ? nwds : 0;

  real range;
  if (kind >= 0) {
    // Locals, not the reference arguments, so that the search is not
    // slowed down by a store per value (the arguments could alias x).
    // Extremes gathered beforehand, else those of extremes_of, which are
    // the search's bit for bit where the values hold no NaN. A field with a
    // NaN is searched value by value, whose comparisons raise the
    // invalid-operation flag as they always did.
    real lo = kVlarge;
    real hi = -kVlarge;
    const FieldExtremes found = known && known->ordered ? *known : extremes_of(x, count);
    if (found.ordered) {
      lo = found.lo;
      hi = found.hi;
    } else {
      for (integer i = 0; i < count; ++i) {
        lo = min_of(lo, x[i]);
        hi = max_of(hi, x[i]);
      }
    }
    xmin = lo;
    xmax = hi;
    range = xmax - xmin;
    if (std::abs(range) <= kConstantRange) {
      settle_constant(xmin, xmax);
      std::memset(scratch, 0, sizeof scratch);
      integer done = 0;
      do {
        const integer n = count - done < kScratchValues ? count - done : kScratchValues;
        sbytesb(ixpak + done / npack64 * elements, scratch, nbits, n);
        done += n;
      } while (done < count);
      if (values == PackValues::ReadBack)
        for (integer i = 0; i < count; ++i) x[i] = xmin;
      return;
    }
  } else {
    range = xmax - xmin;
    if (std::abs(range) <= kConstantRange) {
      gbytesb(ixpak, scratch, nbits, 0);  // the checks of the unpacking, with no code needed
      settle_constant(xmin, xmax);
      for (integer i = 0; i < count; ++i) x[i] = xmin;
      return;
    }
  }

  const real small = 0.5 * (range / biggest);
  const real xscali = range / biggest;
  const real xscal = kind >= 0 ? biggest / range : 0.0;
  const real lo = xmin;
  const real hi = xmax;
  if (nbits == 16 && elements == 1 && moderate(lo) && moderate(hi)) {
    if (kind >= 0) {
      if (values == PackValues::WhereComputed) {
        quantise16<false>(x, ixpak, count, lo, hi, xscal, xscali, small);
      } else {
        quantise16<true>(x, ixpak, count, lo, hi, xscal, xscali, small);
      }
    } else {
      dequantise16(x, ixpak, count, lo, hi, xscali, small);
    }
    return;
  }
  integer done = 0;
  do {
    const integer n = count - done < kScratchValues ? count - done : kScratchValues;
    real* v = x + done;
    integer* words = ixpak + done / npack64 * elements;
    if (kind >= 0) {
      for (integer i = 0; i < n; ++i) scratch[i] = code_of((v[i] - lo) * xscal + 0.5, largest, biggest);
      sbytesb(words, scratch, nbits, n);
    } else {
      gbytesb(words, scratch, nbits, n);
    }
    for (integer i = 0; i < n; ++i) {
      v[i] = value_of(scratch[i], xscali, lo, hi, small);
    }
    done += n;
  } while (done < count);
}

void use_quantiser_set(QuantiserSet set) { baseline_only.store(set == QuantiserSet::Baseline); }

void padorv(real* x, integer* ixpak, integer nwds, integer nbits, real& xmin, real& xmax, integer kind) {
  quantise({.x = x, .ixpak = ixpak, .nwds = nwds, .nbits = nbits, .xmin = xmin, .xmax = xmax, .kind = kind});
}

void recpk2(integer* ibuf, integer maxpk, real* lcm, const FieldExtremes* known, PackAdvisories advisories,
            PackValues values) {
  const bool advise = advisories == PackAdvisories::OncePerRun;
  const SpecialWords& w = special_words();
  integer& word8 = ibuf[kLabelPack];
  if (word8 > 4 || word8 < -4) {
    word8 = word8 > 0 ? 4 : -4;
    if (advise && ipkgt4 == 0) {
      log_line("");
      log_line("0 RECPK2 - WARNING: A MAXIMUM PACKING DENSITY OF 4 IS ENFORCED ON ALL WRITTEN RECORDS.");
      log_line("");
      ipkgt4 = -1;
    }
  }
  if (advise && (word8 == 3 || word8 == -3) && ipk3wr == 0) {
    log_line("");
    log_line("0 RECPK2 - ADVISORY: A PACKING DENSITY OF 3 IS DETECTED. RECOMMEND THE USE OF A");
    log_line("                     PACKING DENSITY OF 2 INSTEAD; (BETTER ACCURACY FOR THE SAME");
    log_line("                     DATA STORAGE SPACE).");
    log_line("");
    ipk3wr = -1;
  }
  const integer kind = ibuf[kLabelKind];
  // A "CHAR" record is never packed: its label says density 1, so that the
  // record length and the reader follow the words actually stored.
  if (kind == w.chr && (word8 >= 2 || word8 <= -2)) word8 = 1;

  integer len = 0, nwds = 0, npack = 0;
  lblchk(len, nwds, npack, ibuf);
  if (len - 8 > maxpk) {
    prtlab(ibuf);
    xit("RECPK2", -2);
  }
  integer* payload = ibuf + kLabelWords;

  if (npack == 0) {
    copy_bits(payload, lcm, nwds);
    return;
  }
  if (npack == 1) {
    if (is_char_kind(kind)) {
      copy_bits(payload, lcm, nwds);
    } else {
      ieeepk(nwds, lcm, payload);
    }
    return;
  }

  word8 = npack;
  const integer nbits = 64 / npack;
  real xmin = 0.0, xmax = 0.0;
  if (kind == w.spec) {
    padorv(lcm + 1, payload + 3, nwds - 1, nbits, xmin, xmax, 1);
    if (nwds < 1) payload[3] = 0;  // the one packed word the length rule gives an empty field
    encodr2(payload + 2, nwds >= 1 ? lcm[0] : 0.0);
  } else {
    quantise({.x = lcm,
              .ixpak = payload + 2,
              .nwds = nwds,
              .nbits = nbits,
              .xmin = xmin,
              .xmax = xmax,
              .kind = 1,
              .known = known,
              .values = values});
  }
  encodr2(payload, xmin);
  encodr2(payload + 1, xmax);
}

void recup2(real* lcm, integer* ibuf) {
  const SpecialWords& w = special_words();
  integer len = 0, nwds = 0, npack = 0;
  lblchk(len, nwds, npack, ibuf);
  const integer kind = ibuf[kLabelKind];
  integer* payload = ibuf + kLabelWords;

  if (npack == 0) {
    copy_bits(lcm, payload, nwds);
    return;
  }
  if (npack == 1) {
    if (is_char_kind(kind)) {
      copy_bits(lcm, payload, nwds);
    } else {
      ieeeup(nwds, lcm, payload);
    }
    return;
  }

  const integer nbits = 64 / npack;
  real xmin = 0.0, xmax = 0.0;
  decodr2(payload, xmin);
  decodr2(payload + 1, xmax);
  if (kind == w.spec) {
    real first = 0.0;
    decodr2(payload + 2, first);
    if (nwds >= 1) lcm[0] = first;
    padorv(lcm + 1, payload + 3, nwds - 1, nbits, xmin, xmax, -1);

    // The imaginary parts of the first K complex values are zero; only
    // those within the field are cleared, whatever the shape code says.
    const integer c = ibuf[kLabelShape];
    const integer k = c <= 99999 ? c / 1000 : c / 10000;
    const integer last = min_of(k, nwds / 2);
    for (integer i = 1; i <= last; ++i) lcm[2 * i - 1] = 0.0;
  } else {
    padorv(lcm, payload + 2, nwds, nbits, xmin, xmax, -1);
    if (kind == w.four) {
      // The imaginary part of each row's first value. A field with no
      // values has no row to correct.
      const integer w5 = ibuf[kLabelDim1];
      const integer w6 = ibuf[kLabelDim2];
      for (integer r = 0; r < w6 && 2 * w5 * r + 2 <= nwds; ++r) lcm[2 * w5 * r + 1] = 0.0;
    }
  }
}

}  // namespace nephrun
