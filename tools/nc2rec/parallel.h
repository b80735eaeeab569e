// Contiguous ranges of work on a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace nephrun::nc2rec {

// Runs body(range, begin, end) over [0, n) in contiguous ranges (numbered
// from 0) on up to `threads` threads. An exception of a range is rethrown
// once all have ended, that of the first range in order: each range stops at
// its first failure, so the failure reported is the first in order whatever
// the number of threads. Ranges whose thread cannot be started (a limit on
// memory or threads) run on the calling thread, after the others have
// started.
void parallel_for(std::size_t n, unsigned threads,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body);

}  // namespace nephrun::nc2rec
