// The run's set-up: the constants, the levels of both input files, the first
// control card and the vertical coordinate, the layer blocks, and the checks
// that the inputs agree. Every failure ends the run.
#pragma once

#include "common/numeric.h"
#include "main/run_state.h"

namespace nephrun {

// Fills `s`. The two record buffers receive the first labels of the
// temperature and the moisture file (each of kRecordWords words).
void set_up(RunSettings& s, integer* temperature_label, integer* moisture_label);

}  // namespace nephrun
