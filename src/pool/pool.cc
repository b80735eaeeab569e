/*
 * Runs indexed tasks on a pool of threads, and single work items on one background thread. In the
 * pool, run publishes a call under the mutex; the workers and the calling thread then draw indices
 * from a shared counter until none is left. The lane has one slot: start fills it and wait blocks
 * until the item has run.
 */
#include "pool/pool.h"

#include <new>
#include <system_error>

#include "common/scope_exit.h"
#include "jobctl/thread_role.h"

namespace nephrun {

// A failed thread start ends the loop and leaves a smaller pool, which still works because run
// counts the workers that exist. With threads = 4 the workers get ids 1 to 3; the caller is 0.
WorkerPool::WorkerPool(int threads, ThreadStart start) : start_thread_(start) {
  try {
    if (threads > 1) workers_.reserve(static_cast<std::size_t>(threads - 1));
    for (int k = 1; k < threads; ++k) workers_.emplace_back(&WorkerPool::work, this, k);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

WorkerPool::~WorkerPool() {
  {
    const MutexLock lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : workers_) t.join();
}

void WorkerPool::take_tasks(int id) {
  for (;;) {
    integer index;
    TaskCall call;
    void* task;
    {
      const MutexLock lock(mutex_);
      if (next_ >= count_) return;
      index = next_++;
      call = call_;
      task = task_;
    }
    // Called without the lock, so tasks run concurrently.
    call(task, id, index);
  }
}

void WorkerPool::work(int id) {
  set_this_thread_role(ThreadRole::PoolWorker);
  if (start_thread_) start_thread_();
  unsigned long seen = 0;
  for (;;) {
    {
      MutexLock lock(mutex_);
      while (!stop_ && generation_ == seen) lock.wait(start_);
      if (stop_) return;
      seen = generation_;
    }
    take_tasks(id);
    {
      const MutexLock lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

void WorkerPool::run(integer count, TaskCall call, void* task) {
  {
    const MutexLock lock(mutex_);
    call_ = call;
    task_ = task;
    count_ = count;
    next_ = 0;
    // Every worker checks in, even one that finds no index left, so none still reads these fields
    // when the next run overwrites them.
    busy_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  start_.notify_all();
  // However this thread's share of the tasks ends (an exception of a task
  // included), the other workers are waited for: their tasks use what the
  // caller owns.
  const ScopeExit wait_for_workers([this] {
    MutexLock lock(mutex_);
    while (busy_ != 0) lock.wait(done_);
  });
  take_tasks(0);
}

PipelineLane::PipelineLane(ThreadStart start) : start_thread_(start), thread_(&PipelineLane::run, this) {}

PipelineLane::~PipelineLane() {
  {
    const MutexLock lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PipelineLane::start(LaneWork& work) {
  {
    const MutexLock lock(mutex_);
    // Only the pointer is kept: the item must live until wait returns, and another start before
    // then would replace it.
    work_ = &work;
    busy_ = true;
  }
  changed_.notify_all();
}

void PipelineLane::wait() {
  MutexLock lock(mutex_);
  while (busy_) lock.wait(changed_);
}

void PipelineLane::run() {
  set_this_thread_role(ThreadRole::PipelineLane);
  if (start_thread_) start_thread_();
  for (;;) {
    LaneWork* work;
    {
      MutexLock lock(mutex_);
      while (!stop_ && !busy_) lock.wait(changed_);
      // Work started before the stop still runs.
      if (!busy_) return;
      work = work_;
    }
    work->run();
    const MutexLock lock(mutex_);
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace nephrun
