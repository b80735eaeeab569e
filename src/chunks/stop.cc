/*
 * Keeps the first stop signal in one atomic that waiting loops poll, and turns their repeated
 * looks into a timed stop of a process group. The handler does no clean-up itself, so a signal has
 * an effect only when a wait looks at stop_signal(). The wait then calls press() on each look,
 * with a short sleep between looks.
 */
#include "chunks/stop.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/end_by_signal.h"

namespace nephrun::chunks {

namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler stores into an atomic");

extern "C" void on_stop_signal(int sig) {
  int none = 0;
  // The exchange succeeds only while the value is 0, so a SIGTERM after a SIGINT does not replace
  // it.
  caught.compare_exchange_strong(none, sig);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) {
    // A signal the caller ignores (nohup, a batch shell) stays ignored.
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

void default_stop_signals() {
  for (int sig : kStopSignals) {
    struct sigaction before {};
    // Only a signal that still has this handler is reset, so one left ignored stays ignored.
    if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == on_stop_signal) ::signal(sig, SIG_DFL);
  }
}

int stop_signal() { return caught.load(); }

const char* stop_signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void GroupStop::press(pid_t group) {
  const auto now = std::chrono::steady_clock::now();
  if (!begun_) {
    begun_ = true;
    first_ = last_ = now;
    ::kill(-group, SIGTERM);
    return;
  }
  // Looks at 0, 0.5 and 1 s send SIGTERM, nothing and SIGTERM; from 10 s on each look sends
  // SIGKILL.
  if (now - first_ >= std::chrono::seconds(10)) {
    ::kill(-group, SIGKILL);
  } else if (now - last_ >= std::chrono::seconds(1)) {
    last_ = now;
    ::kill(-group, SIGTERM);
  }
}

void pause_between_looks() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

void end_by_stop_signal() { end_by_signal(stop_signal()); }

}  // namespace nephrun::chunks
