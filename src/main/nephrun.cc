// The diagnostic run: set-up from the control cards and the input files, then
// the loop over the saved steps, each turned into the twelve diagnostic files.
#include "main/nephrun.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "history/units.h"
#include "jobctl/jclpnt.h"
#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "main/fpe.h"
#include "main/large_pages.h"
#include "main/row_driver.h"
#include "main/run_state.h"
#include "main/setup.h"
#include "main/step_loop.h"
#include "main/stop_signal.h"
#include "main/usage.h"

namespace nephrun {

namespace {

constexpr const char* kNoMemoryLine = "0*** ERROR *** NOT ENOUGH MEMORY: THE RUN CANNOT GO ON";

void tell(const std::string& text) { std::fputs(("nephrun: " + text + "\n").c_str(), stderr); }

// What the binding of the units did that the log does not show, on standard
// error: a command line that names no file, an input created empty because
// its name named no file, a log file that could not be opened, no cards left
// in "Input_Cards".
void tell_binding_notes(int argc, const BindingNotes& notes) {
  if (argc <= 1) {
    tell("no files named on the command line");
    std::fputs(usage_hint().c_str(), stderr);
  }
  for (const BindingNotes::Created& c : notes.created) {
    const bool input = c.unit == unit::kCards ||
                       std::find(std::begin(unit::kInputs), std::end(unit::kInputs), c.unit) != std::end(unit::kInputs);
    if (input) tell("unit " + std::to_string(c.unit) + ": no file " + c.path + " existed; it was created empty");
  }
  if (!notes.log_not_opened.empty())
    tell("cannot open the log file " + notes.log_not_opened + ": " + std::strerror(notes.log_error) +
         "; the log goes to " + log_file()->path());
  if (argc > 1 && notes.cards_split && notes.cards_taken == 0)
    tell("Input_Cards holds no cards for this run (an earlier run in this folder may have taken them); "
         "name a card file at position 19 to run again");
}

}  // namespace

void nephrun_main(int argc, char** argv) {
  // This thread prints the log and ends the run (jobctl/thread_role.h).
  set_this_thread_role(ThreadRole::Committing);
  answer_help_or_version(argc, argv);
  // A file-size limit makes a write fail, reported as any failed write,
  // instead of killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  install_stop_handlers();
  enable_fp_traps();
  integer nf = 20;
  BindingNotes notes;
  jclpnt(nf, unit::kList, argc, argv, &notes);
  tell_binding_notes(argc, notes);

  // The run's large arrays: static, so that their pages cost nothing until a
  // grid uses them.
  static RunSettings settings;
  static FieldArrays fields;
  // Three record buffers. The set-up leaves the temperature file's first label
  // in the first and the moisture file's in the second; the step loop goes on
  // with the same buffers for the level records and the "LNSP" records.
  static integer buffer1[kRecordWords], buffer2[kRecordWords], buffer3[kRecordWords];

  // Memory that cannot be had ends the run with one error line and an abort,
  // its units flushed, once every thread of the run is joined: the frames in
  // between are unwound (their lanes and workers first), nothing of theirs is
  // left to run.
  try {
    set_up(settings, buffer1, buffer2);
    if (grid_fills_field_slots(settings.nwds)) advise_large_pages(&fields, sizeof fields);
    RowDriver rows(settings);
    step_loop(settings, rows, fields, StepBuffers{buffer1, buffer2, buffer3});
  } catch (const std::bad_alloc&) {
    fatal_error(kNoMemoryLine);
  }
}

}  // namespace nephrun
