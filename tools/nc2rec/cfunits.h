// Units of CF NetCDF variables, turned into the units the program's files
// hold (K, kg/kg, Pa, fractions of 1), and the time axis: "<unit> since
// <date>" read in the axis' calendar as seconds from one common origin, so
// that axes of different files with different reference dates line up.
//
// The unit arithmetic is the udunits2 library's (its database, as the
// Debian package installs it). Calendar dates are counted by the tools'
// calendars (common/calendar.h): udunits2 knows only the mixed
// Julian/Gregorian calendar, and model output is often on a 365-day or
// 360-day one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/calendar.h"
#include "common/numeric.h"

namespace nephrun::nc2rec {

// A linear change of units (identity when the units are the same).
class Conversion {
 public:
  Conversion() = default;
  ~Conversion();
  Conversion(Conversion&& other) noexcept;
  Conversion& operator=(Conversion&& other) noexcept;
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  bool identity() const { return converter_ == nullptr; }
  // Converts v[0 .. n-1] in place.
  void apply(real* v, std::size_t n) const;
  real operator()(real v) const;

 private:
  friend class UnitSystem;
  void* converter_ = nullptr;  // cv_converter*, owned
};

class UnitSystem {
 public:
  // Reads the units database; ToolError when it cannot be read.
  UnitSystem();
  ~UnitSystem();
  UnitSystem(const UnitSystem&) = delete;
  UnitSystem& operator=(const UnitSystem&) = delete;

  // The conversion from `from` to `to`. A unit that cannot be read or
  // converted is a ToolError "<what> has the unit "<from>", which cannot be
  // converted to <to>".
  Conversion conversion(const std::string& from, const std::string& to, const std::string& what) const;
  // Whether `unit` reads as a unit convertible to `to`.
  bool convertible(const std::string& unit, const std::string& to) const;

 private:
  void* system_ = nullptr;  // ut_system*, owned
};

// The calendars are the tools' (common/calendar.h).
using tools::Calendar;
using tools::days_from_origin;
using tools::parse_calendar;

// A time axis' units: value v stands for origin + v * seconds_per_unit
// seconds after 0001-01-01 00:00:00 of the calendar.
struct TimeUnits {
  real seconds_per_unit = 0.0;
  real origin = 0.0;
};

// Reads "<unit> since <date>[ <time>][ <zone>]". Months and years have a
// fixed length only in the 360-day calendar (30 and 360 days); elsewhere they
// are refused. ToolError naming `what` for anything that does not read.
TimeUnits parse_time_units(const std::string& units, Calendar calendar, const UnitSystem& system,
                           const std::string& what);

// The CF name of a calendar, as rec2nc's --calendar takes it.
const char* calendar_name(Calendar calendar);

// The date `seconds` after 0001-01-01 00:00:00 of the calendar, as rec2nc's
// --start takes it: "YYYY-MM-DD", with "Thh:mm:ss" when the time of day is not
// midnight. None for a time before the origin, after year 100000 or not on a
// whole second.
std::optional<std::string> date_text(Calendar calendar, real seconds);

}  // namespace nephrun::nc2rec
