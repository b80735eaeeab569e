#include "recplot/ticks.h"

#include <charconv>
#include <cmath>

namespace nephrun::tools {

namespace {

// 10^e exactly for the exponents of real ranges (10^e is exact up to 10^22,
// and the division by 10^-e rounds a decimal correctly below 1).
real power_of_ten(int e) {
  real p = 1.0;
  for (int k = 0; k < (e < 0 ? -e : e); ++k) p *= 10.0;
  return p;
}

// m x 10^e for a whole number m.
real decimal(real m, int e) { return e < 0 ? m / power_of_ten(-e) : m * power_of_ten(e); }

// The multiples k * mantissa * 10^e within lo ... hi.
std::vector<real> multiples(real lo, real hi, int mantissa, int e) {
  const real step = decimal(mantissa, e);
  // A little slack, so that an end that is itself a multiple (0.3 in 0.3 ...
  // 0.9) is not lost to the rounding of lo / step.
  const real slack = (hi - lo) * 1e-9;
  const real first = std::ceil((lo - slack) / step), last = std::floor((hi + slack) / step);
  std::vector<real> v;
  for (real k = first; k <= last && v.size() < 1000; k += 1.0) {
    const real value = decimal(k * mantissa, e);
    v.push_back(value == 0.0 ? 0.0 : value);  // no -0
  }
  return v;
}

}  // namespace

std::vector<real> round_ticks(real lo, real hi, int most) {
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return {lo};
  most = max_of(most, 1);
  // Start a little below the step that would give `most` ticks.
  int e = static_cast<int>(std::floor(std::log10((hi - lo) / most))) - 1;
  for (;; ++e) {
    for (int mantissa : {1, 2, 5}) {
      const real step = decimal(mantissa, e);
      if ((hi - lo) / step > 2.0 * most + 2.0) continue;  // far too many: skip the count
      std::vector<real> v = multiples(lo, hi, mantissa, e);
      if (static_cast<int>(v.size()) <= most) return v;
    }
  }
}

std::vector<real> log_ticks(real lo, real hi, int most) {
  if (!(lo > 0.0) || !(hi > lo) || !std::isfinite(hi)) return round_ticks(lo, hi, most);
  most = max_of(most, 1);
  const int first = static_cast<int>(std::floor(std::log10(lo))), last = static_cast<int>(std::ceil(std::log10(hi)));
  std::vector<real> series;
  for (int e = first; e <= last; ++e) {
    for (int mantissa : {1, 2, 5}) {
      const real v = decimal(mantissa, e);
      if (v >= lo && v <= hi) series.push_back(v);
    }
  }
  if (static_cast<int>(series.size()) > most) {
    for (int every : {1, 2, 5, 10, 20, 50, 100}) {
      series.clear();
      for (int e = first; e <= last; ++e) {
        const real v = decimal(1, e);
        if (e % every == 0 && v >= lo && v <= hi) series.push_back(v);
      }
      if (static_cast<int>(series.size()) <= most) break;
    }
  }
  if (series.size() < 2) return round_ticks(lo, hi, most);
  return series;
}

namespace {

bool needs_exponent(real v) {
  const real a = std::fabs(v);
  return std::isfinite(v) && v != 0.0 && (a < 1.0e-4 || a >= 1.0e6);
}

std::string chars(real v, std::chars_format format) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, format);
  return std::string(buf, res.ptr);
}

}  // namespace

Notation notation_for(const std::vector<real>& values) {
  for (real v : values)
    if (needs_exponent(v)) return Notation::Exponent;
  return Notation::Decimal;
}

std::string tick_label(real v, Notation notation) {
  if (v == 0.0 || !std::isfinite(v)) return chars(v, std::chars_format::general);
  return chars(v, notation == Notation::Exponent ? std::chars_format::scientific : std::chars_format::fixed);
}

std::string value_text(real v, Notation notation) {
  // The double nearest to v's 6-digit decimal, whose shortest text is that
  // decimal without its trailing zeros.
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  real rounded = v;
  std::from_chars(buf, written.ptr, rounded);
  return tick_label(rounded, notation);
}

}  // namespace nephrun::tools
