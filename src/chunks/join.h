// Joining the chunks' results into one run's result.
//
// Each output unit gets the first chunk's output, then every later chunk's
// output without its copy of the first step. The log gets what one run of the
// whole history prints after its first line: the first chunk's set-up and
// first-step lines, what later chunks print after their copy of the first
// step, then the end of the last chunk that ran, its records-transferred line
// counting the steps of the whole history. The first chunk that did not end
// normally decides the end: its complete steps are kept, later chunks are
// dropped, and the join ends the way that chunk's run ended.
#pragma once

#include <string>

#include "chunks/plan.h"

namespace nephrun::chunks {

// How a run ended: its exit status, or the signal that ended it.
struct RunEnd {
  bool by_signal = false;
  int value = 0;
  bool normal() const { return !by_signal && value == 0; }
};
std::string run_end_text(const RunEnd& end);  // "exit N" or "signal S"
RunEnd parse_run_end(const std::string& text);
// A wait status as a run end.
RunEnd run_end_of_status(int status);

// Joins the results of the plan's chunks into the bound output units and the
// log, with warnings on standard error (chunks on CPUs of different kinds, a
// chunk whose first step came out otherwise than chunk 1's). Returns the end
// the joined run must take. Throws std::runtime_error when a chunk the join
// needs left no complete result, or a result does not fit the plan.
RunEnd join_chunks(const Plan& plan);

// Ends this process the way a run ended (units flushed first).
[[noreturn]] void end_as(const RunEnd& end);

}  // namespace nephrun::chunks
