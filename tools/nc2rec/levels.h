// The vertical side of the conversion: level codes for coordinate values,
// and the interpolation of one column from the source levels to the
// program's levels.
//
// Interpolation rule (the same for temperature and humidity): linear in the
// natural logarithm of pressure between the two source levels that bracket
// the target pressure,
//     w = (ln pt - ln p1) / (ln p2 - ln p1),   v = v1 + (v2 - v1) * w,
// with level 1 the upper (lower pressure) of the two; above the highest
// source level the highest level's value, below the lowest usable source
// level that level's value. A target exactly at a source level gets that
// level's value exactly (w = 0).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/numeric.h"

namespace nephrun::nc2rec {

// The level code whose value is `thousandths` (sigma times 1000) rounded:
// values from 9.995 up as whole numbers (positive codes), smaller ones with
// three significant digits as negative codes -(1000 k + m), m x 10^-(k+2).
// Empty for values that are not above 0 or that need k >= 98.
std::optional<integer> code_for(real thousandths);

// The code whose coordinate value (lvdcode_value(code) * 0.001) is exactly
// `sigma`, if there is one.
std::optional<integer> exact_code(real sigma);

// Where a target lies among the source levels: between `upper` and `lower`
// with the weight w of the rule, or at one level (upper == lower: above the
// highest, below the lowest).
struct Bracket {
  std::size_t upper, lower;
  real weight;
};

// The ln p of a column's levels, strictly ascending (top first), and how
// many there are.
struct ColumnLevels {
  const real* lnp;
  std::size_t count;
};

// The brackets of the targets among the source levels (n >= 1 of them).
void bracket_column(const ColumnLevels& source, const ColumnLevels& targets, Bracket* brackets);
// The values at the targets into out[0 ... targets - 1]: v1 + (v2 - v1) * w
// between two levels, the level's value at one.
void apply_brackets(const Bracket* brackets, std::size_t targets, const real* source_values, real* out);

// Both in one: one column of one field, the brackets in `work`.
void interpolate_column(const ColumnLevels& source, const real* source_values, const ColumnLevels& targets,
                        Bracket* work, real* out);

}  // namespace nephrun::nc2rec
