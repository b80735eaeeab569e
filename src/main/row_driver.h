// Work of a step spread over threads: the rows of the physics and the
// packing of the output fields on a pool of workers, and the lanes of the
// step pipeline (one thread each for the next step's reads and the last
// step's writes). The threads started here never print or end the run
// themselves (jobctl/thread_role.h).
//
// Each worker owns its row storage; a row writes only its own points of the
// whole-field arrays and a field task only its own field and buffer, so the
// results do not depend on the number of threads or on which thread takes
// which task.
#pragma once

#include <condition_variable>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/thread_safety.h"
#include "main/fpe.h"
#include "main/rows.h"

namespace nephrun {

// A fixed set of threads, the calling thread among them; the others have the
// role PoolWorker (jobctl/thread_role.h): their tasks may not print a log
// line nor end the run.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // task(worker, index) for index = 0 ... count - 1, on all the workers
  // (worker 0 is the calling thread); returns when every task is done. The
  // task is called through a reference to it: nothing is allocated per call.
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

// The rows of a step on a worker pool, each worker with its row storage.
class RowDriver {
 public:
  // threads = 0: the number from OMP_NUM_THREADS, else the machine's cores.
  explicit RowDriver(const RunSettings& s, int threads = 0);
  ~RowDriver();
  RowDriver(const RowDriver&) = delete;
  RowDriver& operator=(const RowDriver&) = delete;

  // Rows 1 ... nrows of step `step` (as the error line names it), from the
  // inputs in to the fields f. A trap
  // ends the work of its row; the first trapping row is reported (code 0:
  // none), as running the rows in order would find it.
  FpTrap run(const RunSettings& s, integer msg, const RowInputs& in, FieldArrays& f, integer nrows, integer step);
  // The extremes each row of the last run left of the field at `index` of
  // the step's fields (output_field_index, main/rows.h), gathered_rows() of
  // them in row order; null when the last run gathered none (a grid whose
  // rows times fields outnumber the largest grid's: its fields are searched
  // when they are packed).
  const FieldExtremes* row_extremes(integer index) const;
  integer gathered_rows() const { return gathered_rows_; }

  WorkerPool& pool() { return pool_; }
  int threads() const { return pool_.threads(); }

 private:
  WorkerPool pool_;
  std::vector<RowStorage*> storage_;
  std::vector<FpTrap> traps_;
  std::vector<FieldExtremes> extremes_;  // field k of row r at [k * rows + r - 1]
  integer gathered_rows_ = 0;
};

// A piece of work for a pipeline lane: what it does and what it works on,
// handed over as one typed value at the start.
class LaneWork {
 public:
  virtual void run() = 0;

 protected:
  ~LaneWork() = default;
};

// One thread of the step pipeline that runs one piece of work at a time, with
// the program's floating-point settings; its role is PipelineLane
// (jobctl/thread_role.h): its work runs as held stages (main/stage.h).
class PipelineLane {
 public:
  PipelineLane();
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

  Mutex mutex_;
  std::condition_variable changed_;
  LaneWork* work_ GUARDED_BY(mutex_) = nullptr;
  bool busy_ GUARDED_BY(mutex_) = false;
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};


}  // namespace nephrun
