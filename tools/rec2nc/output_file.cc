#include "output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "common/recfile.h"

namespace nephrun::tools {

namespace {

// A side file is a few short lines; anything larger is not rec2nc's.
constexpr std::size_t kLockBytes = 4096;
// How long a claim waits for another rec2nc that is between two steps of its
// own claim (making its side file, or removing a dead writer's files).
constexpr int kClaimTries = 50;
constexpr auto kClaimPause = std::chrono::milliseconds(20);

std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// What a side file says of its writer.
struct Writer {
  bool ours = false;  // the first line is "rec2nc"
  std::string pid, host;
  bool has_partial = false;
  unsigned long long dev = 0, ino = 0;
};

Writer parse_writer(const std::string& text) {
  Writer w;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "rec2nc") return w;
  w.ours = true;
  while (std::getline(in, line)) {
    if (line.rfind("pid=", 0) == 0) {
      w.pid = line.substr(4);
    } else if (line.rfind("host=", 0) == 0) {
      w.host = line.substr(5);
    } else if (line.rfind("partial=", 0) == 0) {
      w.has_partial = std::sscanf(line.c_str() + 8, "%llu:%llu", &w.dev, &w.ino) == 2;
    }
  }
  return w;
}

bool write_at(int fd, const std::string& text, off_t at) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool same_file(const struct stat& a, unsigned long long dev, unsigned long long ino) {
  return static_cast<unsigned long long>(a.st_dev) == dev && static_cast<unsigned long long>(a.st_ino) == ino;
}

// The name `path` still names the file open as `fd`.
bool still_named(int fd, const std::string& path) {
  struct stat open_st, named;
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &named) == 0 && open_st.st_dev == named.st_dev &&
         open_st.st_ino == named.st_ino;
}

// A file system that takes no flock at all.
bool no_locks(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

std::string process_text(const Writer& w) {
  return "rec2nc process " + (w.pid.empty() ? std::string("(unknown)") : w.pid) +
         (w.host.empty() ? std::string() : " on " + w.host);
}

}  // namespace

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string partial_name(const std::string& path) { return path + ".partial"; }
std::string lock_name(const std::string& partial) { return partial + ".lock"; }

PartialOutput::PartialOutput(const std::string& path, const std::vector<std::string>& inputs)
    : path_(path), partial_(partial_name(path)), lock_(lock_name(partial_)) {
  for (int attempt = 0; attempt < kClaimTries; ++attempt) {
    if (claim(inputs)) return;
    std::this_thread::sleep_for(kClaimPause);
  }
  throw ToolError(path_ + ": cannot write it: " + retry_reason_);
}

