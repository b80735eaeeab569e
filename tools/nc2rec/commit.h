// The history a conversion writes, committed into its folder as one set
// (common/file_set.h): the six record files and the card file are written
// into a temporary folder in it and moved in together at the end. The
// folder is new, empty or nc2rec's own (its mark lists what it made): any
// other folder, or a name there taken by something nc2rec did not make, is
// refused untouched.
#pragma once

#include <string>

#include "nc2rec/plan.h"

namespace nephrun::nc2rec {

// The history's files, the record files in the order of
// history::input_field, then the card file.
enum FileIndex { kTemp = 0, kShum, kLnsp, kPblt, kTcv, kGc, kCards };
// The run's card file, named on the program's command line: the program
// reads it whole and leaves it as it is, so that the command can be run
// again.
inline constexpr const char* kCardFile = "cards";
// The mark of the folders nc2rec writes.
inline constexpr const char* kFolderMark = ".nephrun-nc2rec";

// Writes the history of `plan` into `folder` (ToolError, with nothing
// written, when it cannot).
void commit_history(const Plan& plan, const std::string& folder);

}  // namespace nephrun::nc2rec
