// The lines the diagnostic run prints on its log besides the set-up's lists,
// and its explained error ends. The join of a chunked run builds and
// recognises the same lines with the same functions.
#pragma once

#include <string>

#include "common/numeric.h"

namespace nephrun {

// The label line of a record: a blank, the kind, the step (10 columns), 2
// blanks, the name, then level, dimensions, shape code and density (10
// columns each).
void print_label_line(const integer* label);

// "0 nnn RECORDS TRANSFERRED THROUGH NEPHRUN" for nsets completed steps
// (three columns; asterisks when nsets does not fit).
std::string records_transferred_line(integer nsets);
void print_records_transferred(integer nsets);
// The count of a records-transferred line; -1 when the line is another, and
// a count above 999 when its three columns hold asterisks.
long records_transferred_count(const std::string& line);

// "0 NUMBER OF MISSING MOISTURE LEVELS IS: mmm", which ends the first step's
// reads.
std::string missing_levels_line(integer msg);
void print_missing_levels(integer msg);
// True for a missing-levels line, whatever its count.
bool is_missing_levels_line(const std::string& line);

// An error end the history or the cards caused: one line beginning
// "0 NEPHRUN: " that says why, then the end banner with `code`.
[[noreturn]] void fail(integer code, const std::string& why);

// "KIND k, DIMENSIONS a x b, SHAPE s" of a label, for the explanations.
std::string label_shape_text(const integer* label);

}  // namespace nephrun
