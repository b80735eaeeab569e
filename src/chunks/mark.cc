/*
 * Keeps the names of a work folder's own entries in a set, read from the mark at the start and
 * written back whole whenever a claim or a removal changes it. Claiming saves the name before the
 * caller makes the entry, so a driver stopped in between leaves a listed name with nothing behind
 * it, not an unlisted entry. Removing deletes the tree first and then the name, so a failed
 * removal leaves the entry listed.
 */
#include "chunks/mark.h"

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

#include "chunks/plan.h"
#include "common/owned_folder.h"

namespace nephrun::chunks {

const char* const kWorkMark = ".nephrun-chunks";

namespace {

const char* const kMadeBy = "nephrun-chunks, as its work folder";
const char* const kMadeItem = "made=";

// Does not follow links: a symbolic link whose target is gone still counts as an entry.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

WorkMark::WorkMark(const std::string& work) : work_(work) {
  const std::string file = work + "/" + kWorkMark;
  if (!exists(file)) mark_folder(work, kWorkMark, kMadeBy);
  std::istringstream in(read_text(file));
  std::getline(in, first_line_);
  bool listed = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kMadeItem, 0) != 0) continue;
    names_.insert(line.substr(std::string(kMadeItem).size()));
    listed = true;
  }
  if (listed) return;
  // The names this driver makes, as a work folder of before the list holds
  // them.
  for (const char* name : {"lock", "plan", "cards", "slurm", "join"})
    if (exists(work + "/" + name)) names_.insert(name);
  Plan plan;
  // A plan that cannot be read throws from here, before the list is written.
  if (load_plan(work, plan))
    for (int k = 1; k <= plan.count(); ++k)
      if (exists(plan.chunk_dir(k))) names_.insert(chunk_name(k));
  write();
}

void WorkMark::claim(const std::string& name) {
  if (made(name)) return;
  if (exists(work_ + "/" + name))
    throw std::runtime_error("the work folder " + work_ + " holds " + name +
                             ", which this program did not make; it was left as it is: move it out of the folder or "
                             "name another work folder");
  names_.insert(name);
  write();
}

void WorkMark::remove(const std::string& name) {
  if (!made(name)) return;
  // A listed name with nothing behind it is no error; it just leaves the list.
  remove_tree(work_ + "/" + name);
  names_.erase(name);
  write();
}

void WorkMark::write() const {
  std::string text = first_line_ + "\n";
  for (const std::string& name : names_) text += kMadeItem + name + "\n";
  write_text(work_ + "/" + kWorkMark, text);
}

}  // namespace nephrun::chunks
