// A conversion prepared: the fields found in the input files with their
// units, grid, times and levels, checked before anything is written. Every
// missing or unusable variable is named in one message; the notes of what
// was found go to standard error once nothing is refused.
#pragma once

#include <optional>
#include <string>

#include "common/numeric.h"
#include "nc2rec/cfunits.h"
#include "nc2rec/field_units.h"
#include "nc2rec/fields.h"
#include "nc2rec/grid.h"
#include "nc2rec/source.h"
#include "nc2rec/time_axis.h"
#include "nc2rec/vertical_targets.h"

namespace nephrun::nc2rec {

// What a conversion is asked for.
struct ConversionOptions {
  FieldNames fields;
  LevelOptions levels;
  std::optional<real> time_step;
  SourceOptions source;  // --units, --hybrid
  integer density = 2;
  real land_above = 0.5, ice_from = 0.15;
  unsigned threads = 0;  // 0: the CPUs of the affinity mask, at most 8
};

struct Plan {
  FoundFields fields;
  FieldConversions conversions;
  Grid grid;
  TimeAxis time;
  VerticalTargets levels;
  // The ground cover without a variable ("water", "land"; "" when there is
  // one) and the thresholds of the fractions.
  std::string gc_constant;
  real land_above = 0.5, ice_from = 0.15;
  integer density = 2;   // of the fields the table leaves to the writer
  unsigned threads = 1;  // for the interpolation and the packing

  std::size_t steps() const { return time.size(); }
  // The first time (seconds from the calendar's origin) and its calendar.
  real first_time() const { return time.times[0]; }
  Calendar calendar() const { return fields.temp.sources[0].calendar; }
};

// The conversion of the input files (ToolError naming every problem found).
Plan prepare(const ConversionOptions& options, const UnitSystem& units, const InputFiles& files);

}  // namespace nephrun::nc2rec
