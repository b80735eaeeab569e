/*
 * Decides whether a folder may be written into and claims it with a mark file. The state found by
 * folder_state drives the other two: refusal_reason words the refusal of a NotAFolder or Foreign
 * result, while mark_folder checks no state itself, so the caller has to do that first.
 */
#include "common/owned_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace nephrun {

FolderState folder_state(const std::string& path, const std::string& mark) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A dangling link is something the user made: not absent.
    return ::lstat(path.c_str(), &st) == 0 ? FolderState::NotAFolder : FolderState::Absent;
  }
  if (!S_ISDIR(st.st_mode)) return FolderState::NotAFolder;
  // The mark counts only as a regular file or a link to one; a subfolder of that name falls
  // through to the listing and gives Foreign.
  if (::stat((path + "/" + mark).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return FolderState::Marked;
  std::error_code ec;
  std::filesystem::directory_iterator entries(path, ec);
  // A folder that cannot be listed cannot be shown to be empty.
  if (ec) return FolderState::Foreign;
  // The iterator skips only the dot and dot-dot entries, so a single hidden file makes the folder
  // Foreign.
  return entries == std::filesystem::directory_iterator() ? FolderState::Empty : FolderState::Foreign;
}

void mark_folder(const std::string& path, const std::string& mark, const std::string& made_by) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::runtime_error("cannot make the folder " + path + ": " + ec.message());
  const std::string file = path + "/" + mark;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "made by " << made_by << "; it writes here again only while this file is here\n";
  // Flushing brings a write error, such as a full disk, into the stream state before the test
  // below; the destructor would drop it.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + file);
}

std::string refusal_reason(const std::string& path, const std::string& mark, FolderState state,
                           const std::string& who) {
  if (state == FolderState::NotAFolder) return path + " is not a folder";
  return "the folder " + path + " holds files that " + who + " did not make (it has no " + mark +
         "); nothing in it was changed: name a new or an empty folder";
}

}  // namespace nephrun
