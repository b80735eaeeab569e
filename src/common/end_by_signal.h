// The end a signal would have had: for a program that caught a stop signal,
// did its own clean-up and now ends as the signal would have ended it, so
// that its parent (a shell, a batch system) sees the signal.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace nephrun {

// Restores the default action of `sig`, unblocks it in the calling thread
// and raises it; a signal whose default action does not end the process
// ends it with the shell's status for it (128 + sig).
[[noreturn]] inline void end_by_signal(int sig) {
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = SIG_DFL;
  sigemptyset(&act.sa_mask);
  ::sigaction(sig, &act, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace nephrun
