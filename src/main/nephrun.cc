// The diagnostic run: set-up from the control cards and the input files, then
// the loop over the saved steps, each turned into the twelve diagnostic files.
#include "main/nephrun.h"

#include <csignal>

#include "jobctl/jclpnt.h"
#include "main/fpe.h"
#include "main/large_pages.h"
#include "main/row_driver.h"
#include "main/run_state.h"
#include "main/setup.h"
#include "main/step_loop.h"
#include "main/unit_numbers.h"
#include "main/usage.h"

namespace nephrun {

void nephrun_main(int argc, char** argv) {
  answer_help_or_version(argc, argv);
  // A file-size limit makes a write fail, reported as any failed write,
  // instead of killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  enable_fp_traps();
  integer nf = 20;
  jclpnt(nf, unit::kList, argc, argv);

  // The run's large arrays: static, so that their pages cost nothing until a
  // grid uses them.
  static RunSettings settings;
  static FieldArrays fields;
  // Three record buffers. The set-up leaves the temperature file's first label
  // in the first and the moisture file's in the second; the step loop goes on
  // with the same buffers for the level records and the "LNSP" records.
  static integer buffer1[kRecordWords], buffer2[kRecordWords], buffer3[kRecordWords];

  set_up(settings, buffer1, buffer2);
  if (grid_fills_field_slots(settings.nwds)) advise_large_pages(&fields, sizeof fields);
  RowDriver rows(settings);
  step_loop(settings, rows, fields, StepBuffers{buffer1, buffer2, buffer3});
}

}  // namespace nephrun
