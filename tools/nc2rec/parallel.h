// Contiguous ranges of work on a pool of threads started once per run
// (pool/pool.h).
#pragma once

#include <cstddef>
#include <functional>

#include "pool/pool.h"

namespace nephrun::nc2rec {

// Runs body(range, begin, end) over [0, n) in up to `ranges` contiguous
// ranges (numbered from 0) on the threads of `pool`; the ranges are the same
// whatever number of threads the pool has. An exception of a range is
// rethrown once all have ended, that of the first range in order: each range
// stops at its first failure, so the failure reported is the first in order
// whatever the number of threads.
void parallel_for(WorkerPool& pool, std::size_t n, unsigned ranges,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body);

}  // namespace nephrun::nc2rec
