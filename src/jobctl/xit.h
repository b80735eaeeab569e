// Run termination: the one place every end of the run goes through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/numeric.h"

namespace nephrun {

// The 104-character end banner: "0", the fill (8 dashes for n >= 0, 8 stars
// for n < 0), "  END  ", the name cut or padded to 8 characters, the fill nine
// times, n right-aligned in 8 columns.
std::string xit_banner(std::string_view name, integer n);

// Prints the banner on the log and ends the run: exit status 0 for n >= 0 and
// n < -100, an abort for -100 <= n <= -1. Every unit is flushed first, so the
// log ends with the banner and nothing already written is lost. When the
// pending data of an output unit cannot be stored at a normal end, the run
// ends instead with a line naming that unit and file, and the error end of
// the record writer ("RECPUT", -2).
[[noreturn]] void xit(std::string_view name, integer n);

// Prints `line` on the log, flushes every unit and aborts the process.
[[noreturn]] void fatal_error(std::string_view line);
// Flushes every unit and aborts the process.
[[noreturn]] void abort_run();
// In-process drivers (the fuzz targets) may take over the last step of every
// end of the run. When a hook is set, each end (xit, an abort, the stop of
// `reverse`) calls it after the units were flushed, in place of exiting or
// aborting, with the status the process would have ended with: the exit status
// (0) or kRunEndAbort. The hook must not return: it throws or jumps back to
// the driver.
inline constexpr int kRunEndAbort = -1;
using RunEndHook = void (*)(int status);
void set_run_end_hook(RunEndHook hook);
// Ends the process with exit status 0 (or hands over to the hook). A log that
// could not be written makes it an abort instead, with one line on standard
// error: a run whose record is lost has not ended well.
[[noreturn]] void end_run_normally();

// Ends held back. Work that runs ahead of the order in which the run's
// events count (the next step's reads while a step is computed, a step's
// writes) holds what it would print and how it would end the run, and the
// thread that keeps the order releases them when their turn comes: the log
// and the end are then those of doing the work in order.
//
// While a HeldEnd is held on a thread (HoldEnds), every log line of that
// thread is kept in it instead of being written, and an end of the run the
// thread reaches (xit, fatal_error, abort_run, end_run_normally) is kept and
// unwinds the thread's work with a RunEndHeld exception.
struct HeldEnd {
  enum class Kind { None, Xit, Fatal, Abort, Normal };
  std::vector<std::string> lines;
  Kind kind = Kind::None;
  std::string name;  // xit's name, or fatal_error's line
  integer code = 0;  // xit's number

  bool ends() const { return kind != Kind::None; }
  void clear() { lines.clear(), kind = Kind::None, name.clear(), code = 0; }
  // Keeps `line` as an end through fatal_error (used for an end found
  // without calling it, such as a floating-point trap turned into a return).
  void fatal(std::string_view line) { kind = Kind::Fatal, name = line; }
};
struct RunEndHeld {};

class HoldEnds {
 public:
  explicit HoldEnds(HeldEnd& held);
  ~HoldEnds();
  HoldEnds(const HoldEnds&) = delete;
  HoldEnds& operator=(const HoldEnds&) = delete;

 private:
  HeldEnd* outer_;
};

// Runs work() with the calling thread's lines and end held in `held` (cleared
// first); true when work returned without reaching an end.
template <class Work>
bool hold_ends(HeldEnd& held, Work&& work) {
  held.clear();
  HoldEnds hold(held);
  try {
    work();
  } catch (const RunEndHeld&) {
    return false;
  }
  return !held.ends();
}

// The HeldEnd held on the calling thread, if any.
HeldEnd* held_end_of_this_thread();

// Prints the held lines on the log and then ends the run as it was held
// (returns when nothing ended). Not on a thread that holds its own ends.
void release(HeldEnd& held);

}  // namespace nephrun
