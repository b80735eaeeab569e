// Where a step's time goes, for the benchmark: reading and unpacking, the row
// physics, packing and writing, and the whole step. Kept only when
// NEPHRUN_PROFILE names a file; after every step that file is rewritten with
// the totals so far. The log and the outputs are the same with or without it.
//
// With the step pipeline the parts of different steps run at once, so the
// parts add up to more than the wall time; the difference is what the
// pipeline hides. The steady-state step leaves out the filling (step 1) and
// the draining (the last step) of the pipeline: the time from the end of
// step 1 to the end of the step before the last, over the steps between.
#pragma once

#include <string>

#include "common/numeric.h"
#include "common/thread_safety.h"

namespace nephrun {

class StepProfile {
 public:
  enum Phase { kRead, kRows, kPack, kWrite, kPhases };

  StepProfile();
  bool on() const { return on_; }
  // Seconds on a steady clock.
  static double now();
  // Adds the time since `since` to a part; from any thread (the read lane,
  // the write lane and the committing thread add to the totals at once).
  void add(Phase phase, double since) EXCLUDES(mutex_);
  // Rewrites the profile file with the totals of `steps` completed steps.
  // The committing thread's.
  void step_done(integer steps, int threads, bool pipelined) EXCLUDES(mutex_);

 private:
  bool on_ = false;
  std::string path_;
  double start_ = 0.0;
  // When step 1, the step before the last one completed and the last one
  // completed, since the start.
  double first_done_ = 0.0, previous_done_ = 0.0, last_done_ = 0.0;
  Mutex mutex_;
  double total_[kPhases] GUARDED_BY(mutex_) = {};
};

}  // namespace nephrun
