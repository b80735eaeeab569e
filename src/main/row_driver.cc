#include "main/row_driver.h"

#include <cstdlib>
#include <new>

#include "common/scope_exit.h"
#include "common/thread_count.h"
#include "jobctl/thread_role.h"
#include "main/fpe.h"

namespace nephrun {

WorkerPool::WorkerPool(int threads) {
  for (int k = 1; k < threads; ++k) workers_.emplace_back(&WorkerPool::work, this, k);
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
    call(task, id, index);
  }
}

void WorkerPool::work(int id) {
  set_this_thread_role(ThreadRole::PoolWorker);
  enable_fp_traps();  // every worker runs with the main thread's settings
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

namespace {

RowStorage* new_row_storage() {
  // Zeroed pages from the system, touched only where a grid uses them.
  void* p = std::calloc(1, sizeof(RowStorage));
  if (!p) throw std::bad_alloc();
  auto* w = static_cast<RowStorage*>(p);
  init_row_storage(*w);
  return w;
}

int row_threads(int threads) { return threads > 0 ? threads : default_thread_count(); }

}  // namespace

RowDriver::RowDriver(const RunSettings&, int threads) : pool_(row_threads(threads)) {
  for (int k = 0; k < pool_.threads(); ++k) storage_.push_back(new_row_storage());
}

RowDriver::~RowDriver() {
  for (auto* w : storage_) std::free(w);
}

// As many row extremes as the largest grid's rows have of its fields.
constexpr integer kGatheredExtremes = (maxx / maxi) * (2 + 7 * maxl + 3 * maxblocks);

FpTrap RowDriver::run(const RunSettings& s, integer msg, const RowInputs& in, FieldArrays& f, integer nrows,
                      integer step) {
  traps_.assign(static_cast<std::size_t>(nrows), FpTrap{});
  const integer fields = output_field_count(s);
  gathered_rows_ = nrows >= 1 && nrows * fields <= kGatheredExtremes ? nrows : 0;
  if (extremes_.size() < static_cast<std::size_t>(gathered_rows_ * fields))
    extremes_.resize(static_cast<std::size_t>(gathered_rows_ * fields));
  FieldExtremes* const extremes = gathered_rows_ > 0 ? extremes_.data() : nullptr;
  pool_.parallel_for(nrows, [&](int worker, integer index) {
    set_fp_context_step(step);
    set_fp_context_row(index + 1);
    auto row = [&] {
      process_row(s, msg, in, f, *storage_[static_cast<std::size_t>(worker)], index + 1,
                  extremes ? extremes + index : nullptr, gathered_rows_);
    };
    traps_[static_cast<std::size_t>(index)] = run_trapping(row);
    set_fp_context_row(0);
  });
  for (const FpTrap& trap : traps_)
    if (trap.code != 0) return trap;
  return FpTrap{};
}

const FieldExtremes* RowDriver::row_extremes(integer index) const {
  if (gathered_rows_ == 0) return nullptr;
  return &extremes_[static_cast<std::size_t>(index * gathered_rows_)];
}

PipelineLane::PipelineLane() : thread_(&PipelineLane::run, this) {}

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
  enable_fp_traps();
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
