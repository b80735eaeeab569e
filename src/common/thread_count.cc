/*
 * Takes a usable OMP_NUM_THREADS first, then the affinity mask, then the hardware count, which may
 * be 0 when unknown.
 */
#include "common/thread_count.h"

#include <sched.h>

#include <cstdlib>
#include <thread>

namespace nephrun {

int available_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n >= 1) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n >= 1 ? static_cast<int>(n) : 1;
}

int default_thread_count() {
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    // "8,4" gives 8, as reading stops at the comma; "abc", "0" and "2000" fall through.
    if (end != env && n >= 1 && n <= 1024) return static_cast<int>(n);
  }
  return available_cpus();
}

}  // namespace nephrun
