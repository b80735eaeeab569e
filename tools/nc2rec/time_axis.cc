#include "nc2rec/time_axis.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/recfile.h"

namespace nephrun::nc2rec {

using tools::ToolError;

std::string TimeAxis::step_text(std::size_t s, std::size_t index) const {
  return "step " + std::to_string(steps[s]) + " (time index " + std::to_string(index) + ")";
}

void check_time_axes(const FoundFields& f, Problems& problems) {
  for (const SourceVariable& v : f.temp.sources)
    if (v.time_axis < 0) problems.add(v.where() + " (air temperature) has no time axis: " + v.no_time_axis);
  for (const Track* t : {&f.shum, &f.ps, &f.lnsp})
    for (const SourceVariable& v : t->sources)
      if (v.time_axis < 0) problems.add(v.where() + " has no time axis: " + v.no_time_axis);
}

namespace {

void check_calendar(const SourceVariable& v, const Track& temp) {
  if (v.calendar != temp.sources[0].calendar) {
    throw ToolError(v.where() + ": its time axis has another calendar than " + temp.sources[0].where() + "'s");
  }
}

// The temperature's times, file after file, strictly in order; temp.at the
// place of each.
std::vector<real> main_times(Track& temp) {
  struct Slot {
    std::size_t source, index;
    real time;
  };
  std::vector<Slot> slots;
  for (std::size_t s = 0; s < temp.sources.size(); ++s) {
    const SourceVariable& v = temp.sources[s];
    check_calendar(v, temp);
    for (std::size_t k = 0; k < v.times.size(); ++k) {
      if (!slots.empty() && !(v.times[k] > slots.back().time)) {
        throw ToolError(v.where() + ": the time axis is out of order: time index " + std::to_string(k) +
                        " is not later than the time before it" +
                        (k == 0 ? " (the last of " + temp.sources[slots.back().source].path + ")" : std::string()));
      }
      slots.push_back({s, k, v.times[k]});
    }
  }
  if (slots.empty()) throw ToolError(temp.sources[0].where() + " holds no time");
  std::vector<real> times;
  for (const Slot& s : slots) {
    times.push_back(s.time);
    temp.at.push_back({s.source, s.index});
  }
  return times;
}

// Each source's times sorted once with their indices, a time that comes
// again kept with its first index only: a time is found by a binary search,
// not by a pass over every time of every source.
using SortedTimes = std::vector<std::pair<real, std::size_t>>;
std::vector<SortedTimes> sorted_times(const Track& t) {
  std::vector<SortedTimes> sorted(t.sources.size());
  for (std::size_t k = 0; k < t.sources.size(); ++k) {
    const std::vector<real>& times = t.sources[k].times;
    for (std::size_t i = 0; i < times.size(); ++i) sorted[k].push_back({times[i], i});
    std::sort(sorted[k].begin(), sorted[k].end());
    sorted[k].erase(std::unique(sorted[k].begin(), sorted[k].end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    sorted[k].end());
  }
  return sorted;
}

// The first time index of `sorted` within 1 ms of `time` (times.size() when
// none); the search starts a little below, the test is the exact one.
std::size_t index_at(const SortedTimes& sorted, std::size_t none, real time) {
  std::size_t first = none;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), std::pair<real, std::size_t>{time - 2.0e-3, 0});
  for (; it != sorted.end() && it->first <= time + 2.0e-3; ++it)
    if (std::fabs(it->first - time) <= 1.0e-3) first = min_of(first, it->second);
  return first;
}

// Where a field's values at each of the times are.
void place(Track& t, const std::vector<real>& times, const Track& temp) {
  const std::vector<SortedTimes> sorted = sorted_times(t);
  for (std::size_t s = 0; s < times.size(); ++s) {
    bool found = false;
    for (std::size_t k = 0; k < t.sources.size() && !found; ++k) {
      const SourceVariable& v = t.sources[k];
      if (v.time_axis < 0) {  // a field that does not change (those that do have a time axis)
        t.at.push_back({k, 0});
        found = true;
        continue;
      }
      check_calendar(v, temp);
      const std::size_t first = index_at(sorted[k], v.times.size(), times[s]);
      if (first < v.times.size()) {
        t.at.push_back({k, first});
        found = true;
      }
    }
    if (!found) {
      const auto [src, index] = temp.at[s];
      throw ToolError("no " + t.sources[0].where() + " at the time of time index " + std::to_string(index) + " of " +
                      temp.sources[src].where());
    }
  }
}

// The time step: the option's, else the model time step of every
// temperature source, else the smallest spacing of the times.
real time_step_of(const Track& temp, const std::vector<real>& times, std::optional<real> time_step) {
  const std::optional<real> model_step = temp.sources[0].model_time_step;
  bool model_step_known = model_step && *model_step > 0.0 && std::isfinite(*model_step);
  for (const SourceVariable& v : temp.sources) model_step_known = model_step_known && v.model_time_step == model_step;
  if (time_step) return *time_step;
  if (model_step_known) return *model_step;
  real delt = 0.0;
  if (times.size() > 1) {
    delt = times[1] - times[0];
    for (std::size_t s = 2; s < times.size(); ++s) delt = min_of(delt, times[s] - times[s - 1]);
  }
  return delt;
}

// The step number of each time: a whole number of time steps since the
// first, each another.
std::vector<integer> step_numbers(const Track& temp, const std::vector<real>& times, real delt) {
  std::vector<integer> steps;
  for (std::size_t s = 0; s < times.size(); ++s) {
    const real since = times[s] - times[0];
    real n = 0.0;
    if (s > 0) n = since / delt;
    const real whole = std::round(n);
    if (std::fabs(n - whole) > 1.0e-6 * max_of(1.0, std::fabs(whole)) || std::fabs(whole) > 9.0e15) {
      const auto [src, index] = temp.at[s];
      throw ToolError(temp.sources[src].where() + ": time index " + std::to_string(index) + " is " +
                      tools::short_number(since) + " s after the first time, not a whole number of time steps of " +
                      tools::short_number(delt) + " s (--time-step)");
    }
    steps.push_back(static_cast<integer>(whole));
    if (s > 0 && steps[s] == steps[s - 1]) {
      const auto [src, index] = temp.at[s];
      const auto [before_src, before_index] = temp.at[s - 1];
      throw ToolError(temp.sources[src].where() + ": time index " + std::to_string(index) + " (" +
                      tools::short_number(since) + " s after the first time) falls on step " +
                      std::to_string(steps[s]) + " as " + temp.sources[before_src].where() + " time index " +
                      std::to_string(before_index) + " (" + tools::short_number(times[s - 1] - times[0]) +
                      " s) does, with the time step of " + tools::short_number(delt) +
                      " s (--time-step): the time step must separate the times");
    }
  }
  return steps;
}

}  // namespace

TimeAxis time_axis(FoundFields& f, std::optional<real> time_step) {
  TimeAxis axis;
  axis.times = main_times(f.temp);
  for (Track* t : f.all()) {
    if (t == &f.temp || !t->present()) continue;
    place(*t, axis.times, f.temp);
  }
  axis.delt = time_step_of(f.temp, axis.times, time_step);
  axis.steps = step_numbers(f.temp, axis.times, axis.delt);
  return axis;
}

}  // namespace nephrun::nc2rec
