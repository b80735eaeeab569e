// A fault for tests: an allocation that fails on the committing thread at a
// named point of a step, while the pipeline's lanes run beside it.
//
// NEPHRUN_TEST_FAIL_ALLOCATION="POINT STEP" makes the committing thread's
// allocation at POINT of step STEP (as the log names it) fail with
// std::bad_alloc, once. The points, in the order a step passes them:
//   lanes-started  the next step's reads and the last step's writes started
//   rows           the compute, before the rows
//   packing        the compute, after the rows, before the outputs are packed
//   computed       the compute done, before the lanes are waited for
//   release        the release of the step's reads
// Without the variable nothing fails.
#pragma once

#include "common/numeric.h"

namespace nephrun {

void fail_allocation_if_asked(const char* point, integer step);

}  // namespace nephrun
