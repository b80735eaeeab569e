// The walk of a fast routine over a row, and its hand-over to the reference.
//
// A fast routine takes the levels (or layers) of its pass from the top down
// and each level in chunks of `Width` points, with every trap held
// (held_traps.h). A chunk is evaluated, checked and committed whole, or left
// uncommitted; at the first chunk left so, the caller's environment is put
// back and the reference evaluates the rest of the pass from that chunk's
// first point, in its own order: whatever trap the reference raises comes
// from the operation that raises it there.
#pragma once

#include <cstddef>

#include "common/lanes.h"
#include "common/numeric.h"
#include "physics/held_traps.h"

namespace nephrun {

// Levels top ... bottom, each over points [first, last) in chunks of Width:
// chunk(level, from, n) commits points [from, from + n) of the level and
// returns true, or returns false with none of them committed. Then the traps
// are released and finish(level, from) completes the pass. Returns true when
// every chunk was committed, false when the reference finished the pass.
template <std::ptrdiff_t Width, class Chunk, class Finish>
inline bool chunks_or_reference(HeldTraps& held, integer top, integer bottom, std::ptrdiff_t first,
                               std::ptrdiff_t last, Chunk&& chunk, Finish&& finish) {
  static_assert(Width % kLanes == 0, "a chunk is whole vectors of lanes");
  for (integer level = top; level <= bottom; ++level) {
    for (std::ptrdiff_t from = first; from < last; from += Width) {
      const std::ptrdiff_t n = last - from < Width ? last - from : Width;
      if (!chunk(level, from, n)) {
        held.release();
        finish(level, from);
        return false;
      }
    }
  }
  return true;
}

}  // namespace nephrun
