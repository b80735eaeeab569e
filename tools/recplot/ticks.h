// Round values to mark on a colour bar or an axis: the multiples of 1, 2 or
// 5 x 10^n within a range, and the 1-2-5 series of a logarithmic scale.
#pragma once

#include <string>
#include <vector>

#include "common/numeric.h"

namespace nephrun::tools {

// The multiples of the finest step of 1, 2 or 5 x 10^n that leaves at most
// `most` of them (most >= 1) within lo ... hi, ascending. Each value is the
// multiple's integer times 10^n taken as a decimal (3 x 0.1 is 0.3, not
// 0.30000000000000004). An empty range (hi <= lo) gives lo alone.
std::vector<real> round_ticks(real lo, real hi, int most);

// For a logarithmic scale over lo ... hi (0 < lo < hi): the values 1, 2 and
// 5 x 10^n within the range; when they are more than `most`, the powers of
// ten alone, then every second, fifth or tenth power. When fewer than two of
// these fall within the range, the round_ticks of the range.
std::vector<real> log_ticks(real lo, real hi, int most);

// A tick's label: the shortest decimal text that reads back as the value
// ("0.2", "1000", "5e-05").
std::string tick_label(real v);

}  // namespace nephrun::tools
