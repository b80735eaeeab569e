// The lines the diagnostic run prints on its log besides the set-up's lists,
// and its explained error ends.
#pragma once

#include <string>

#include "common/numeric.h"

namespace nephrun {

// The label line of a record: a blank, the kind, the step (10 columns), 2
// blanks, the name, then level, dimensions, shape code and density (10
// columns each).
void print_label_line(const integer* label);

// "0 nnn RECORDS TRANSFERRED THROUGH NEPHRUN" for nsets completed steps.
void print_records_transferred(integer nsets);

// An error end the history or the cards caused: one line beginning
// "0 NEPHRUN: " that says why, then the end banner with `code`.
[[noreturn]] void fail(integer code, const std::string& why);

// "KIND k, DIMENSIONS a x b, SHAPE s" of a label, for the explanations.
std::string label_shape_text(const integer* label);

}  // namespace nephrun
