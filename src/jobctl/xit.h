// The end of the run: the one place every end of the run goes through.
//
// Each end flushes every unit first, so the log ends with the end's last line
// and nothing already written is lost. On a thread that holds its ends
// (held_end.h) an end is kept instead, as what it is, and carried out later by
// the committing thread; on a thread of the program's own that holds nothing
// it is a programming error (thread_role.h). In-process drivers may take over
// the last step of an end (run_end_hook.h).
#pragma once

#include <string_view>

#include "common/numeric.h"
#include "jobctl/banner.h"    // the banner xit prints
#include "jobctl/held_end.h"  // the ends as values

namespace nephrun {

// Prints the banner on the log and ends the run: exit status 0 for n >= 0 and
// n < -100, an abort for -100 <= n <= -1. When the pending data of an output
// unit cannot be stored at a normal end, the run ends instead with a line
// naming that unit and file, and the error end of the record writer
// ("RECPUT", -2).
[[noreturn]] void xit(std::string_view name, integer n);

// Prints `line` on the log, flushes every unit and aborts the process.
[[noreturn]] void fatal_error(std::string_view line);
// Flushes every unit and aborts the process.
[[noreturn]] void abort_run();
// Ends the process with exit status 0. A log that could not be written makes
// it an abort instead, with one line on standard error: a run whose record is
// lost has not ended well.
[[noreturn]] void end_run_normally();

// Ends the run as `end` says, through the end above that it names (returns
// for NoEnd). For routines that give their errors as values and leave the
// end to their caller.
void carry_out(const HeldEnd& end);

// Prints the held lines on the log and then ends the run as it was held
// (returns when nothing ended). The committing thread's, with no holding set
// up.
void release(HeldOutcome& held);

}  // namespace nephrun
