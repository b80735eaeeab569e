/*
 * Converts units through udunits2 and turns dates into seconds after 0001-01-01 and back. A
 * UnitSystem owns the units database; its conversion parses two texts into short-lived Unit
 * objects and returns a Conversion that owns the converter, or holds null for the identity.
 * parse_time_units splits its text at the word since, finds the unit's length in seconds and
 * leaves the date to parse_date. date_text goes the other way by searching with the same
 * days_from_origin, so both directions share one calendar count.
 */
#include "nc2rec/cfunits.h"

#include <udunits2.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/recfile.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

std::string lower(std::string s) {
  // tolower is defined only for unsigned char values and EOF, and a byte of UTF-8 text can be
  // negative as a char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The units a CF file may write for "1": an empty text is dimensionless.
std::string as_unit_text(const std::string& text) {
  const std::string t = trim(text);
  return t.empty() ? "1" : t;
}

// Holds one parsed unit for the length of a call. A null unit means that the text parsed neither
// as ASCII nor as UTF-8, so callers test it before use. Copying is off because two holders would
// free the same unit.
struct Unit {
  ut_unit* unit = nullptr;
  Unit(ut_system* system, const std::string& text) {
    unit = ut_parse(system, as_unit_text(text).c_str(), UT_ASCII);
    if (!unit) unit = ut_parse(system, as_unit_text(text).c_str(), UT_UTF8);
  }
  ~Unit() { ut_free(unit); }
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
};

// Reads digits from s at i; false when there are none.
bool read_number(const std::string& s, std::size_t& i, integer& value) {
  const std::size_t from = i;
  value = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    // The test comes before the multiplication: the largest value let through, 100000000, grows to
    // at most 1000000009, which still fits in 32 bits.
    if (value > 100000000) return false;
    value = value * 10 + (s[i] - '0');
    ++i;
  }
  return i > from;
}

// "<date>[ T]<h:m[:s[.f]]>[ ]<zone>" into seconds after 0001-01-01.
bool parse_date(const std::string& text, Calendar calendar, real& seconds) {
  // The index i moves through s from left to right, each part starting where the last one ended,
  // and seconds is set only on success. For example, 0001-01-02 06:00 +02:00 gives 86400 + 21600 -
  // 7200 = 100800.
  const std::string s = trim(text);
  std::size_t i = 0;
  integer y, mo, d, h = 0, mi = 0;
  real sec = 0.0;
  if (!read_number(s, i, y) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!read_number(s, i, mo) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!read_number(s, i, d)) return false;
  if (mo < 1 || mo > 12 || d < 1) return false;  // the day in its month: days_from_origin
  auto skip_blanks = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  skip_blanks();
  if (i < s.size() && (s[i] == 'T' || s[i] == 't')) ++i;
  if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    if (!read_number(s, i, h)) return false;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!read_number(s, i, mi)) return false;
      if (i < s.size() && s[i] == ':') {
        ++i;
        const std::size_t from = i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
        if (i == from) return false;
        char* end = nullptr;
        const std::string part = s.substr(from, i - from);
        sec = std::strtod(part.c_str(), &end);
        // The scan above takes any mix of digits and points, so strtod must use up the whole part:
        // 1.2.3 stops at the second point and is refused.
        if (*end != '\0') return false;
      }
    }
  }
  if (h > 24 || mi > 59 || !(sec < 61.0)) return false;
  skip_blanks();
  real zone = 0.0;  // seconds east of UTC
  const std::string rest = s.substr(i);
  if (!rest.empty() && rest != "Z" && rest != "z" && lower(rest) != "utc" && lower(rest) != "gmt") {
    std::size_t j = 0;
    const std::string z = lower(rest).rfind("utc", 0) == 0 ? trim(rest.substr(3)) : rest;
    if (z.empty() || (z[0] != '+' && z[0] != '-')) return false;
    const real sign = z[0] == '-' ? -1.0 : 1.0;
    j = 1;
    integer zh = 0, zm = 0;
    const std::size_t from = j;
    if (!read_number(z, j, zh)) return false;
    // Four digits are hours and minutes together: +0530 reads as 530, which splits into 5 and 30.
    // Otherwise the number is the hours alone, with optional minutes after a colon.
    if (j - from == 4) {  // +hhmm
      zm = zh % 100;
      zh /= 100;
    } else if (j < z.size() && z[j] == ':') {
      ++j;
      if (!read_number(z, j, zm)) return false;
    }
    if (j != z.size() || zh > 14 || zm > 59) return false;
    zone = sign * static_cast<real>(zh * 3600 + zm * 60);
  }
  integer days = 0;
  if (!days_from_origin(calendar, y, mo, d, days)) return false;
  // Clocks east of UTC are ahead of it, so the zone is taken away.
  seconds = static_cast<real>(days) * 86400.0 + static_cast<real>(h * 3600 + mi * 60) + sec - zone;
  return true;
}

}  // namespace

