// The steps of a conversion written to the record files. One time of the
// input at a time is read, turned into the program's grid (rows south to
// north, longitudes from 0 degrees eastwards, the first longitude repeated
// at the end of every row) and levels, and written with the record library:
// the next step is read while this one is converted and the one before is
// packed and written, two steps' values in memory, which does not grow with
// the number of times. The reads and the writes run on two lanes
// (pool/pool.h) started once for the run, not a thread per step.
#pragma once

#include "common/file_set.h"
#include "nc2rec/plan.h"

namespace nephrun::nc2rec {

// Every step of `plan` into the record files of `folder`'s temporary
// folder; a failed write ends the run on the calling thread, as the
// field's write would have. With standard error on a terminal, the steps
// done are shown.
void write_steps(const Plan& plan, const FileSet& folder);

}  // namespace nephrun::nc2rec
