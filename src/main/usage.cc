/*
 * Produces the texts shown to the user and keeps the count of finished steps visible.
 * answer_help_or_version either ends the process or returns, and usage_hint cuts its text from the
 * same literal as the help. Progress decides once, at construction, between a file, a terminal
 * line and silence; each step_done then rewrites the chosen one, and finish closes the line. The
 * rate and the time left count from construction, so work done between that and the first step
 * lowers the rate.
 */
#include "main/usage.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/counted.h"
#include "history/units.h"
#include "jobctl/units.h"

namespace nephrun {

namespace {

// usage_hint prints this text up to its first newline, so the first line must stand alone as the
// full argument order.
const char* const kUsage =
    "usage: nephrun T Q LNSP PBLT TCV GC CLDS ICLD TLWC IEMI ITAC ZTAC LWCD RADE RHC BCLD BTAC BEMI [CARDS [LOG]]\n"
    "       nephrun -h | --help | --version\n"
    "\n"
    "Re-diagnoses relative humidity and clouds from a model history of packed record\n"
    "files and writes twelve cloud diagnostic files and a printed log.\n"
    "\n"
    "Argument i names the file of unit i of the list 1 2 3 7 8 9 11 ... 22 5 6:\n"
    "  units 1 2 3      temperature \"TEMP\", specific humidity \"SHUM\", log surface pressure \"LNSP\"\n"
    "  units 7 8 9      boundary-layer top \"PBLT\", convection top \" TCV\", ground cover \"  GC\"\n"
    "  units 11 ... 19  CLDS ICLD TLWC IEMI ITAC ZTAC LWCD RADE \" RHC\"\n"
    "  units 20 21 22   ICLD ITAC IEMI of the layer blocks (levels 901 ...)\n"
    "  unit 5           the control cards; unit 6 the printed log (appended to)\n"
    "\"_\" leaves a unit unbound; input=NAME and output=NAME name the cards and the log\n"
    "from any position. Without a card file, the cards are this program's section of\n"
    "./Input_Cards (up to a card beginning *EOR or +W 00), copied to ./Ftn_Unit_5; the\n"
    "rest stays in Input_Cards. Without a log file the log goes to standard output.\n"
    "\n"
    "Control cards (fixed columns): first card 11-15 lay (0 ... 4), 17-20 coordinate\n"
    "(\" SIG\", \"ET10\", \" ETA\", \"ET15\", \"ET16\"), 21-30 lid pressure (Pa), 31-40 time\n"
    "step, 41-45 number of layer blocks (at most 5; 0 chooses them from the levels);\n"
    "when blocks > 0, a second card with their top levels and a third with the\n"
    "levels below their bases, in columns 11-15, 16-20, ...\n"
    "\n"
    "Every run ends with a banner \"END name code\": dashes and exit status 0 for a\n"
    "normal end (NEPHRUN 0: the LNSP file is exhausted), stars and an abort for an\n"
    "error (NEPHRUN -1 ... -22 and -90 ... -92, JCLPNT, SIGLOC, COORDAB, LBLCHK,\n"
    "RECGET, RECPK2, RECPUT). A few errors abort with one \"0*** ERROR ***\" line:\n"
    "a bad card field, a file that cannot be opened, a floating-point exception.\n"
    "\n"
    "Rows run on OMP_NUM_THREADS threads (default: the CPUs the process may run on),\n"
    "with the next step's reads and the last step's writes alongside (NEPHRUN_PIPELINE=off:\n"
    "one step after another); results do not depend on either.\n"
    "\n"
    "On a terminal, a line on standard error shows the steps done (of NEPHRUN_TOTAL_STEPS,\n"
    "when set to the steps of the history); with NEPHRUN_PROGRESS_FILE=FILE, FILE holds\n"
    "the steps done instead.\n"
    "\n"
    "Worked example, from a sample history to NetCDF and a map:\n"
    "  nephrun-sample run && cd run\n"
    "  nephrun temp.rec shum.rec lnsp.rec pblt.rec tcv.rec gc.rec clds.rec icld.rec \\\n"
    "          tlwc.rec iemi.rec itac.rec ztac.rec lwcd.rec rade.rec rhc.rec \\\n"
    "          bcld.rec btac.rec bemi.rec _ nephrun.log\n"
    "  rec2nc clds.rec icld.rec -o clouds.nc\n"
    "  recplot clds.rec --name CLDS --step 0 -o clds.png\n";

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void answer_help_or_version(int argc, char** argv) {
  if (argc != 2) return;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, stdout);
  } else if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("nephrun %s\n", kVersion);
  } else {
    return;
  }
  std::fflush(stdout);
  std::exit(0);
}

