// Which threads may print a log line or end the run.
//
// The log and the end of the run belong to the committing thread: the thread
// that runs the program, given that role where the program starts (and the
// thread of a tool that drives the record library in process, tools'
// start_tool). A thread has no role until it is given one: any thread that
// nobody gave a role (a tool's own workers, a poller, a thread of a test)
// may not print a log line nor end the run. The threads the program
// starts for its own work say what they are when they start:
//
//   PoolWorker    a worker of a pool (rows, packing, hand-over of records,
//                 the writes of the run's last step). Its work never prints
//                 and never ends the run.
//   PipelineLane  a lane of the step pipeline (the next step's reads, the
//                 writes of the step before). Its work runs as stages whose
//                 lines and end are held (held_end.h) and released by the
//                 committing thread in their turn.
//
// On a thread of either role, or of none, a log line or an end of the run (xit,
// fatal_error, abort_run, end_run_normally, release) is allowed only while a
// holding is set up on that thread (HoldEnds), which keeps it instead of
// printing or ending. Any other call is a programming error: it stops the
// process at once, in every build, with one line on standard error that
// names the role and what was asked, and without flushing the units (they
// belong to the committing thread, which may be writing them at that very
// moment).
//
// The one end that does not wait for its turn is a floating-point trap
// outside every return point (main/fpe.h): the handler ends the run from the
// thread that trapped. The threads of the program run all their arithmetic
// inside a return point, so it reaches only the committing thread.
#pragma once

#include <string>

namespace nephrun {

enum class ThreadRole { None, Committing, PoolWorker, PipelineLane };

// Sets the calling thread's role (threads start with None).
void set_this_thread_role(ThreadRole role);
ThreadRole this_thread_role();

// Gives the calling thread a role for the object's lifetime; the role it had
// comes back on destruction. For a thread that drives the record library for
// a while (a dataset laid out from a caller's thread, one at a time).
class ScopedThreadRole {
 public:
  explicit ScopedThreadRole(ThreadRole role);
  ~ScopedThreadRole();
  ScopedThreadRole(const ScopedThreadRole&) = delete;
  ScopedThreadRole& operator=(const ScopedThreadRole&) = delete;

 private:
  ThreadRole outer_;
};

// Stops the process with the role's message unless the calling thread may
// print a log line or end the run with no holding set up. `what` names the
// call ("a log line", "an end of the run").
void check_may_print_or_end(const char* what);

// Stops the process at once with "nephrun: programming error: " and `what`
// on standard error, without flushing the units.
[[noreturn]] void programming_error(const std::string& what);

}  // namespace nephrun
