// Run termination: the one place every end of the run goes through.
#pragma once

#include <string>
#include <string_view>

#include "common/numeric.h"

namespace nephrun {

// The 104-character end banner: "0", the fill (8 dashes for n >= 0, 8 stars
// for n < 0), "  END  ", the name cut or padded to 8 characters, the fill nine
// times, n right-aligned in 8 columns.
std::string xit_banner(std::string_view name, integer n);

// Prints the banner on the log and ends the run: exit status 0 for n >= 0 and
// n < -100, an abort for -100 <= n <= -1. Every unit is flushed first, so the
// log ends with the banner and nothing already written is lost. When the
// pending data of an output unit cannot be stored at a normal end, the run
// ends instead with a line naming that unit and file, and the error end of
// the record writer ("RECPUT", -2).
[[noreturn]] void xit(std::string_view name, integer n);

}  // namespace nephrun
