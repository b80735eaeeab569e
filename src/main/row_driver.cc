#include "main/row_driver.h"

#include <cstdlib>
#include <new>

#include "main/fpe.h"

namespace nephrun {

int default_thread_count() {
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    char* end = nullptr;
    long n = std::strtol(env, &end, 10);
    if (end != env && n >= 1 && n <= 1024) return static_cast<int>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n >= 1 ? static_cast<int>(n) : 1;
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

}  // namespace

RowDriver::RowDriver(const RunSettings& s, int threads) {
  if (threads <= 0) threads = default_thread_count();
  if (threads > s.ilat) threads = static_cast<int>(s.ilat);
  if (threads < 1) threads = 1;
  for (int k = 0; k < threads; ++k) storage_.push_back(new_row_storage());
  for (int k = 1; k < threads; ++k) workers_.emplace_back(&RowDriver::work, this, k);
}

RowDriver::~RowDriver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : workers_) t.join();
  for (auto* w : storage_) std::free(w);
}

void RowDriver::take_rows(RowStorage& w) {
  for (;;) {
    integer r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (next_row_ > nrows_) return;
      r = next_row_++;
    }
    set_fp_context_row(r);
    process_row(*settings_, msg_, *fields_, w, r);
  }
}

void RowDriver::work(int id) {
  enable_fp_traps();  // every worker runs with the main thread's settings
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    take_rows(*storage_[static_cast<std::size_t>(id)]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

void RowDriver::run(const RunSettings& s, integer msg, FieldArrays& f, integer nrows) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = &s;
    msg_ = msg;
    fields_ = &f;
    nrows_ = nrows;
    next_row_ = 1;
    busy_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  start_.notify_all();
  take_rows(*storage_[0]);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  set_fp_context_row(0);
}

}  // namespace nephrun
