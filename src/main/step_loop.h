// The loop over the saved steps: each step's records read and checked against
// the step's "LNSP" record, its rows diagnosed on the row threads and its
// twelve output fields written. The loop ends the run: normally when unit 3
// holds no further "LNSP" record, otherwise with the error's code.
#pragma once

#include "common/numeric.h"
#include "main/row_driver.h"
#include "main/run_state.h"

namespace nephrun {

// The record buffers of the step loop (kRecordWords words each). A read that
// finds no record may leave a buffer as it was, so their contents carry over
// from step to step, and from the set-up into the first step.
struct StepBuffers {
  integer* level_label;    // the last "TEMP" or "SHUM" record read
  integer* lnsp_label;     // the step's "LNSP" record
  integer* surface_label;  // the last "PBLT", " TCV" or "  GC" record read
};

[[noreturn]] void step_loop(const RunSettings& s, RowDriver& rows, FieldArrays& f, StepBuffers b);

}  // namespace nephrun
