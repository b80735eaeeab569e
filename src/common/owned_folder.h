// Folders a tool is given to write into. A tool writes only into a folder
// that does not exist yet, is empty, or holds the tool's mark: a small file
// it left there when it made the folder its own. A folder that holds
// anything else is the user's and is refused untouched, so that naming the
// wrong folder (a home folder, a folder of results) never loses a file.
#pragma once

#include <string>

namespace nephrun {

enum class FolderState {
  Absent,      // nothing under that name
  Empty,       // an empty folder
  Marked,      // a folder holding the mark
  Foreign,     // a folder holding files but not the mark
  NotAFolder,  // a file of another kind under that name
};

// What is at `path`, with `mark` the name of the mark file (".nephrun-...").
FolderState folder_state(const std::string& path, const std::string& mark);

// Makes the folder (and its parents) when absent and leaves the mark in it,
// one line saying what made it. Throws std::runtime_error naming the folder
// when it cannot.
void mark_folder(const std::string& path, const std::string& mark, const std::string& made_by);

// Why a folder in `state` (Foreign or NotAFolder) is refused, one sentence
// naming it, the mark and `who` made it.
std::string refusal_reason(const std::string& path, const std::string& mark, FolderState state,
                           const std::string& who = "this program");

}  // namespace nephrun
