// Given to the compiler alone, once per BY_NAME_CASE, by the tests
// RecioArguments.BuiltOnlyByName (tests/recio/extra.cmake): the search and
// buffers of getfld2 and the quantisation of the packer are built only by
// naming their members in order. Case 0 must compile; every other case must
// not.
#include "recio/recio.h"

namespace {

nephrun::real g[4], lo, hi;
nephrun::integer ibuf[12];

#if BY_NAME_CASE == 0
// Members named in their order, and the calls that take them.
const nephrun::FieldSearch search{.nf = 1, .kind = -1, .nstep = -1, .name = 0, .level = -1};
const nephrun::FieldBuffers into{.g = g, .ibuf = ibuf, .maxpk = 4};
const nephrun::Quantisation q{.x = g, .ixpak = ibuf, .nwds = 4, .nbits = 16, .xmin = lo, .xmax = hi, .kind = 1};
[[maybe_unused]] void call() {
  bool ok = false;
  nephrun::getfld2(search, into, ok);
  nephrun::quantise(q);
}
#elif BY_NAME_CASE == 1
// The unit and the keys as a bare list of numbers.
const nephrun::FieldSearch search{1, -1, -1, 0, -1};
#elif BY_NAME_CASE == 2
// The level named before the name.
const nephrun::FieldSearch search{.nf = 1, .kind = -1, .nstep = -1, .level = -1, .name = 0};
#elif BY_NAME_CASE == 3
const nephrun::FieldBuffers into{g, ibuf, 4};
#elif BY_NAME_CASE == 4
const nephrun::Quantisation q{g, ibuf, 4, 16, lo, hi, 1};
#elif BY_NAME_CASE == 5
// The count and the bits named out of their order.
const nephrun::Quantisation q{.x = g, .ixpak = ibuf, .nbits = 16, .nwds = 4, .xmin = lo, .xmax = hi, .kind = 1};
#endif

}  // namespace
