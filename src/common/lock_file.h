// The text of a lock file (who holds it), read and written through the
// descriptor the flock is taken on, and the host a holder names.
#pragma once

#include <string>

namespace nephrun {

// The whole file of descriptor `fd`, from its start.
std::string read_lock_text(int fd);
// Replaces the file of `fd` by `text`; false (errno set) when it cannot.
bool write_lock_text(int fd, const std::string& text);
// This machine's host name.
std::string host_name();

}  // namespace nephrun
