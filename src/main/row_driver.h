// Runs the row diagnostics of a step over all rows, on one or more threads.
//
// Each thread owns its row storage; the rows write only their own points of
// the whole-field arrays, so the results do not depend on the number of
// threads or on which thread takes which row.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "main/run_state.h"

namespace nephrun {

class RowDriver {
 public:
  // threads = 0: the number from OMP_NUM_THREADS, else the machine's cores;
  // never more than the grid's rows.
  explicit RowDriver(const RunSettings& s, int threads = 0);
  ~RowDriver();
  RowDriver(const RowDriver&) = delete;
  RowDriver& operator=(const RowDriver&) = delete;

  // Rows 1 ... nrows of the step.
  void run(const RunSettings& s, integer msg, FieldArrays& f, integer nrows);

  int threads() const { return static_cast<int>(storage_.size()); }

 private:
  void work(int id);
  void take_rows(RowStorage& w);

  std::vector<RowStorage*> storage_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  unsigned long generation_ = 0;
  int busy_ = 0;
  bool stop_ = false;
  // The step being processed.
  const RunSettings* settings_ = nullptr;
  integer msg_ = 0;
  FieldArrays* fields_ = nullptr;
  integer nrows_ = 0;
  integer next_row_ = 0;  // guarded by mutex_
};

// The thread count asked for by the environment (OMP_NUM_THREADS), else the
// machine's cores.
int default_thread_count();

}  // namespace nephrun
