#include "nc2rec/parallel.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace nephrun::nc2rec {

void parallel_for(std::size_t n, unsigned threads,
                  const std::function<void(std::size_t, std::size_t, std::size_t)>& body) {
  const std::size_t ranges = std::min<std::size_t>(threads, n);
  if (ranges <= 1) {
    if (n > 0) body(0, 0, n);
    return;
  }
  std::vector<std::exception_ptr> errors(ranges);
  auto run_range = [&](std::size_t c) {
    try {
      body(c, n * c / ranges, n * (c + 1) / ranges);
    } catch (...) {
      errors[c] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(ranges);
  std::size_t started = 0;
  try {
    for (; started < ranges; ++started) pool.emplace_back(run_range, started);
  } catch (const std::system_error&) {
  }
  for (std::size_t c = started; c < ranges; ++c) run_range(c);
  for (std::thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace nephrun::nc2rec
