// The program's usage text, version and progress line.
#pragma once

#include "common/numeric.h"

namespace nephrun {

inline constexpr const char* kVersion = "1.0.0";

// "--help" or "--version" as the only argument: prints the text on standard
// output and ends with status 0. Any other command line returns at once.
void answer_help_or_version(int argc, char** argv);

// An updating line on standard error while it is a terminal: steps done,
// steps per second, and the time left estimated from unit 3's position in
// its file. Nothing at all when standard error is not a terminal.
class Progress {
 public:
  Progress();
  void step_done(integer nsets);
  void finish();

 private:
  bool on_ = false;
  double start_ = 0.0;
  bool shown_ = false;
};

}  // namespace nephrun
