/*
 * Turns an asynchronous stop request into an orderly end, through one atomic number. The handler
 * stores the signal there, stop_signal lets the step loop poll it, and stop_for_signal flushes the
 * units, reports and ends the process. install_stop_handlers has to run first: it also loads the
 * test hook that raise_test_signal_after compares with the count of finished steps.
 */
#include "main/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/end_by_signal.h"
#include "jobctl/seqfile.h"
#include "jobctl/units.h"

namespace nephrun {

namespace {

// signal_name needs a case for each entry: signal_of compares strings with its result, which must
// not be null.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGXCPU};

std::atomic<int> stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free flag");

// The test hook: the signal to raise after step raise_after of this run (0:
// once the set-up is done); raise_signal 0: none.
integer raise_after = 0;
int raise_signal = 0;

extern "C" void note_stop_signal(int sig) {
  int none = 0;
  // Succeeds only while the flag is 0, so the first signal is kept: SIGINT followed by SIGTERM
  // still ends as SIGINT.
  stop_requested.compare_exchange_strong(none, sig);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGXCPU:
      return "SIGXCPU";
  }
  return nullptr;
}

// Accepts "TERM", "SIGTERM" or a whole decimal number below NSIG; 0 means no signal, as for "" or
// "15x".
int signal_of(const std::string& name) {
  for (int sig : kStopSignals)
    if (name == signal_name(sig) || "SIG" + name == signal_name(sig)) return sig;
  char* end = nullptr;
  const long n = std::strtol(name.c_str(), &end, 10);
  return !name.empty() && *end == '\0' && n > 0 && n < NSIG ? static_cast<int>(n) : 0;
}

void read_test_hook() {
  raise_after = 0;
  raise_signal = 0;
  const char* text = std::getenv("NEPHRUN_TEST_RAISE_AFTER_STEP");
  if (!text) return;
  char* end = nullptr;
  const long long k = std::strtoll(text, &end, 10);
  while (*end == ' ') ++end;
  const int sig = signal_of(end);
  if (end == text || k < 0 || sig == 0) return;
  raise_after = k;
  raise_signal = sig;
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  int err = 0;
  write_all(2, text.data(), text.size(), err);
}

}  // namespace

void install_stop_handlers() {
  // Cleared before the handlers go in, so a signal noted during the installation is not wiped out.
  stop_requested.store(0);
  read_test_hook();
  for (int sig : kStopSignals) {
    struct sigaction now;
    // A signal ignored when the run began (a job started in the background
    // by a shell ignores SIGINT) stays ignored.
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    struct sigaction act;
    std::memset(&act, 0, sizeof act);
    act.sa_handler = note_stop_signal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
}

int stop_signal() { return stop_requested.load(std::memory_order_relaxed); }

void raise_test_signal_after(integer steps) {
  if (raise_signal != 0 && steps == raise_after) ::raise(raise_signal);
}

// `steps` picks the wording and `named` supplies the number: steps 2 with named 12 gives "after
// step 12".
std::string stop_text(int sig, integer steps, integer named) {
  const char* name = signal_name(sig);
  std::string text = "nephrun: stopped by " + (name ? std::string(name) : "signal " + std::to_string(sig));
  if (steps <= 0) return text + " before the first step: the outputs hold no step";
  return text + " after step " + std::to_string(named) + ": the outputs and the log end with that step";
}

void stop_for_signal(int sig, integer steps, integer named) {
  integer failed = 0;
  if (!flush_all_units(&failed)) {
    // With failed still 0 no numbered unit was singled out, so the log is reported, as unit 6.
    const UnitFile f_held = failed != 0 ? unit_file(failed) : log_file();
    SeqFile& f = *f_held;
    say("0*** ERROR *** WRITE FAILED ON UNIT " + std::to_string(failed != 0 ? failed : 6) + " FILE " + f.path() +
        ": " + f.error_text());
  }
  say(stop_text(sig, steps, named));
  end_by_signal(sig);
}

}  // namespace nephrun
