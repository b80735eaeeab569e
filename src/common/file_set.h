// A set of files a tool writes into a folder, committed as one.
//
// The folder follows the owned-folder rule (common/owned_folder.h): it is
// new, empty or holds the tool's mark; any other folder is refused
// untouched. On top of that rule:
//
//  - The lock. The tool holds an flock on the file MARK.lock in the folder
//    for its whole run; the system lets it go however the tool ends. A
//    second writer refuses before it touches anything, naming the holder's
//    host and process, which the lock file holds.
//  - The temporary folder. Every file of the set is written into
//    MARK.tmp-WHO-PID inside the folder and moved to its name only when the
//    tool commits. Whoever takes the lock removes the temporary folders of
//    earlier runs (a lock that can be taken is held by no run: they are
//    dead) and only those.
//  - The targets. Before the tool starts writing and again before the first
//    move, every name of the set is checked in the folder: a name that is
//    taken by something the mark does not list (a file or a folder of the
//    user's, made there before or while the tool ran) refuses the whole set,
//    naming it, and nothing of the folder is replaced.
//  - The mark. Its first line says what made the folder; each further line
//    names one entry the tool made there, from the tool's own list of names,
//    never from a listing of the folder. It is written before the moves, so
//    that what is moved in is always listed.
//
// The pieces are free functions as well, for the command nephrun-folder that
// gives them to shell scripts: one process claims the folder, the script
// holds the lock on a descriptor its commands inherit, and a later process
// commits.
#pragma once

#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nephrun {

// A folder or a set refused: nothing of the folder was changed. The message
// names what refused it.
class FolderRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The names a tool's files live under beside its mark.
std::string lock_file_of(const std::string& dir, const std::string& mark);
// The temporary folder of process `pid` of tool `who` ('/' and other
// characters outside [A-Za-z0-9._-] in `who` become '_').
std::string temporary_folder_of(const std::string& dir, const std::string& mark, const std::string& who, long pid);

// The entries the mark of `dir` lists (none when it has no mark).
std::vector<std::string> marked_names(const std::string& dir, const std::string& mark);

// Refuses (FolderRefused) a `dir` that is not a folder or holds files but
// not the mark; else makes it when absent and writes a mark listing nothing
// when it has none. True when it made the folder, `*made_mark` set when it
// wrote the mark. `who` names the tool in messages.
bool claim_folder(const std::string& dir, const std::string& mark, const std::string& who,
                  bool* made_mark = nullptr);

// The lock of a claimed folder.
class FolderLock {
 public:
  // Takes the lock on MARK.lock in `dir` (made when absent) with a
  // descriptor of its own, or, with `fd` >= 0, on that open descriptor of the
  // lock file (one a shell holds and its commands inherit). `holder_pid` is
  // the process named as the holder (0: this one). Throws FolderRefused
  // naming the holder when another process holds it.
  FolderLock(const std::string& dir, const std::string& mark, const std::string& who, int fd = -1,
             long holder_pid = 0);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
  bool own_fd_ = true;
};

// With the lock held: removes every temporary folder of `dir`'s mark but
// `keep`.
void remove_dead_temporaries(const std::string& dir, const std::string& mark, const std::string& keep);

// With the lock held: throws FolderRefused naming the first of `names` that
// is taken in `dir` by an entry the mark does not list, or by a listed one
// of another kind than the set's entry of that name: a plain file when
// `files`, else the kind of the entry in `temporary` (unchecked when that is
// empty or lacks it). A name must be one entry (no '/', no line break, not
// "." or "..", not the mark's own files).
void check_targets(const std::string& dir, const std::string& mark, const std::string& who,
                   const std::vector<std::string>& names, const std::string& temporary = "", bool files = false);

// With the lock held: moves each of `names` found in `temporary` into `dir`
// (check_targets against them first),
// replacing what the mark lists under that name; a listed entry of a name
// that `temporary` lacks goes as well, so that the folder holds one set.
// The mark then lists the names moved in and the other listed entries still
// there. A
// move that fails puts everything back as it
// was and throws FolderRefused. Removes `temporary` at the end.
void commit_set(const std::string& dir, const std::string& mark, const std::string& who,
                const std::string& temporary, const std::vector<std::string>& names);

// A set of files of one tool, for a tool that writes it all in one process.
class FileSet {
 public:
  // Claims `dir`, takes its lock, removes dead runs' temporaries, checks the
  // targets and makes the temporary folder. Throws FolderRefused, or
  // std::runtime_error when the system fails it; either way it leaves the
  // folder as it found it. With `on_signals`, SIGINT, SIGTERM and SIGHUP
  // remove what the set made before they end the process (one set at a time
  // in a process).
  FileSet(const std::string& dir, const std::string& mark, const std::string& who,
          const std::vector<std::string>& names, bool on_signals = false);
  // Removes what the set made unless it was committed.
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // The temporary folder, and where file k of the names is written.
  const std::string& temporary() const { return temporary_; }
  std::string temporary(std::size_t k) const { return temporary_ + "/" + names_.at(k); }
  // Moves the set in (commit_set); the set is done, whether it throws or not.
  void commit();
  // Removes the temporary folder, and the mark, the lock file and the folder
  // when this set made them; nothing once the set is done.
  void discard();

 private:
  std::string dir_, mark_, who_, temporary_;
  std::vector<std::string> names_;
  bool made_folder_ = false, made_mark_ = false, done_ = false, on_signals_ = false;
  std::unique_ptr<FolderLock> lock_;
};

}  // namespace nephrun
