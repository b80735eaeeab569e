// Given to the compiler alone, once per BY_NAME_CASE, by the tests
// WorkSets.BuiltOnlyByName (tests/physics/extra.cmake): the work sets of the
// physics are built only by naming their members in order. Case 0 must
// compile; every other case must not.
#include "physics/moist.h"

namespace {

nephrun::real a[4], b[4];

#if BY_NAME_CASE == 0
// Members named in their order; those not named are null.
const nephrun::Relhum4Work relhum4_work{.sphj = a, .dqr = b};
const nephrun::Clouds6Work clouds6_work{.clstfac = a, .dz = b};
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
#endif

}  // namespace
