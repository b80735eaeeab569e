/*
 * Turns coordinate values into integer level codes and interpolates columns linearly in ln p.
 * exact_code takes the rounded code of code_for and accepts it, or a direct neighbour, only if it
 * converts back to the same sigma. interpolate_column runs bracket_column and then apply_brackets;
 * the brackets depend on the levels alone, so one set can serve several fields of a column.
 */
#include "nc2rec/levels.h"

#include <cmath>

#include "vcoord/vcoord.h"

namespace nephrun::nc2rec {

std::optional<integer> code_for(real thousandths) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(thousandths > 0.0) || !std::isfinite(thousandths)) return std::nullopt;
  // From 9.995 up, m at k = 0 would round to 1000 and need a fourth digit.
  if (thousandths >= 9.995) return std::llround(thousandths);
  // m x 10^-(k+2) with 100 <= m <= 999 where possible.
  for (integer k = 0; k < 98; ++k) {
    // For 0.5, k = 0 gives m = 50, too few digits; k = 1 gives 500, so the code is -1500.
    const real m = std::round(thousandths * std::pow(10.0, static_cast<real>(k + 2)));
    if (m >= 100.0 || k == 97) {
      if (m > 999.0) return std::nullopt;  // cannot happen below 9.995 with k = 0
      if (m < 1.0) return std::nullopt;
      return -(1000 * k + static_cast<integer>(m));
    }
  }
  return std::nullopt;
}

std::optional<integer> exact_code(real sigma) {
  const std::optional<integer> c = code_for(sigma * 1000.0);
  if (!c) return std::nullopt;
  // The rounding may have picked a neighbour of the exact code.
  for (integer d : {0, 1, -1}) {
    const integer code = *c + d;
    if ((*c >= 0) != (code >= 0)) continue;
    // A multiple of 1000 would stand for m = 0, or for m = 1000 carried into the next k.
    if (code < 0 && (-code) % 1000 == 0) continue;
    if (lvdcode_value(code) * 0.001 == sigma) return code;
  }
  return std::nullopt;
}

void bracket_column(const ColumnLevels& source, const ColumnLevels& targets, Bracket* brackets) {
  const real* source_lnp = source.lnp;
  const std::size_t n = source.count;
  // It is kept from one target to the next, so ascending targets walk the source levels once.
  std::size_t k = 0;  // source_lnp[k] <= target < source_lnp[k + 1] when bracketed
  for (std::size_t t = 0; t < targets.count; ++t) {
    const real lt = targets.lnp[t];
    if (lt <= source_lnp[0]) {
      brackets[t] = {0, 0, 0.0};
    } else if (lt >= source_lnp[n - 1]) {
      brackets[t] = {n - 1, n - 1, 0.0};
    } else {
      while (k > 0 && source_lnp[k] > lt) --k;
      while (k + 2 < n && source_lnp[k + 1] <= lt) ++k;
      const real l1 = source_lnp[k], l2 = source_lnp[k + 1];
      brackets[t] = {k, k + 1, (lt - l1) / (l2 - l1)};
    }
  }
}

void apply_brackets(const Bracket* brackets, std::size_t targets, const real* source_values, real* out) {
  for (std::size_t t = 0; t < targets; ++t) {
    const Bracket& b = brackets[t];
    const real v1 = source_values[b.upper];
    out[t] = b.upper == b.lower ? v1 : v1 + (source_values[b.lower] - v1) * b.weight;
  }
}

void interpolate_column(const ColumnLevels& source, const real* source_values, const ColumnLevels& targets,
                        Bracket* work, real* out) {
  bracket_column(source, targets, work);
  apply_brackets(work, targets.count, source_values, out);
}

}  // namespace nephrun::nc2rec
