// The end banner: the one line every end of the run through xit prints.
#pragma once

#include <string>
#include <string_view>

#include "common/numeric.h"

namespace nephrun {

// The 104-character end banner: "0", the fill (8 dashes for n >= 0, 8 stars
// for n < 0), "  END  ", the name cut or padded to 8 characters, the fill nine
// times, n right-aligned in 8 columns.
std::string xit_banner(std::string_view name, integer n);

}  // namespace nephrun
