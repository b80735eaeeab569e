// The reads of one step of the history, in the order the run makes them.
//
// Each read asks for the next record of the history's kind with a given name
// and level on one unit, passing over whatever else lies before it. A step
// reads, in this order:
//   - the step's "LNSP" record on unit 3, at level 1; every other record of
//     the step is checked against its label, and after the first step its
//     absence is the run's normal end;
//   - "PBLT", " TCV" and "  GC" on units 7, 8 and 9, at level 1. After the
//     first step these units may end: the last field read then serves every
//     later step;
//   - for every level of the moisture file, top first: "TEMP" on unit 1, then
//     "SHUM" on unit 2, at the level's code.
// The step reader of the run and the chunk splitter (which must cut the
// history where a step's reads end) both walk this list.
#pragma once

#include "common/numeric.h"
#include "history/units.h"

namespace nephrun {

// What a read fills.
enum class StepRecord { kSurfacePressure, kBoundaryLayerTop, kConvectionTop, kGroundCover, kTemperature, kMoisture };

struct StepRead {
  StepRecord record;
  integer unit;
  const char* name;  // four characters
  // After the first step the unit may hold no further record: its last field
  // then serves the later steps.
  bool last_field_serves_later_steps;
  // The run's end when the first step finds no such record, and (0 for none)
  // when the record's label disagrees with the step's "LNSP" label.
  integer missing_code, mismatch_code;
};

// A read of a unit's field, by the name of the field table.
constexpr StepRead read_of(StepRecord record, integer unit, bool last_field_serves_later_steps, integer missing_code,
                           integer mismatch_code) {
  return {record, unit, history::field_name(unit), last_field_serves_later_steps, missing_code, mismatch_code};
}

// Once per step, at level 1, in this order.
inline constexpr StepRead kStepSurfaceReads[4] = {
    read_of(StepRecord::kSurfacePressure, unit::kSurfacePressure, false, -7, 0),
    read_of(StepRecord::kBoundaryLayerTop, unit::kBoundaryLayerTop, true, -8, -9),
    read_of(StepRecord::kConvectionTop, unit::kConvectionTop, true, -10, -11),
    read_of(StepRecord::kGroundCover, unit::kGroundCover, true, -12, -13),
};
// Then once per level of the moisture file, in this order.
inline constexpr StepRead kStepLevelReads[2] = {
    read_of(StepRecord::kTemperature, unit::kTemperature, false, -14, 0),
    read_of(StepRecord::kMoisture, unit::kMoisture, false, -15, -16),
};

// Walks the reads of a step over nlev levels of codes lev[0 ... nlev): calls
// visit(read, l, level) for each, where l is the level's index (1 ... nlev;
// 0 for the once-per-step reads) and level its code (1 for the once-per-step
// reads), and levels_begin() between the once-per-step reads and the first
// level. Stops at the first visit that returns false; returns true when none
// did.
template <class Visit, class LevelsBegin>
bool for_each_step_read(integer nlev, const integer* lev, Visit&& visit, LevelsBegin&& levels_begin) {
  for (const StepRead& read : kStepSurfaceReads)
    if (!visit(read, integer{0}, integer{1})) return false;
  levels_begin();
  for (integer l = 1; l <= nlev; ++l)
    for (const StepRead& read : kStepLevelReads)
      if (!visit(read, l, lev[l - 1])) return false;
  return true;
}

}  // namespace nephrun
