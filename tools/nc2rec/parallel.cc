#include "nc2rec/parallel.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace nephrun::nc2rec {

void parallel_for(WorkerPool& pool, std::size_t n, unsigned ranges,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  const std::size_t count = min_of<std::size_t>(ranges, n);
  if (count <= 1) {
    if (n > 0) body(0, 0, n);
    return;
  }
  // A range's failure is kept here: a task may not throw on a worker.
  std::vector<std::exception_ptr> errors(count);
  pool.parallel_for(static_cast<integer>(count), [&](int, integer index) {
    const auto c = static_cast<std::size_t>(index);
    try {
      body(c, n * c / count, n * (c + 1) / count);
    } catch (...) {
      errors[c] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace nephrun::nc2rec
