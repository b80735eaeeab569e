#include "nc2rec/commit.h"

#include <exception>
#include <optional>
#include <vector>

#include "common/file_set.h"
#include "common/recfile.h"
#include "history/units.h"
#include "jobctl/units.h"
#include "nc2rec/cards.h"
#include "nc2rec/pipeline.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

void close_record_units() {
  for (integer u : unit::kInputs) close_unit(u);
}

// The record files and the card file into the set's temporary folder.
void write_files(const Plan& plan, const FileSet& set, const std::string& folder) {
  try {
    write_steps(plan, set);
    // The first control card: lay, coordinate, lid, time step and no blocks
    // (the program chooses them).
    write_cards(set.temporary(kCards), {.lay = plan.levels.lay,
                                        .coord = plan.levels.coord,
                                        .lid_field = plan.levels.lid_field,
                                        .time_step = plan.time.delt,
                                        .levtop = {},
                                        .levbase = {}});
  } catch (const tools::LibraryStop&) {
    close_record_units();
    throw ToolError(folder + ": writing the history failed (a full disk or a file size limit); nothing is "
                    "left of it");
  } catch (...) {
    close_record_units();
    throw;
  }
}

}  // namespace

void commit_history(const Plan& plan, const std::string& folder) {
  std::vector<std::string> names;
  for (std::size_t k = 0; k < history::kInputCount; ++k) names.push_back(history::input_field(k).file);
  names.push_back(kCardFile);
  // The folder is held for the run.
  std::optional<FileSet> made;
  try {
    made.emplace(folder, kFolderMark, "nc2rec", names, true);
  } catch (const std::exception& e) {
    throw ToolError(e.what());
  }
  write_files(plan, *made, folder);
  try {
    made->commit();
  } catch (const std::exception& e) {
    throw ToolError(e.what());
  }
}

}  // namespace nephrun::nc2rec
