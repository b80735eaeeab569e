/*
 * Throws std::bad_alloc at the point and step named in the environment, which is parsed at the
 * first call and kept.
 */
#include "main/test_faults.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace nephrun {

namespace {

struct AskedFault {
  std::string point;
  integer step = 0;
};

AskedFault asked() {
  AskedFault f;
  const char* text = std::getenv("NEPHRUN_TEST_FAIL_ALLOCATION");
  if (!text) return f;
  const char* space = std::strchr(text, ' ');
  if (!space) return f;
  char* end = nullptr;
  const long long step = std::strtoll(space + 1, &end, 10);
  // A value such as "packing 3x" is refused whole, leaving step 0.
  if (end == space + 1 || *end != '\0' || step < 1) return f;
  f.point.assign(text, space);
  f.step = step;
  return f;
}

}  // namespace

void fail_allocation_if_asked(const char* point, integer step) {
  static AskedFault fault = asked();
  if (fault.step == step && fault.point == point) {
    // Spent before the throw: a repeated call with this point and step passes.
    fault.step = 0;
    throw std::bad_alloc();
  }
}

}  // namespace nephrun
