// The output folder of nc2rec: the history files and the card file are
// written under temporary names in the folder and renamed to their own names
// only when all of them are complete. A failure, or a signal that ends the
// process, removes the temporaries (and the folder, when this run made it);
// no other file of the folder is ever opened.
#pragma once

#include <string>
#include <vector>

namespace nephrun::nc2rec {

class OutputFolder {
 public:
  // Makes the folder when it does not exist (its parent must); a path that
  // names something other than a folder is a ToolError. `names` are the
  // files to write.
  OutputFolder(const std::string& path, const std::vector<std::string>& names);
  // Removes the temporaries (and the folder it made) unless commit() ran.
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Where file k is written until the commit.
  const std::string& temporary(std::size_t k) const { return temporaries_[k]; }
  // Renames every temporary to its name.
  void commit();
  // Removes what this run made.
  void discard();

 private:
  std::string path_;
  std::vector<std::string> names_, temporaries_;
  bool made_folder_ = false;
  bool done_ = false;
};

}  // namespace nephrun::nc2rec