std::string usage_hint() {
  const char* end = std::strchr(kUsage, '\n');
  // end + 1 takes the newline into the copy, so the hint begins on a line of its own.
  return std::string(kUsage, end + 1) + "(nephrun --help explains the arguments)\n";
}

// `left` is joined without a separator, so it must bring its own leading ", " or be empty; a rate
// of 2.5 reads ", 2.50 steps/s".
std::string progress_text(integer nsets, integer total, double rate, const std::string& left) {
  char rate_text[64];
  std::snprintf(rate_text, sizeof rate_text, ", %.2f steps/s", rate);
  return "nephrun: " + counted(nsets, total, "step") + " done" + rate_text + left;
}

Progress::Progress() : on_(isatty(2) == 1), start_(now_seconds()) {
  if (const char* total = std::getenv("NEPHRUN_TOTAL_STEPS")) {
    char* end = nullptr;
    const long long n = std::strtoll(total, &end, 10);
    // The whole value must be a number above 0: "240" counts, while "240x", "0" or an empty value
    // leave total_ at 0, its mark for an unknown total.
    if (*total != '\0' && *end == '\0' && n > 0) total_ = n;
  }
  // Only the pointer is kept, so the environment entry must stay unchanged while steps are
  // reported.
  file_ = std::getenv("NEPHRUN_PROGRESS_FILE");
  if (file_ && *file_ == '\0') file_ = nullptr;
  if (file_) on_ = false;
}

void Progress::step_done(integer nsets) {
  if (file_) {
    // The count only grows, so writing over the old one from the start
    // leaves no stale digit behind.
    const std::string count = std::to_string(static_cast<long long>(nsets)) + "\n";
    const int fd = ::open(file_, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Reporting is secondary to the run: a failed open or write is passed over and the steps go
    // on.
    if (fd >= 0) {
      (void)!::pwrite(fd, count.data(), count.size(), 0);
      ::close(fd);
    }
  }
  if (!on_) return;
  const double elapsed = now_seconds() - start_;
  const double rate = elapsed > 0.0 ? static_cast<double>(nsets) / elapsed : 0.0;
  char left[64] = "";
  if (unit_connected(unit::kSurfacePressure)) {
    const UnitFile f_held = unit_file(unit::kSurfacePressure);
    const SeqFile& f = *f_held;
    const double done = static_cast<double>(f.position()), total = static_cast<double>(f.size());
    // The estimate takes the rest of the file to be read at the pace so far: a position of 25 in a
    // size of 100 after 30 s gives 30 * 75 / 25 = 90 s. With nothing read yet, or a position
    // beyond the size, `left` stays empty.
    if (done > 0.0 && total >= done && elapsed > 0.0)
      std::snprintf(left, sizeof left, ", about %.0f s left", elapsed * (total - done) / done);
  }
  // The carriage return writes over the last line and \033[K erases what a longer one left behind,
  // so no newline is needed until finish.
  std::fprintf(stderr, "\r%s\033[K", progress_text(nsets, total_, rate, left).c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Progress::finish() {
  // Without a line shown there is nothing to close, and standard error stays untouched.
  if (on_ && shown_) {
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
}

}  // namespace nephrun
