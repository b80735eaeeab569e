// Where a step's time goes, for the benchmark: reading and unpacking, the row
// physics, packing and writing. Kept only when NEPHRUN_PROFILE names a file;
// after every step that file is rewritten with the totals so far. The log and
// the outputs are the same with or without it.
#pragma once

#include <string>

#include "common/numeric.h"

namespace nephrun {

class StepProfile {
 public:
  enum Phase { kRead, kRows, kWrite, kPhases };

  StepProfile();
  // Ends the running phase (if any) and starts `phase`.
  void start(Phase phase);
  // Ends the running phase and rewrites the profile file.
  void step_done(integer steps, int threads);

 private:
  bool on_ = false;
  std::string path_;
  int running_ = -1;
  double since_ = 0.0;
  double total_[kPhases] = {};
};

}  // namespace nephrun
