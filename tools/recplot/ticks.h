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

// How the numbers of one scale (a colour bar's labels and its range, an
// axis's marks) are written, all alike: as plain decimals, or, when one of
// them needs an exponent (a magnitude below 1e-4, or of 1e6 and more), every
// one with an exponent. Zero is "0" in both.
enum class Notation { Decimal, Exponent };
Notation notation_for(const std::vector<real>& values);

// A tick's label: the shortest text in the notation that reads back as the
// value ("0.2", "1000"; "5e-05", "1e-02").
std::string tick_label(real v, Notation notation);

// A measured value (a range's end) to 6 significant digits in the notation,
// trailing zeros dropped ("0.00313811", "31.3811"; "1.5e-05", "3.13811e+01").
std::string value_text(real v, Notation notation);

}  // namespace nephrun::tools
