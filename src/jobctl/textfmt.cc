/*
 * Lays numbers and text out in fixed-width columns and reads card columns back into numbers. The
 * number printers build their digits first and pass them to one helper that pads or gives up with
 * asterisks; values with no usable digits skip straight to the asterisks. The parsers squeeze out
 * blanks, check the field's grammar by hand, and set their result only on success. Widths must not
 * be negative, because they are cast to unsigned sizes.
 */
#include "jobctl/textfmt.h"

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace nephrun {

namespace {

// A text exactly as wide as the field still fits: "123" prints unchanged in width 3 and as ** in
// width 2.
std::string fit(const std::string& text, int width) {
  if (static_cast<int>(text.size()) > width) return std::string(static_cast<std::size_t>(width), '*');
  return std::string(static_cast<std::size_t>(width) - text.size(), ' ') + text;
}

std::string stars(int width) { return std::string(static_cast<std::size_t>(width), '*'); }

std::string without_blanks(std::string_view field) {
  std::string s;
  for (char c : field)
    if (c != ' ') s.push_back(c);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string fmt_int(integer value, int width) { return fit(std::to_string(value), width); }

std::string fmt_fixed(real value, int width, int decimals) {
  if (!std::isfinite(value)) return stars(width);
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  // snprintf returns the length it needed, so 512 or more means buf holds a cut number that must
  // not reach fit.
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return stars(width);
  return fit(buf, width);
}

std::string fmt_exp(real value, int width, int digits) {
  if (!std::isfinite(value) || digits < 1) return stars(width);
  std::string mantissa;
  int exponent = 0;
  bool negative = std::signbit(value) && value != 0.0;
  if (value == 0.0) {
    mantissa.assign(static_cast<std::size_t>(digits), '0');
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, std::fabs(value));
    // buf: d[.ddd]e+XX
    std::string s(buf);
    std::size_t e = s.find('e');
    mantissa.push_back(s[0]);
    for (std::size_t i = 1; i < e; ++i)
      if (s[i] != '.') mantissa.push_back(s[i]);
    // The "%e" form has one digit before the point and this one has none, so the exponent goes up
    // by one: 1234.5 with 3 digits gives 1.23e+03, then 0.123E+04.
    exponent = std::atoi(s.c_str() + e + 1) + 1;
  }
  if (exponent > 99 || exponent < -99) return stars(width);
  char ebuf[8];
  std::snprintf(ebuf, sizeof ebuf, "E%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  std::string text = std::string(negative ? "-" : "") + "0." + mantissa + ebuf;
  return fit(text, width);
}

std::string fmt_text(std::string_view text, int width) {
  std::string s(text.substr(0, static_cast<std::size_t>(width)));
  s.resize(static_cast<std::size_t>(width), ' ');
  return s;
}

std::string Card::columns(int from, int to) const {
  std::string s;
  for (int c = from; c <= to; ++c) {
    std::size_t i = static_cast<std::size_t>(c - 1);
    s.push_back(i < text.size() ? text[i] : ' ');
  }
  return s;
}

bool parse_int_field(std::string_view field, integer& out) {
  std::string s = without_blanks(field);
  if (s.empty()) {
    out = 0;
    return true;
  }
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // Accumulate negatively so that the most negative value fits.
  integer value = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return false;
    integer d = s[i] - '0';
    // The division truncates toward zero, which makes the bound exact. With an 8-bit range and
    // value -12, digit 8 gives the bound -12 and passes to -128, while digit 9 gives -11 and is
    // refused.
    if (value < (std::numeric_limits<integer>::min() + d) / 10) return false;
    value = value * 10 - d;
  }
  if (!negative) {
    // The most negative value has no positive counterpart, so negating it would overflow.
    if (value == std::numeric_limits<integer>::min()) return false;
    value = -value;
  }
  out = value;
  return true;
}

bool parse_real_field(std::string_view field, real& out) {
  std::string s = without_blanks(field);
  if (s.empty()) {
    out = 0.0;
    return true;
  }
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size()) {
    char c = s[i];
    if (c != 'E' && c != 'e' && c != 'D' && c != 'd') return false;
    // strtod does not know D as an exponent letter, so 1.5D3 is handed over as 1.5e3.
    s[i] = 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0 || i != s.size()) return false;
  }
  // The conversion itself must not trip the run's floating-point traps: an
  // out-of-range field is reported as a bad field below.
  fenv_t traps;
  // Clears the flags and masks the traps until fesetenv puts the caller's environment back,
  // dropping whatever strtod raised.
  feholdexcept(&traps);
  errno = 0;
  char* end = nullptr;
  real value = std::strtod(s.c_str(), &end);
  fesetenv(&traps);
  if (end != s.c_str() + s.size()) return false;
  // Only overflow is refused; an underflow may also set ERANGE, but its tiny or zero result is
  // kept.
  if (errno == ERANGE && std::isinf(value)) return false;
  out = value;
  return true;
}

std::string bad_field_line(const Card& card, int from, int to) {
  return "0*** ERROR *** INVALID NUMBER IN COLUMNS " + std::to_string(from) + "-" + std::to_string(to) + " OF THE " +
         card.what + ": \"" + card.columns(from, to) + "\"";
}

}  // namespace nephrun
