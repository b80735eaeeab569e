// nc2rec's time axis on its own: the temperature's times file after file,
// the step numbers by the time step (the option's, the export's model time
// step, else the smallest spacing), each other field found at every time
// within 1 ms, and the refusals of times that cannot be steps.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/recfile.h"
#include "nc2rec/fields.h"
#include "nc2rec/time_axis.h"
#include "tools/nc_fixture.h"

namespace nephrun::testing {
namespace {

using nc2rec::Calendar;
using nc2rec::SourceVariable;
using nc2rec::Track;
using Places = std::vector<std::pair<std::size_t, std::size_t>>;

// A variable of file `path` with a time axis of `times` (seconds; none for
// an empty list).
SourceVariable timed(const std::string& path, const std::string& name, std::vector<real> times,
                     Calendar calendar = Calendar::Standard) {
  SourceVariable v;
  v.path = path;
  v.name = name;
  // The axis must be set before the next line moves `times` away, since a list read after the move
  // would be found empty and every variable would look constant in time.
  v.time_axis = times.empty() ? -1 : 0;
  v.times = std::move(times);
  v.calendar = calendar;
  return v;
}

// One row of the table: the source variables and time steps given, then what must come out. A row
// that expects a refusal leaves steps, delt and places empty or zero, as they are not compared
// once the refusal is seen.
struct Case {
  const char* what;
  std::vector<SourceVariable> temp, shum;
  // Goes before model_time_step when both are set: with 1800 here and 1200 there, the time at 3600
  // s is expected on step 2, not 3.
  std::optional<real> time_step;
  std::optional<real> model_time_step;  // of every temperature source
  // One number for each temperature time, counted from the first time. Times 0, 3600 and 10800
  // have the smallest spacing 3600, so they give 0, 1 and 3, and the gap stays visible.
  std::vector<integer> steps;
  // Zero when there is a single time and neither time step is given, as there is no spacing to
  // take it from.
  real delt;
  // Pairs of source index and time index, one for each temperature time, so {1, 0} is the first
  // time of the second file. Humidity times 7200, 0, 3600, 0 put time 0 at index 1, the first of
  // the two equal ones. A humidity without a time axis repeats {0, 0}.
  Places temp_at, shum_at;
  // The whole message, compared exactly, so a change of its wording must be made here too.
  const char* refusal;  // "" for none
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"one file: the smallest spacing", {timed("a.nc", "ta", {0.0, 3600.0, 10800.0})},
       {timed("a.nc", "hus", {0.0, 3600.0, 10800.0})}, std::nullopt, std::nullopt, {0, 1, 3}, 3600.0,
       {{0, 0}, {0, 1}, {0, 2}}, {{0, 0}, {0, 1}, {0, 2}}, ""},
      {"files one after the other, the humidity in one, its times in another order",
       {timed("a.nc", "ta", {0.0, 3600.0}), timed("b.nc", "ta", {7200.0})},
       {timed("h.nc", "hus", {7200.0, 0.0, 3600.0, 0.0})}, std::nullopt, std::nullopt, {0, 1, 2}, 3600.0,
       {{0, 0}, {0, 1}, {1, 0}}, {{0, 1}, {0, 2}, {0, 0}}, ""},
      {"the option's time step", {timed("a.nc", "ta", {0.0, 3600.0})}, {timed("a.nc", "hus", {0.0, 3600.0})}, 1800.0,
       1200.0, {0, 2}, 1800.0, {{0, 0}, {0, 1}}, {{0, 0}, {0, 1}}, ""},
      {"the export's model time step", {timed("a.nc", "ta", {0.0, 3600.0})}, {timed("a.nc", "hus", {0.0, 3600.0})},
       std::nullopt, 1200.0, {0, 3}, 1200.0, {{0, 0}, {0, 1}}, {{0, 0}, {0, 1}}, ""},
      {"within 1 ms", {timed("a.nc", "ta", {0.0, 3600.0})}, {timed("a.nc", "hus", {0.0009, 3599.9991})},
       std::nullopt, std::nullopt, {0, 1}, 3600.0, {{0, 0}, {0, 1}}, {{0, 0}, {0, 1}}, ""},
      {"a humidity that does not change", {timed("a.nc", "ta", {0.0, 3600.0})}, {timed("a.nc", "hus", {})},
       std::nullopt, std::nullopt, {0, 1}, 3600.0, {{0, 0}, {0, 1}}, {{0, 0}, {0, 0}}, ""},
      {"one time: step 0 and no time step", {timed("a.nc", "ta", {600.0})}, {timed("a.nc", "hus", {600.0})},
       std::nullopt, std::nullopt, {0}, 0.0, {{0, 0}}, {{0, 0}}, ""},
      {"1.5 ms away", {timed("a.nc", "ta", {0.0, 3600.0})}, {timed("a.nc", "hus", {0.0, 3600.0015})}, std::nullopt,
       std::nullopt, {}, 0.0, {}, {}, "no a.nc: \"hus\" at the time of time index 1 of a.nc: \"ta\""},
      {"files out of order", {timed("b.nc", "ta", {3600.0}), timed("a.nc", "ta", {0.0})},
       {timed("a.nc", "hus", {0.0, 3600.0})}, std::nullopt, std::nullopt, {}, 0.0, {}, {},
       "a.nc: \"ta\": the time axis is out of order: time index 0 is not later than the time before it (the last of "
       "b.nc)"},
      {"another calendar", {timed("a.nc", "ta", {0.0, 3600.0})},
       {timed("h.nc", "hus", {0.0, 3600.0}, Calendar::NoLeap)}, std::nullopt, std::nullopt, {}, 0.0, {}, {},
       "h.nc: \"hus\": its time axis has another calendar than a.nc: \"ta\"'s"},
      {"not a whole number of steps", {timed("a.nc", "ta", {0.0, 3600.0, 5400.0})},
       {timed("a.nc", "hus", {0.0, 3600.0, 5400.0})}, 3600.0, std::nullopt, {}, 0.0, {}, {},
       "a.nc: \"ta\": time index 2 is 5400 s after the first time, not a whole number of time steps of 3600 s "
       "(--time-step)"},
      {"two times on one step", {timed("a.nc", "ta", {0.0, 1800.0, 3600.0})},
       {timed("a.nc", "hus", {0.0, 1800.0, 3600.0})}, 1.0e10, std::nullopt, {}, 0.0, {}, {},
       "a.nc: \"ta\": time index 1 (1800 s after the first time) falls on step 0 as a.nc: \"ta\" time index 0 (0 s) "
       "does, with the time step of 0.1E+11 s (--time-step): the time step must separate the times"},
  };
  return c;
}

TEST(Nc2recTimeAxis, StepsAndPlacesOfEveryField) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // Made anew for each row, because time_axis writes the places into the fields it is given.
    nc2rec::FoundFields f;
    f.temp.sources = c.temp;
    for (SourceVariable& v : f.temp.sources) v.model_time_step = c.model_time_step;
    f.shum.sources = c.shum;
    nc2rec::TimeAxis axis;
    // The axis comes back as the result, while the places are left in `f`.
    const std::string refusal = refusal_of([&] { axis = nc2rec::time_axis(f, c.time_step); });
    EXPECT_EQ(refusal, c.refusal);
    // After a refusal `axis` was never assigned, so there is nothing more to compare.
    if (!refusal.empty()) continue;
    EXPECT_EQ(axis.steps, c.steps);
    EXPECT_EQ(axis.delt, c.delt);
    EXPECT_EQ(f.temp.at, c.temp_at);
    EXPECT_EQ(f.shum.at, c.shum_at);
    // No row gives `ps` a source: a field that is absent must stay so and get no places.
    EXPECT_FALSE(f.ps.present());
    EXPECT_TRUE(f.ps.at.empty());
  }
}

}  // namespace
}  // namespace nephrun::testing
