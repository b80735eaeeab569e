/*
 * Reads and rewrites a small text through an open descriptor, passing explicit offsets to pread
 * and pwrite so that the descriptor's file position is neither used nor moved.
 */
#include "common/lock_file.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace nephrun {

std::string read_lock_text(int fd) {
  std::string text;
  char buf[512];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// The old text is gone once ftruncate succeeds, so a later failure leaves the file empty or
// holding only the first part of `text`.
bool write_lock_text(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string host_name() {
  // The extra zeroed byte keeps the name terminated even when gethostname fills all the rest.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace nephrun
