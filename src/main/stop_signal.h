// A run stopped from outside: SIGTERM, SIGINT or SIGXCPU (a batch system's
// time limit, an interrupt at the terminal, a CPU-time limit).
//
// The handler only notes the signal in an atomic flag. The step loop looks at
// the flag between steps, where every unit holds whole steps: it finishes no
// further step, writes out the outputs and the log as they stand after the
// last complete step, says on standard error which step that was, and ends by
// the signal itself (its default action), so that the shell sees 128 + N. The
// log gets no line of its own for it; nothing reaches standard error unless a
// signal came.
//
// For tests, NEPHRUN_TEST_RAISE_AFTER_STEP="K SIGNAL" (SIGNAL a number or
// TERM, INT, XCPU) makes the run raise that signal at itself once step K of
// this run is complete (K = 0: once the set-up is done, before the first
// step), so that a test stops a run at a step of its choosing through the
// same handler and the same stop. It is read when the handlers are
// installed.
#pragma once

#include <string>

#include "common/numeric.h"

namespace nephrun {

// Installs the handler for SIGTERM, SIGINT and SIGXCPU (system calls it
// interrupts resume), clears the flag and reads the test hook.
void install_stop_handlers();

// The signal that asked the run to stop, or 0.
int stop_signal();

// After `steps` complete steps of this run (0: before the first): raises the
// test hook's signal when it names this step.
void raise_test_signal_after(integer steps);

// Ends the run for `sig` after `steps` complete steps of this run, `named`
// the last of them as the log counts steps (nothing done yet when steps is
// 0): writes out every unit, says so on standard error and ends by the
// signal. On the committing thread, with no other thread using the units.
[[noreturn]] void stop_for_signal(int sig, integer steps, integer named);

// The standard-error line of that stop, without its newline.
std::string stop_text(int sig, integer steps, integer named);

}  // namespace nephrun
