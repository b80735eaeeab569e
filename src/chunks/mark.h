// The mark of a work folder and the list it holds of what the driver made
// there: "made=NAME" lines after the mark's first line, one for each entry of
// the folder that the driver itself made (the lock, the plan, the cards, the
// chunks' folders, slurm/ and join/). The list is written from the driver's
// own names, never from a listing of the folder, and an entry goes on it
// before the driver makes it: whatever else lies in the folder is the
// user's, and the driver neither removes nor writes over it.
#pragma once

#include <set>
#include <string>

namespace nephrun::chunks {

// The name of the mark file.
extern const char* const kWorkMark;

class WorkMark {
 public:
  // The list of the marked folder `work`. A mark without a list (made before
  // the mark held one), or a folder that holds a plan and no mark, has for
  // its list the names the driver makes that are there: the lock, the plan,
  // the cards, slurm/, join/ and the chunk folders its plan names.
  explicit WorkMark(const std::string& work);

  // Whether the driver made the entry `name` of the folder.
  bool made(const std::string& name) const { return names_.count(name) != 0; }
  const std::set<std::string>& names() const { return names_; }

  // Puts `name` on the list (and the mark on disk) before the driver makes
  // it. Throws std::runtime_error, changing nothing, when an entry of that
  // name is there already and not on the list: it is the user's.
  void claim(const std::string& name);
  // Removes the entry `name` when the driver made it, and takes it off the
  // list; nothing for a name not on it.
  void remove(const std::string& name);

 private:
  void write() const;
  std::string work_;
  std::string first_line_;
  std::set<std::string> names_;
};

}  // namespace nephrun::chunks
