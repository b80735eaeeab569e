// The CF calendars of a time axis, counted in days: which dates a calendar
// has, and how many days lie between its 0001-01-01 and a date. The tools
// that read a time axis (nc2rec) and those that write one (rec2nc, the
// Python datasets) take dates by the same rules.
#pragma once

#include <string>

#include "common/numeric.h"

namespace nephrun::tools {

enum class Calendar { Standard, ProlepticGregorian, Julian, NoLeap, AllLeap, Day360 };

// The CF calendar names (case ignored; missing or empty is "standard").
// ToolError naming `what` for any other.
Calendar parse_calendar(const std::string& name, const std::string& what);

// Days from 0001-01-01 to year-month-day in the calendar; false for a date
// the calendar does not have (years 1 ... 100000; the standard calendar is
// Julian up to 1582-10-04 and Gregorian from 1582-10-15, the days between
// are none of its dates).
bool days_from_origin(Calendar calendar, integer year, integer month, integer day, integer& days);

}  // namespace nephrun::tools
