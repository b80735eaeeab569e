// The program's usage text, version and progress line.
#pragma once

#include <string>

#include "common/numeric.h"

namespace nephrun {

inline constexpr const char* kVersion = "1.0.0";

// "--help" (or "-h") or "--version" as the only argument: prints the text on
// standard output and ends with status 0, having opened no file. Any other
// command line returns at once.
void answer_help_or_version(int argc, char** argv);

// The usage's first line and where to find the rest, for a command line that
// names no file (two lines, each with its newline).
std::string usage_hint();

// An updating line on standard error while it is a terminal: steps done (of
// NEPHRUN_TOTAL_STEPS when that names a whole number, the steps a caller
// knows the history to hold), steps per second, and the time left estimated
// from unit 3's position in its file. Nothing at all when standard error is
// not a terminal. With NEPHRUN_PROGRESS_FILE set, the line is not shown and
// that file holds the steps done instead (a decimal number, rewritten after
// every step), for a program that runs this one and shows a line of its own.
class Progress {
 public:
  Progress();
  void step_done(integer nsets);
  void finish();

 private:
  bool on_ = false;
  double start_ = 0.0;
  bool shown_ = false;
  integer total_ = 0;
  const char* file_ = nullptr;
};

// The text of the progress line: "nephrun: 1 step done, 0.50 steps/s" or,
// with total > 0, "nephrun: 1 of 240 steps done, ..."; `left` is appended.
std::string progress_text(integer nsets, integer total, double rate, const std::string& left);

}  // namespace nephrun
