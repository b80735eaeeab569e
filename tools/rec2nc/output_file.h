// The output file of a conversion: written under a temporary name beside it
// (OUT.partial) and renamed to its own name only when whole, and the cause
// of a write that failed.
//
// Whose partial file is it. The temporary name is claimed with a small side
// file, OUT.partial.lock, made before the partial file and removed after it:
// it holds "rec2nc", the writer's process id, its host and, once the partial
// file is made, that file's device and inode; the writer holds an flock on
// it for its whole run, which the system lets go however the writer ends.
// So a later run that finds the two files tells a writer that still runs
// (the lock is held: the output is refused, naming the process) from one that
// was killed (the lock is free: its partial file is removed, with a note, and
// the name claimed anew). A partial file without such a side file, or not the
// file the side file names, was not made by rec2nc and is never emptied nor
// removed; nor is a side file whose first line is not rec2nc's.
//
// The partial file is the netCDF and HDF5 libraries' to open and lock as
// they do; the lock lies on the side file so as not to meet theirs.
#pragma once

#include <string>
#include <vector>

namespace nephrun::tools {

class PartialOutput {
 public:
  // Claims `path`.partial, replacing one left by a rec2nc that no longer
  // runs. ToolError naming `path` when the name cannot be claimed: a writer
  // still at work, a file that is not rec2nc's in the way, a partial file
  // that is one of `inputs`, or a folder that takes no file.
  PartialOutput(const std::string& path, const std::vector<std::string>& inputs);
  // Removes the partial file (when it is still the one made here) and the
  // side file, unless committed.
  ~PartialOutput();
  PartialOutput(const PartialOutput&) = delete;
  PartialOutput& operator=(const PartialOutput&) = delete;

  const std::string& partial() const { return partial_; }
  // The partial file becomes the output: renamed over `path`.
  void commit();

 private:
  bool claim(const std::vector<std::string>& inputs);
  void release();

  std::string path_, partial_, lock_;
  std::string retry_reason_;
  int lock_fd_ = -1;
  unsigned long long dev_ = 0, ino_ = 0;  // the partial file made here
  bool made_ = false;
};

// The folder of a file as named: "." for a bare name, "/" at the root.
std::string folder_of(const std::string& path);
// The temporary name beside an output.
std::string partial_name(const std::string& path);
// The side file of a temporary name.
std::string lock_name(const std::string& partial);

// The bytes of the small file open as `fd`, from its start: at most
// `limit` + 1 of them, so that a caller tells a file over its limit by the
// size of `text`. False (errno set) when a read fails.
bool read_at_most(int fd, std::size_t limit, std::string& text);

// Why a write into `file` failed, as far as the system tells: `err` (errno
// as the failed call left it) when it is an error of storage (no space,
// quota, file size limit, I/O error, read-only file system), else "No space
// left on device" when the file system of `file` has no free block left; ""
// when neither says.
std::string storage_cause(int err, const std::string& file);

// "<what>: <cause>", or `what` alone when no cause is known.
std::string with_storage_cause(const std::string& what, int err, const std::string& file);

}  // namespace nephrun::tools
