/*
 * Keeps a role for each thread in thread-local storage, so no lock is needed, and aborts the
 * process when a thread lacking the committing role asks to print or end the run.
 */
#include "jobctl/thread_role.h"

#include <cstdlib>
#include <string>

#include "jobctl/seqfile.h"

namespace nephrun {

namespace {

thread_local ThreadRole role = ThreadRole::None;

const char* role_name(ThreadRole r) {
  switch (r) {
    case ThreadRole::None:
      return "a thread given no role";
    case ThreadRole::Committing:
      return "the committing thread";
    case ThreadRole::PoolWorker:
      return "a pool worker";
    case ThreadRole::PipelineLane:
      return "a pipeline lane";
  }
  return "an unknown thread";
}

}  // namespace

void set_this_thread_role(ThreadRole r) { role = r; }
ThreadRole this_thread_role() { return role; }

ScopedThreadRole::ScopedThreadRole(ThreadRole r) : outer_(role) { role = r; }
ScopedThreadRole::~ScopedThreadRole() { role = outer_; }

void programming_error(const std::string& what) {
  const std::string line = "nephrun: programming error: " + what + "\n";
  int err = 0;
  // Goes straight to descriptor 2, since log_line could fail its own role check and come back
  // here.
  write_all(2, line.data(), line.size(), err);
  std::abort();
}

// Looks at the role alone, so callers must divert held work first, as log_line does.
void check_may_print_or_end(const char* what) {
  if (role == ThreadRole::Committing) return;
  programming_error(std::string(what) + " on " + role_name(role) +
                    " outside a held stage; only the committing thread, or a stage whose lines and end are held,"
                    " may print a log line or end the run");
}

}  // namespace nephrun