// ---- Conversion ------------------------------------------------------------

Conversion::~Conversion() {
  if (converter_) cv_free(static_cast<cv_converter*>(converter_));
}

// The source is left with null, and so as an identity, which makes sure that only one of the two
// frees the converter.
Conversion::Conversion(Conversion&& other) noexcept : converter_(std::exchange(other.converter_, nullptr)) {}

Conversion& Conversion::operator=(Conversion&& other) noexcept {
  if (this != &other) {
    if (converter_) cv_free(static_cast<cv_converter*>(converter_));
    converter_ = std::exchange(other.converter_, nullptr);
  }
  return *this;
}

void Conversion::apply(real* v, std::size_t n) const {
  if (converter_) cv_convert_doubles(static_cast<cv_converter*>(converter_), v, n, v);
}

real Conversion::operator()(real v) const {
  return converter_ ? cv_convert_double(static_cast<cv_converter*>(converter_), v) : v;
}

// ---- UnitSystem -------------------------------------------------------------

UnitSystem::UnitSystem() {
  // Silences the library's own messages for the whole process; failures are still seen as null
  // results.
  ut_set_error_message_handler(ut_ignore);
  system_ = ut_read_xml(nullptr);
  if (!system_) throw ToolError("cannot read the udunits2 units database (Debian package libudunits2-data)");
}

UnitSystem::~UnitSystem() { ut_free_system(static_cast<ut_system*>(system_)); }

bool UnitSystem::convertible(const std::string& unit, const std::string& to) const {
  ut_system* system = static_cast<ut_system*>(system_);
  Unit a(system, unit), b(system, to);
  return a.unit && b.unit && ut_are_convertible(a.unit, b.unit);
}

Conversion UnitSystem::conversion(const std::string& from, const std::string& to, const std::string& what) const {
  ut_system* system = static_cast<ut_system*>(system_);
  Unit a(system, from), b(system, to);
  if (!a.unit || !b.unit || !ut_are_convertible(a.unit, b.unit)) {
    throw ToolError(what + " has the unit \"" + from + "\", which cannot be converted to " + to);
  }
  Conversion c;
  if (ut_compare(a.unit, b.unit) != 0) {
    cv_converter* conv = ut_get_converter(a.unit, b.unit);
    if (!conv) throw ToolError(what + " has the unit \"" + from + "\", which cannot be converted to " + to);
    // Units that differ only in their names (kg kg-1 and 1) convert by the
    // identity: no arithmetic, so the values stay exactly as read.
    if (cv_convert_double(conv, 0.0) == 0.0 && cv_convert_double(conv, 1.0) == 1.0 &&
        cv_convert_double(conv, 3.0) == 3.0) {
      // Two points fix a linear change and the third is a further check; Celsius to kelvin already
      // fails at 0, which gives 273.15. Here c keeps its null converter, so the unused one must be
      // freed.
      cv_free(conv);
    } else {
      c.converter_ = conv;
    }
  }
  return c;
}

// ---- Calendars and time units ----------------------------------------------

