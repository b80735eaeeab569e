// Given to the compiler alone, once per BY_NAME_CASE, by the tests
// WorkSets.BuiltOnlyByName (tests/physics/extra.cmake): the work sets of the
// physics and the rows they take are built only by naming their members in
// order. Case 0 must compile; every other case must not.
#include "physics/moist.h"

namespace {

nephrun::real a[4], b[4];

#if BY_NAME_CASE == 0
// Members named in their order; those not named are null.
const nephrun::Relhum4Work relhum4_work{.sphj = a, .dqr = b};
const nephrun::Clouds6Work clouds6_work{.clstfac = a, .dz = b};
const nephrun::RowExtent points{.ilg = 193, .il1 = 1, .il2 = 192};
const nephrun::Relhum4Row row{.rh = a, .t = b};
#elif BY_NAME_CASE == 1
// A bare list of pointers.
const nephrun::Relhum4Work relhum4_work{a, b};
#elif BY_NAME_CASE == 2
// Two members named out of their order.
const nephrun::Relhum4Work relhum4_work{.dqr = b, .sphj = a};
#elif BY_NAME_CASE == 3
const nephrun::Clouds6Work clouds6_work{a, b};
#elif BY_NAME_CASE == 4
const nephrun::Clouds6Work clouds6_work{.dz = b, .clstfac = a};
#elif BY_NAME_CASE == 5
// The row's points as a bare list of numbers.
const nephrun::RowExtent points{193, 1, 192};
#elif BY_NAME_CASE == 6
const nephrun::Relhum4Row row{.t = a, .rh = b};
#endif

}  // namespace
