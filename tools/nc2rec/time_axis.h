// The time axis of a conversion: the temperature's times, file after file,
// in order; each time one saved step, numbered by the time since the first
// divided by the time step. Every other field is found at each of these
// times (within 1 ms), or does not change (it has no time axis).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "nc2rec/fields.h"
#include "nc2rec/problems.h"

namespace nephrun::nc2rec {

struct TimeAxis {
  std::vector<real> times;     // seconds from the calendar's origin
  std::vector<integer> steps;  // the step number of each time
  real delt = 0.0;             // the time step (s; 0 for one time without one given)
  std::size_t size() const { return times.size(); }
  // "step 12 (time index 3)", for messages.
  std::string step_text(std::size_t s, std::size_t index) const;
};

// The fields that change from step to step have a time axis: each that has
// none is added to `problems`.
void check_time_axes(const FoundFields& fields, Problems& problems);

// The time axis, and where every field's values at each of its times are
// (fields' `at`). The time step is `time_step` when given, else the model
// time step that a history rec2nc exported names, else the smallest spacing.
TimeAxis time_axis(FoundFields& fields, std::optional<real> time_step);

}  // namespace nephrun::nc2rec
