// Threads started once and given work many times: a pool of workers that
// runs a count of tasks and returns when all are done, and a lane that runs
// one piece of work at a time beside the thread that starts it. No thread
// is started per call.
//
// What the threads may do is their role (jobctl/thread_role.h): a pool's
// workers are PoolWorker, a lane is PipelineLane; neither prints a log line
// nor ends the run outside a holding. A user that wants more set up on each
// thread as it starts (the program's floating-point traps) passes a
// ThreadStart, run on the new thread before any work.
//
// A task that throws on a worker other than the calling thread ends the
// process, as would work of a lane that throws: a user whose tasks may fail
// keeps the failure as a value and looks at it once the call returns.
#pragma once

#include <condition_variable>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/numeric.h"
#include "common/thread_safety.h"

namespace nephrun {

// Set up on each thread a pool or a lane starts, before its first work.
using ThreadStart = void (*)();

// A fixed set of threads, the calling thread among them; the others have the
// role PoolWorker (jobctl/thread_role.h): their tasks may not print a log
// line nor end the run. Where a thread cannot be started (a limit on memory
// or threads), the pool has the threads started before it: the work of a
// call is the same on fewer threads.
class WorkerPool {
 public:
  explicit WorkerPool(int threads, ThreadStart start = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // task(worker, index) for index = 0 ... count - 1, on all the workers
  // (worker 0 is the calling thread); returns when every task is done. The
  // task is called through a reference to it: nothing is allocated per call.
  // One call at a time: a pool is driven by one thread.
  template <class Task>
  void parallel_for(integer count, Task&& task) {
    using Callable = std::remove_reference_t<Task>;
    run(
        count, [](void* t, int worker, integer index) { (*static_cast<Callable*>(t))(worker, index); },
        const_cast<void*>(static_cast<const void*>(&task)));
  }
  int threads() const { return static_cast<int>(workers_.size()) + 1; }

 private:
  using TaskCall = void (*)(void*, int, integer);
  void run(integer count, TaskCall call, void* task) EXCLUDES(mutex_);
  void work(int id) EXCLUDES(mutex_);
  void take_tasks(int id) EXCLUDES(mutex_);

  const ThreadStart start_thread_;
  std::vector<std::thread> workers_;
  Mutex mutex_;
  std::condition_variable start_, done_;
  // The call of the current run and its tasks: set by run() under the lock
  // before the generation changes, taken by each worker under the lock.
  unsigned long generation_ GUARDED_BY(mutex_) = 0;
  int busy_ GUARDED_BY(mutex_) = 0;  // workers not yet done with the generation
  bool stop_ GUARDED_BY(mutex_) = false;
  TaskCall call_ GUARDED_BY(mutex_) = nullptr;
  void* task_ GUARDED_BY(mutex_) = nullptr;
  integer count_ GUARDED_BY(mutex_) = 0;
  integer next_ GUARDED_BY(mutex_) = 0;  // the next task to take
};

// A piece of work for a pipeline lane: what it does and what it works on,
// handed over as one typed value at the start.
class LaneWork {
 public:
  virtual void run() = 0;

 protected:
  ~LaneWork() = default;
};

// One thread beside the caller that runs one piece of work at a time; its
// role is PipelineLane (jobctl/thread_role.h): its work runs as held stages
// (the program's main/stage.h).
class PipelineLane {
 public:
  explicit PipelineLane(ThreadStart start = nullptr);
  ~PipelineLane();
  PipelineLane(const PipelineLane&) = delete;
  PipelineLane& operator=(const PipelineLane&) = delete;

  // Starts work.run() on the lane's thread (the last work must be finished);
  // the caller keeps the work alive until wait() returns.
  void start(LaneWork& work);
  // Waits until the work has returned.
  void wait();

 private:
  void run();

  const ThreadStart start_thread_;
  Mutex mutex_;
  std::condition_variable changed_;
  LaneWork* work_ GUARDED_BY(mutex_) = nullptr;
  bool busy_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace nephrun
