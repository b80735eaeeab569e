// Command-line unit binding and the input-card split.
#pragma once

#include <span>
#include <string_view>

#include "common/numeric.h"

namespace nephrun {

// Binds the units of `units` (one per command-line position) to the files
// named by argv[1 ...], prints the reconstructed command line as the first
// line of the log, sets the word-size group, and, while the cards are not
// named on the command line, takes this program's section of "Input_Cards"
// into "Ftn_Unit_5" (unit 5). nf is in and out: the number of units in the
// list, then the number bound.
void jclpnt(integer& nf, std::span<const integer> units, int argc, const char* const* argv);

// Connects unit to filname (trailing blanks ignored) positioned at its end;
// format "FORMATTED" (text) or "UNFORMATTED" (binary). Returns 0 on success,
// nonzero otherwise; never prints and never ends the run.
int ofappnd(integer unit, std::string_view filname, std::string_view format);

}  // namespace nephrun
