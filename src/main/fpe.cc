#include "main/fpe.h"

#include <fenv.h>
#include <signal.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <setjmp.h>

#include <cstdlib>
#include <string>

#include "common/scope_exit.h"
#include "jobctl/units.h"

namespace nephrun {

const char* fp_trap_kind(int code) {
  switch (code) {
    case FPE_FLTDIV:
    case FPE_INTDIV:
      return "DIVISION BY ZERO";
    case FPE_FLTOVF:
      return "OVERFLOW";
    case FPE_FLTINV:
      return "INVALID OPERATION";
    default:
      return "UNKNOWN KIND";
  }
}

namespace {

thread_local integer context_step = 0;
thread_local integer context_row = 0;
// Where a trap returns to inside run_trapping, and the kind it leaves there.
thread_local sigjmp_buf* trap_return = nullptr;
thread_local int trap_code = 0;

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

// The error line into buf (async-signal-safe); its length.
std::size_t format_trap_line(char* line, std::size_t cap, int code, integer step, integer row) {
  std::size_t n = 0;
  append_text(line, n, cap, "0*** ERROR *** FLOATING-POINT EXCEPTION: ");
  append_text(line, n, cap, fp_trap_kind(code));
  if (step > 0) {
    append_text(line, n, cap, " IN STEP ");
    append_number(line, n, cap, step);
    if (row > 0) {
      append_text(line, n, cap, ", ROW ");
      append_number(line, n, cap, row);
    }
  }
  return n;
}

void on_fpe(int, siginfo_t* info, void*) {
  if (trap_return) {
    trap_code = info->si_code != 0 ? info->si_code : -1;
    siglongjmp(*trap_return, 1);
  }
  char line[256];
  const std::size_t n = format_trap_line(line, sizeof line, info->si_code, context_step, context_row);
  // Pending output first, so that the error line ends the log.
  emergency_flush_all_units();
  const UnitFile log_held = log_file();
  SeqFile& log = *log_held;
  log.write(line, n);
  log.write("\n", 1);
  emergency_flush_all_units();
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

void set_thread_fp_modes() {
  feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID);
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
}

}  // namespace

void enable_fp_traps() {
  // Once per process, whichever thread comes first (the threads of a pool
  // start at once).
  [[maybe_unused]] static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_fpe;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGFPE, &sa, nullptr);
    return true;
  }();
  set_thread_fp_modes();
}

void set_fp_context_step(integer step) { context_step = step; }
void set_fp_context_row(integer row) { context_row = row; }

FpContext::FpContext(integer step, integer row) : outer_step_(context_step), outer_row_(context_row) {
  context_step = step;
  context_row = row;
}

FpContext::~FpContext() {
  context_step = outer_step_;
  context_row = outer_row_;
}

FpTrap run_trapping(void (*work)(void*), void* arg) {
  sigjmp_buf here;
  // The environment on entry belongs to this frame: a jump skips whatever
  // would have put it back (a HeldTraps' destructor) in the frames between.
  fenv_t entry;
  fegetenv(&entry);
  sigjmp_buf* const outer = trap_return;
  // Whichever way the work leaves (a return, a jump back here, an exception
  // such as a held end), the thread's return point is the outer one again.
  const ScopeExit restore_return_point([outer] { trap_return = outer; });
  // The signal mask is saved with the return point: the handler runs with
  // SIGFPE blocked, and a jump out of it must not leave it so.
  if (sigsetjmp(here, 1) == 0) {
    trap_return = &here;
    work(arg);
    return FpTrap{};
  }
  // The handler ran with the default floating-point modes, and the jump
  // skipped whatever would have put the environment back: the one of entry
  // comes back, with no exception flag left standing.
  fesetenv(&entry);
  feclearexcept(FE_ALL_EXCEPT);
  return FpTrap{trap_code, context_step, context_row};
}

bool inside_trap_return_point() { return trap_return != nullptr; }

std::string fp_trap_line(const FpTrap& trap) {
  char line[256];
  const std::size_t n = format_trap_line(line, sizeof line, trap.code, trap.step, trap.row);
  return std::string(line, n);
}

}  // namespace nephrun
