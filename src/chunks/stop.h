// The driver's answer to SIGINT, SIGTERM and SIGHUP (a user's Ctrl-C, a batch
// system's time limit, a terminal that went away). The handlers only record
// the signal; the driver's waits for what it started look at it several
// times a second. Every process the driver starts for its chunks (a chunk's
// task, GNU parallel, sbatch) leads a process group of its own, so that a
// stop reaches it and whatever it started in turn: the driver sends that
// group SIGTERM, again every second while it lives, and SIGKILL after ten
// seconds, waits for it, says on standard error what it stopped and ends by
// the signal it caught. A chunk's output and log are the chunk's own, in its
// folder: the user's outputs and log are written only by the join, so an
// interrupted driver leaves them as they were.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace nephrun::chunks {

// Installs the handlers.
void catch_stop_signals();
// Gives the signals their default actions back (a signal that came before
// stays recorded).
void default_stop_signals();
// The stop signal caught first, 0 while none came.
int stop_signal();
// "SIGINT", "SIGTERM", "SIGHUP" (else "signal N").
const char* stop_signal_name(int sig);

// What a wait does, while stopping, to a group it waits for: SIGTERM at
// once and every second after, SIGKILL after ten seconds.
class GroupStop {
 public:
  // Called on each look while stopping.
  void press(pid_t group);

 private:
  std::chrono::steady_clock::time_point first_{}, last_{};
  bool begun_ = false;
};

// The pause between two looks of a wait (50 ms).
void pause_between_looks();

// Ends this process by the stop signal (its default action, raised again).
[[noreturn]] void end_by_stop_signal();

}  // namespace nephrun::chunks
