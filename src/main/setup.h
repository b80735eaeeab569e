// The run's set-up: the constants, the levels of both input files, the first
// control card and the vertical coordinate, the layer blocks, and the checks
// that the inputs agree. Every failure ends the run.
#pragma once

#include <string>

#include "common/numeric.h"
#include "main/run_state.h"

namespace nephrun {

// Fills `s`. The two record buffers receive the first labels of the
// temperature and the moisture file (each of kRecordWords words).
void set_up(RunSettings& s, integer* temperature_label, integer* moisture_label);

// The steps of the set-up that follow from values alone, in the order it
// takes them, for a caller that has the levels and the cards' values
// without their files:
// the level values of the codes s.lev (code x 0.001) into s.sh;
void decode_levels(RunSettings& s);
// the coefficients of the levels and interfaces (s.ach ... s.bh) from the
// level values, the interface rule, the coordinate and the (floored) lid;
void locate_levels(RunSettings& s);
// the program's layer blocks from the level values, for cards without a
// block count;
void default_blocks(RunSettings& s);
// the error line's text for the first block bound outside 1 ... nlev + 1
// ("" when every bound lies there).
std::string block_bound_problem(const RunSettings& s);

}  // namespace nephrun
