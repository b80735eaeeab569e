/*
 * Claims a temporary file for each output name, then either renames the files or removes them. The
 * constructor makes the folder if needed, creates the temporaries and arms the signal handlers;
 * the caller writes through temporary(k) and then calls commit(). Without a finished commit the
 * destructor calls discard(). The paths are also kept in fixed global arrays, which the handler
 * walks when a signal arrives, so one OutputFolder at a time can be in use.
 */
#include "nc2rec/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/recfile.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

// What a signal handler removes: fixed storage, written before the handlers
// are installed and only read by them (unlink and rmdir are
// async-signal-safe).
constexpr std::size_t kMaxFiles = 8, kMaxPath = 4096;
char g_remove[kMaxFiles][kMaxPath];
std::size_t g_remove_count = 0;
char g_folder[kMaxPath];
volatile std::sig_atomic_t g_armed = 0;

void on_signal(int sig) {
  if (g_armed) {
    for (std::size_t k = 0; k < g_remove_count; ++k) ::unlink(g_remove[k]);
    if (g_folder[0]) ::rmdir(g_folder);
  }
  // Restoring the default action and raising the signal again ends the process by that signal, so
  // the parent sees the true cause.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void copy_path(char* to, const std::string& from) {
  std::strncpy(to, from.c_str(), kMaxPath - 1);
  to[kMaxPath - 1] = '\0';
}

}  // namespace

OutputFolder::OutputFolder(const std::string& path, const std::vector<std::string>& names)
    : path_(path), names_(names) {
  if (names.size() > kMaxFiles) throw ToolError("too many output files");
  // 64 bytes are kept back for "/.nc2rec-", the process number and a short file name, so that the
  // paths fit the fixed arrays uncut.
  if (path.empty() || path.size() + 64 >= kMaxPath) throw ToolError("the output folder's name is empty or too long");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw ToolError(path + ": exists and is not a folder");
  } else if (errno == ENOENT) {
    if (::mkdir(path.c_str(), 0777) != 0) throw ToolError(path + ": cannot make the folder: " + std::strerror(errno));
    made_folder_ = true;
  } else {
    throw ToolError(path + ": " + std::strerror(errno));
  }
  g_armed = 0;
  g_remove_count = 0;
  g_folder[0] = '\0';
  if (made_folder_) copy_path(g_folder, path);
  const std::string prefix = path + "/.nc2rec-" + std::to_string(::getpid()) + "-";
  for (const std::string& n : names) {
    const std::string t = prefix + n;
    // O_EXCL: a file of that name that this run did not make is left alone.
    const int fd = ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // The text is taken before discard(), whose unlink and rmdir calls may change errno.
      const std::string why = std::strerror(errno);
      discard();
      throw ToolError(t + ": cannot write it: " + why);
    }
    ::close(fd);
    temporaries_.push_back(t);
    copy_path(g_remove[g_remove_count++], t);
  }
  g_armed = 1;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);
}

OutputFolder::~OutputFolder() {
  if (!done_) discard();
}

void OutputFolder::commit() {
  for (std::size_t k = 0; k < names_.size(); ++k) {
    const std::string to = path_ + "/" + names_[k];
    if (std::rename(temporaries_[k].c_str(), to.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      throw ToolError(to + ": cannot rename the finished file to it: " + why);
    }
    // Renamed: no longer the signal handler's to remove.
    g_remove[k][0] = '\0';
  }
  g_armed = 0;
  done_ = true;
}

void OutputFolder::discard() {
  g_armed = 0;
  for (const std::string& t : temporaries_) ::unlink(t.c_str());
  temporaries_.clear();
  // rmdir fails on a folder that is not empty, so files put there by others stay.
  if (made_folder_) ::rmdir(path_.c_str());
  done_ = true;
}

}  // namespace nephrun::nc2rec
