// The history's facts, below every program and tool that reads or writes a
// history or a run of the program on it:
//
//   history/units.h       the numbered units, the unit list, the file each
//                         unit has in a run folder, and the field table
//                         (unit, record name, fields per step, description,
//                         CF names, units, density written at)
//   history/step_reads.h  the reads of one step, in the order the run makes
//                         them (the run's step reader and the chunk splitter
//                         both walk it)
//   history/cards.h       the columns of the control cards, and the cards as
//                         the tools write them
//   history/pressure.h    the lid floor, and "LNSP" to Pa and back
//   history/messages.h    the log lines the run prints and the join of a
//                         chunked run builds and recognises
//
// It builds on jobctl (text fields, units, the end of the run) and recio
// (the label's words), and on nothing above them.
#pragma once

#include "history/cards.h"
#include "history/messages.h"
#include "history/pressure.h"
#include "history/step_reads.h"
#include "history/units.h"
