#include "nc2rec/levels.h"

#include <cmath>

#include "vcoord/vcoord.h"

namespace nephrun::nc2rec {

std::optional<integer> code_for(real thousandths) {
  if (!(thousandths > 0.0) || !std::isfinite(thousandths)) return std::nullopt;
  if (thousandths >= 9.995) return std::llround(thousandths);
  // m x 10^-(k+2) with 100 <= m <= 999 where possible.
  for (integer k = 0; k < 98; ++k) {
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
    if (code < 0 && (-code) % 1000 == 0) continue;
    if (lvdcode_value(code) * 0.001 == sigma) return code;
  }
  return std::nullopt;
}

void interpolate_column(const real* source_lnp, const real* source_values, std::size_t n, const real* target_lnp,
                        std::size_t targets, real* out, std::size_t stride) {
  std::size_t k = 0;  // source_lnp[k] <= target < source_lnp[k + 1] when bracketed
  for (std::size_t t = 0; t < targets; ++t) {
    const real lt = target_lnp[t];
    real v;
    if (lt <= source_lnp[0]) {
      v = source_values[0];
    } else if (lt >= source_lnp[n - 1]) {
      v = source_values[n - 1];
    } else {
      while (k > 0 && source_lnp[k] > lt) --k;
      while (k + 2 < n && source_lnp[k + 1] <= lt) ++k;
      const real l1 = source_lnp[k], l2 = source_lnp[k + 1];
      const real v1 = source_values[k], v2 = source_values[k + 1];
      const real w = (lt - l1) / (l2 - l1);
      v = v1 + (v2 - v1) * w;
    }
    out[t * stride] = v;
  }
}

}  // namespace nephrun::nc2rec