TimeUnits parse_time_units(const std::string& units, Calendar calendar, const UnitSystem& system,
                           const std::string& what) {
  const std::string text = trim(units);
  // Lowering keeps the length, so a position found in the copy also holds in text. The 7 added
  // below is the length of the searched word with its two blanks.
  const std::size_t since = lower(text).find(" since ");
  if (since == std::string::npos) {
    throw ToolError(what + " has the units \"" + units + "\", not \"<unit> since <date>\"");
  }
  const std::string unit = trim(text.substr(0, since));
  const std::string date = trim(text.substr(since + 7));
  TimeUnits t;
  const std::string u = lower(unit);
  // Month and year names are caught before udunits2 sees them, since it would give them a mean
  // length that does not follow the calendar.
  const bool month = u == "month" || u == "months" || u == "mon";
  const bool year = u == "year" || u == "years" || u == "yr" || u == "a";
  if (month || year) {
    if (calendar != Calendar::Day360) {
      throw ToolError(what + " counts in " + unit +
                      ", which have no fixed length in its calendar (only in "
                      "360_day): give the axis in days, hours or seconds");
    }
    t.seconds_per_unit = (month ? 30.0 : 360.0) * 86400.0;
  } else {
    const Conversion c = system.conversion(unit, "s", what);
    t.seconds_per_unit = c(1.0);
    // The negated comparison refuses NaN too. A unit that does not map 0 to 0 could not be
    // described by one factor.
    if (!(t.seconds_per_unit > 0.0) || c(0.0) != 0.0) {
      throw ToolError(what + " has the unit \"" + unit + "\", which is not a time unit");
    }
  }
  if (!parse_date(date, calendar, t.origin)) {
    throw ToolError(what + " has the reference date \"" + date + "\", which is not a date of its calendar");
  }
  return t;
}

const char* calendar_name(Calendar calendar) {
  switch (calendar) {
    case Calendar::Standard:
      return "standard";
    case Calendar::ProlepticGregorian:
      return "proleptic_gregorian";
    case Calendar::Julian:
      return "julian";
    case Calendar::NoLeap:
      return "noleap";
    case Calendar::AllLeap:
      return "all_leap";
    case Calendar::Day360:
      return "360_day";
  }
  return "standard";
}

std::optional<std::string> date_text(Calendar calendar, real seconds) {
  if (!(seconds >= 0.0) || !std::isfinite(seconds) || seconds != std::floor(seconds)) return std::nullopt;
  const real whole_days = std::floor(seconds / 86400.0);
  const integer days = static_cast<integer>(whole_days);
  auto day_of = [&](integer y, integer m, integer d) {
    integer n = 0;
    return days_from_origin(calendar, y, m, d, n) ? std::optional<integer>(n) : std::nullopt;
  };
  // The last year and then the last month that begin on or before the day,
  // then its day in the month (none beyond the last year).
  integer lo = 1, hi = 100000;
  while (lo < hi) {
    // Year lo begins on or before the day throughout. Rounding mid up makes lo = mid always
    // progress: with lo 1 and hi 2, a mid of 1 would repeat for ever. The result for 1 January is
    // used untested, so each year in the range must have that date.
    const integer mid = (lo + hi + 1) / 2;
    if (*day_of(mid, 1, 1) <= days) lo = mid;
    else hi = mid - 1;
  }
  integer month = 1;
  for (integer m = 2; m <= 12; ++m)
    if (day_of(lo, m, 1) && *day_of(lo, m, 1) <= days) month = m;
  integer day = 0;
  // A date that the month lacks gives no count and is passed over. A time after the last year
  // matches no day and leaves day at 0.
  for (integer d = 1; d <= 31 && day == 0; ++d) {
    const std::optional<integer> n = day_of(lo, month, d);
    if (n && *n == days) day = d;
  }
  if (day == 0) return std::nullopt;
  // In the noleap calendar 2683800 seconds are 31 whole days and 5400 seconds, which gives
  // 0001-02-01T01:30:00.
  const integer of_day = static_cast<integer>(seconds - whole_days * 86400.0);
  char text[64];
  if (of_day == 0) {
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(lo), static_cast<long long>(month),
                  static_cast<long long>(day));
  } else {
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(lo),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(of_day / 3600),
                  static_cast<long long>(of_day / 60 % 60), static_cast<long long>(of_day % 60));
  }
  return std::string(text);
}

}  // namespace nephrun::nc2rec
