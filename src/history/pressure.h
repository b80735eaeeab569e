// The history's pressures: the lid the run works with, and the surface
// pressure its "LNSP" records hold as the natural logarithm of hPa.
#pragma once

#include <cmath>

#include "common/numeric.h"

namespace nephrun::history {

// The run floors the lid above zero for every coordinate: a lid sigma of 0
// would make the first layer's logarithms divide by zero in the cloud scheme.
inline constexpr real kLidFloor = 1.0E-10;
inline real floored_lid(real plid) { return max_of(plid, kLidFloor); }

// A value of "LNSP" to Pa, and back.
inline real lnsp_to_pa(real lnsp) { return std::exp(lnsp) * 100.0; }
inline real pa_to_lnsp(real pa) { return std::log(pa / 100.0); }

}  // namespace nephrun::history
