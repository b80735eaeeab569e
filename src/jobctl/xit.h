// Run termination: the one place every end of the run goes through.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace nephrun
