/*
 * Counts the days from 0001-01-01 to a date under six calendar rules and refuses dates a calendar
 * lacks. parse_calendar turns a name into the enum value that the other functions switch on.
 * days_from_origin checks the date first, then adds whole years, whole months and days; for the
 * standard calendar it joins a Julian and a Gregorian count into one unbroken sequence.
 */
#include "common/calendar.h"

#include <cctype>

#include "common/recfile.h"

namespace nephrun::tools {

namespace {

bool is_leap(Calendar c, integer y) {
  switch (c) {
    case Calendar::NoLeap:
    case Calendar::Day360:
      return false;
    case Calendar::AllLeap:
      return true;
    case Calendar::Julian:
      return y % 4 == 0;
    case Calendar::Standard:
      // Julian years up to the change of 1582 (1500 is a leap year).
      if (y < 1582) return y % 4 == 0;
      [[fallthrough]];
    default:
      return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  }
}

// m must be 1 to 12, since it indexes the table unchecked.
integer month_length(Calendar c, integer y, integer m) {
  static const integer days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (c == Calendar::Day360) return 30;
  if (m == 2) return is_leap(c, y) ? 29 : 28;
  return days[m - 1];
}

// Days from 0001-01-01 in a calendar whose years follow is_leap throughout.
integer days_uniform(Calendar c, integer y, integer m, integer d) {
  integer days = 0;
  if (c == Calendar::Day360) {
    days = 360 * (y - 1);
  } else if (c == Calendar::NoLeap) {
    days = 365 * (y - 1);
  } else if (c == Calendar::AllLeap) {
    days = 366 * (y - 1);
  } else if (c == Calendar::Julian) {
    // p counts the complete years before y. For year 5, p is 4, giving 4 x 365 + 1 = 1461 days.
    const integer p = y - 1;
    days = 365 * p + p / 4;
  } else {
    const integer p = y - 1;
    days = 365 * p + p / 4 - p / 100 + p / 400;
  }
  for (integer k = 1; k < m; ++k) days += month_length(c, y, k);
  return days + d - 1;
}

}  // namespace

Calendar parse_calendar(const std::string& name, const std::string& what) {
  const std::size_t a = name.find_first_not_of(" \t");
  std::string n = a == std::string::npos ? "" : name.substr(a, name.find_last_not_of(" \t") - a + 1);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A blank name has been trimmed to nothing by now and counts as standard.
  if (n.empty() || n == "standard" || n == "gregorian") return Calendar::Standard;
  if (n == "proleptic_gregorian") return Calendar::ProlepticGregorian;
  if (n == "julian") return Calendar::Julian;
  if (n == "noleap" || n == "365_day") return Calendar::NoLeap;
  if (n == "all_leap" || n == "366_day") return Calendar::AllLeap;
  if (n == "360_day") return Calendar::Day360;
  throw ToolError(what + " has the calendar \"" + name +
                  "\", which is none of standard, gregorian, "
                  "proleptic_gregorian, julian, noleap, 365_day, all_leap, 366_day, 360_day");
}

bool days_from_origin(Calendar calendar, integer year, integer month, integer day, integer& days) {
  // The month is tested before month_length is called, which keeps its table index in range.
  if (year < 1 || year > 100000 || month < 1 || month > 12 || day < 1 || day > month_length(calendar, year, month))
    return false;
  if (calendar != Calendar::Standard) {
    days = days_uniform(calendar, year, month, day);
    return true;
  }
  // The mixed calendar: Julian up to 1582-10-04, Gregorian from 1582-10-15.
  const bool gregorian = year > 1582 || (year == 1582 && (month > 10 || (month == 10 && day >= 15)));
  // Refuses 5 to 14 October 1582, the days skipped by the change.
  if (!gregorian && year == 1582 && month == 10 && day > 4) return false;
  if (gregorian) {
    // Gregorian day numbers shifted onto the Julian count: 1582-10-15 follows
    // 1582-10-04.
    const integer shift =
        days_uniform(Calendar::Julian, 1582, 10, 4) + 1 - days_uniform(Calendar::ProlepticGregorian, 1582, 10, 15);
    // The shift is 2: 1582-10-04 is day 577736 in the Julian count, and 1582-10-15 is day 577735
    // in the Gregorian one but must become 577737.
    days = days_uniform(Calendar::ProlepticGregorian, year, month, day) + shift;
  } else {
    days = days_uniform(Calendar::Julian, year, month, day);
  }
  return true;
}

}  // namespace nephrun::tools
