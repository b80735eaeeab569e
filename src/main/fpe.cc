#include "main/fpe.h"

#include <fenv.h>
#include <signal.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "jobctl/units.h"

namespace nephrun {

namespace {

std::atomic<integer> context_step{0};
thread_local integer context_row = 0;

void append_number(char* buf, std::size_t& n, std::size_t cap, integer v) {
  char digits[24];
  int k = 0;
  unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    digits[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  if (v < 0 && n < cap) buf[n++] = '-';
  while (k > 0 && n < cap) buf[n++] = digits[--k];
}

void append_text(char* buf, std::size_t& n, std::size_t cap, const char* s) {
  while (*s && n < cap) buf[n++] = *s++;
}

void on_fpe(int, siginfo_t* info, void*) {
  const char* what = "UNKNOWN KIND";
  switch (info->si_code) {
    case FPE_FLTDIV:
    case FPE_INTDIV:
      what = "DIVISION BY ZERO";
      break;
    case FPE_FLTOVF:
      what = "OVERFLOW";
      break;
    case FPE_FLTINV:
      what = "INVALID OPERATION";
      break;
    default:
      break;
  }
  char line[256];
  std::size_t n = 0;
  append_text(line, n, sizeof line, "0*** ERROR *** FLOATING-POINT EXCEPTION: ");
  append_text(line, n, sizeof line, what);
  integer step = context_step.load();
  if (step > 0) {
    append_text(line, n, sizeof line, " IN STEP ");
    append_number(line, n, sizeof line, step);
    if (context_row > 0) {
      append_text(line, n, sizeof line, ", ROW ");
      append_number(line, n, sizeof line, context_row);
    }
  }
  // Pending output first, so that the error line ends the log.
  emergency_flush_all_units();
  SeqFile& log = log_file();
  log.write(line, n);
  log.write("\n", 1);
  emergency_flush_all_units();
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void enable_fp_traps() {
  static bool installed = false;
  if (!installed) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fpe;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGFPE, &sa, nullptr);
    installed = true;
  }
  feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID);
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
}

void set_fp_context_step(integer step) { context_step.store(step); }
void set_fp_context_row(integer row) { context_row = row; }

}  // namespace nephrun