// One attempt; false (with the reason in retry_reason_) when another rec2nc
// may be between two steps of its claim, and the claim is to be tried again
// shortly.
bool PartialOutput::claim(const std::vector<std::string>& inputs) {
  const std::string cannot = path_ + ": cannot write it: ";
  const std::string not_ours = lock_ + " is in the way (rec2nc did not make it)";
  const int fd = ::open(lock_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    lock_fd_ = fd;
    // Made here, so no one else holds its lock for longer than a look.
    int locked = -1;
    for (int i = 0; i < kClaimTries && (locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EWOULDBLOCK; ++i)
      std::this_thread::sleep_for(kClaimPause);
    if (locked != 0 && !no_locks(errno)) {
      const std::string why = std::strerror(errno);
      release();
      throw ToolError(cannot + lock_ + ": " + why);
    }
    const std::string writer = "rec2nc\npid=" + std::to_string(::getpid()) + "\nhost=" + this_host() + "\n";
    if (!write_at(fd, writer, 0)) {
      const std::string why = std::strerror(errno);
      release();
      throw ToolError(cannot + lock_ + ": " + why);
    }
    const int made = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0) {
      const int err = errno;
      release();
      if (err == EEXIST) {
        throw ToolError(cannot + "the temporary file " + partial_ + " is in the way (rec2nc did not make it)");
      }
      throw ToolError(cannot + partial_ + ": " + std::strerror(err));
    }
    struct stat st;
    const bool known = ::fstat(made, &st) == 0;
    ::close(made);
    if (known) {
      dev_ = static_cast<unsigned long long>(st.st_dev);
      ino_ = static_cast<unsigned long long>(st.st_ino);
      made_ = true;
    }
    if (!known || !write_at(fd, "partial=" + std::to_string(dev_) + ":" + std::to_string(ino_) + "\n",
                            static_cast<off_t>(writer.size()))) {
      const std::string why = std::strerror(errno);
      release();
      throw ToolError(cannot + lock_ + ": " + why);
    }
    return true;
  }
  if (errno != EEXIST) {
    const int err = errno;
    throw ToolError(cannot + (err == ELOOP ? not_ours : lock_ + ": " + std::strerror(err)));
  }

  // A side file is there: whose, and does its writer still run?
  const int held = ::open(lock_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (held < 0) {
    const int err = errno;
    retry_reason_ = lock_ + " keeps changing: another rec2nc is starting on it";
    if (err == ENOENT) return false;  // gone meanwhile
    throw ToolError(cannot + (err == ELOOP ? not_ours : lock_ + ": " + std::strerror(err)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{held};
  struct stat st;
  if (::fstat(held, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kLockBytes))
    throw ToolError(cannot + not_ours);
  const int locked = ::flock(held, LOCK_EX | LOCK_NB);
  const int lock_err = locked == 0 ? 0 : errno;
  std::string text;
  const Writer w = parse_writer(read_at_most(held, kLockBytes, text) ? text : std::string());
  if (!w.ours || w.pid.empty()) {
    // An empty one may be a writer's in the moment between making it and
    // writing its first lines.
    if (st.st_size == 0 || (w.ours && locked != 0)) {
      retry_reason_ = lock_ + " is in the way (it is empty: rec2nc did not make it, or was killed as it made it)";
      return false;
    }
    throw ToolError(cannot + not_ours);
  }
  if (locked != 0 && lock_err == EWOULDBLOCK) {
    // Held: a writer at work, or a run that is removing a dead writer's
    // files (it takes the name away within moments).
    for (int i = 0; i < 5 && still_named(held, lock_); ++i) std::this_thread::sleep_for(kClaimPause);
    retry_reason_ = lock_ + " keeps changing: another rec2nc is starting on it";
    if (!still_named(held, lock_)) return false;
    throw ToolError(cannot + partial_ + " is being written by " + process_text(w) +
                    ", which is still running: wait for it to end, or name another output");
  }
  if (locked != 0 && !no_locks(lock_err)) throw ToolError(cannot + lock_ + ": " + std::strerror(lock_err));
  // Only this host's processes can be known dead: by the lock, or where the
  // file system takes no locks, by the process id.
  const std::string host = this_host();
  if (w.host != host) {
    throw ToolError(cannot + partial_ + " was made by " + process_text(w) +
                    ", which this host cannot see: if that run has ended, remove " + partial_ + " and " + lock_);
  }
  if (locked != 0) {
    char* end = nullptr;
    const long pid = std::strtol(w.pid.c_str(), &end, 10);
    const bool dead = pid > 0 && end && *end == '\0' && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (!dead) {
      throw ToolError(cannot + partial_ + " is being written by " + process_text(w) +
                      ", which is still running: wait for it to end, or name another output");
    }
  }

  // Its writer has ended without removing its files: the partial file goes
  // when it is the one the side file names, and is not an input.
  struct stat partial;
  const bool exists = ::lstat(partial_.c_str(), &partial) == 0;
  const bool theirs = exists && w.has_partial && S_ISREG(partial.st_mode) && same_file(partial, w.dev, w.ino);
  if (theirs) {
    for (const std::string& input : inputs) {
      struct stat in;
      if (::stat(input.c_str(), &in) == 0 && in.st_dev == partial.st_dev && in.st_ino == partial.st_ino) {
        throw ToolError(cannot + partial_ + ", left by " + process_text(w) +
                        ", which no longer runs, is also an input: it is not removed");
      }
    }
  }
  if (theirs && ::unlink(partial_.c_str()) != 0 && errno != ENOENT)
    throw ToolError(cannot + partial_ + ": " + std::strerror(errno));
  if (still_named(held, lock_) && ::unlink(lock_.c_str()) != 0 && errno != ENOENT)
    throw ToolError(cannot + lock_ + ": " + std::strerror(errno));
  if (exists && !theirs)
    throw ToolError(cannot + "the temporary file " + partial_ + " is in the way (rec2nc did not make it)");
  if (theirs) {
    std::fprintf(stderr, "rec2nc: note: %s was left by %s, which no longer runs: it is replaced\n", partial_.c_str(),
                 process_text(w).c_str());
  }
  retry_reason_ = lock_ + " keeps changing: another rec2nc is starting on it";
  return false;
}

void PartialOutput::release() {
  if (made_) {
    struct stat st;
    if (::lstat(partial_.c_str(), &st) == 0 && same_file(st, dev_, ino_)) ::unlink(partial_.c_str());
    made_ = false;
  }
  if (lock_fd_ >= 0) {
    if (still_named(lock_fd_, lock_)) ::unlink(lock_.c_str());
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

PartialOutput::~PartialOutput() { release(); }

void PartialOutput::commit() {
  if (std::rename(partial_.c_str(), path_.c_str()) != 0)
    throw ToolError(path_ + ": cannot write it: " + std::strerror(errno));
  made_ = false;
  release();
}

bool read_at_most(int fd, std::size_t limit, std::string& text) {
  text.assign(limit + 1, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return true;
}

std::string storage_cause(int err, const std::string& file) {
  if (err == ENOSPC || err == EDQUOT || err == EFBIG || err == EIO || err == EROFS) return std::strerror(err);
  struct statvfs v;
  if (::statvfs(folder_of(file).c_str(), &v) == 0 && (::geteuid() == 0 ? v.f_bfree : v.f_bavail) == 0)
    return std::strerror(ENOSPC);
  return "";
}

std::string with_storage_cause(const std::string& what, int err, const std::string& file) {
  const std::string cause = storage_cause(err, file);
  return cause.empty() ? what : what + ": " + cause;
}

}  // namespace nephrun::tools
