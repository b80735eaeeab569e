// The first member of structures whose many members share a type or two.
#pragma once

namespace nephrun {

// It takes no value, so a structure that starts with it is built only by
// naming its members in their order (Relhum4Work{.sphj = a, .dqr = b, ...}):
// a bare list of values, or two members named out of their order, does not
// compile.
struct ByName {
  ByName() = default;
};

}  // namespace nephrun
