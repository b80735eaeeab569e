// Given to the compiler alone, once per BY_NAME_CASE, by the tests
// Sigloc.BuiltOnlyByName (tests/vcoord/extra.cmake): sigloc's levels and the
// four coefficient arrays it fills are built only by naming their members in
// order. Case 0 must compile; every other case must not.
#include "vcoord/vcoord.h"

namespace {

nephrun::real a[4], b[4], c[4], d[4];

#if BY_NAME_CASE == 0
// Members named in their order, and the call that takes them.
const nephrun::LevelPlacement levels{.sh = a, .shb = b, .nk = 4, .lay = 1, .icoord = 0, .ptoit = 0.0};
const nephrun::HybridCoefficients out{.ach = a, .bch = b, .ah = c, .bh = d};
[[maybe_unused]] void call() { nephrun::sigloc(levels, out); }
#elif BY_NAME_CASE == 1
// The levels as a bare list.
const nephrun::LevelPlacement levels{a, b, 4, 1, 0, 0.0};
#elif BY_NAME_CASE == 2
// The count and the rule named out of their order.
const nephrun::LevelPlacement levels{.sh = a, .shb = b, .lay = 1, .nk = 4};
#elif BY_NAME_CASE == 3
// The four outputs as a bare list.
const nephrun::HybridCoefficients out{a, b, c, d};
#elif BY_NAME_CASE == 4
// The interfaces' coefficients named before the levels'.
const nephrun::HybridCoefficients out{.ah = c, .bh = d, .ach = a, .bch = b};
#endif

}  // namespace
