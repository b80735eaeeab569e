#include <cerrno>
#include <cstdlib>
#include <string>

#include "jobctl/textfmt.h"
#include "vcoord/vcoord.h"

namespace nephrun {

namespace {

// A code in full, for error lines (fmt_int with room for any 64-bit value).
std::string code_text(integer c) {
  std::string s = fmt_int(c, 20);
  return s.substr(s.find_first_not_of(' '));
}

}  // namespace

// A negative code -(1000 k + m) is turned into the text "mmm.E-ee" with
// e = k + 2 and read back as a real, so the value is the double nearest to
// m * 10^-(k+2). The exponent has two digit columns: from k = 98 on it cannot
// be written, and the code has no value.
CoordStatus try_lvdcode_value(integer c, real& value) {
  if (c >= 0) {
    value = static_cast<real>(c);
    return std::nullopt;
  }
  // c % 1000 and c / 1000 truncate toward zero, so both are defined for every
  // 64-bit c (INT64_MIN included) and the quotient cannot overflow below.
  const integer m = -(c % 1000);
  const integer e = c / 1000 - 2;
  if (e < -99) {
    return CoordError{ErrorLineEnd{"0*** ERROR *** LVDCODE: LEVEL CODE " + code_text(c) +
                                   " CANNOT BE CONVERTED: ITS EXPONENT " + code_text(e) +
                                   " DOES NOT FIT THE 3 COLUMNS OF ITS TEXT FORM"}};
  }
  const integer digits = -e;
  std::string text = fmt_int(m, 3) + ".E-";
  text.push_back(static_cast<char>('0' + digits / 10));
  text.push_back(static_cast<char>('0' + digits % 10));
  char* end = nullptr;
  errno = 0;
  const real decoded = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) {
    return CoordError{ErrorLineEnd{"0*** ERROR *** LVDCODE: LEVEL CODE " + code_text(c) +
                                   " GAVE THE UNREADABLE TEXT \"" + text + "\""}};
  }
  value = decoded;
  return std::nullopt;
}

real lvdcode_value(integer c) {
  real value = 0.0;
  if (const CoordStatus error = try_lvdcode_value(c, value)) end_run_on(*error);
  return value;
}

void lvdcode(real* vc, const integer* ibuf4, integer nlev) {
  for (integer l = 0; l < nlev; ++l) vc[l] = lvdcode_value(ibuf4[l]);
}

}  // namespace nephrun
