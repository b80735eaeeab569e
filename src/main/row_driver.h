// The rows of the physics spread over a pool of workers (pool/pool.h),
// which also packs the output fields; the pool's threads, and the lanes of
// the step pipeline, run with the program's floating-point settings
// (main/fpe.h). The threads never print or end the run themselves
// (jobctl/thread_role.h).
//
// Each worker owns its row storage; a row writes only its own points of the
// whole-field arrays and a field task only its own field and buffer, so the
// results do not depend on the number of threads or on which thread takes
// which task.
#pragma once

#include <vector>

#include "common/by_name.h"
#include "main/fpe.h"
#include "main/rows.h"
#include "pool/pool.h"

namespace nephrun {

// The rows a run of the driver takes: msg as each row takes it (RowTask,
// main/rows.h), rows 1 ... nrows, of step `step` as the error line names it.
struct StepRows {
  ByName by_name = {};
  integer msg;
  integer nrows;
  integer step;
};

// The order in which the workers take the rows of a step: task t is row
// (t * stride) mod nrows + 1, for the stride that row_stride gives. Rows next
// to each other share a cache line at their ends in every level of every
// field (a row of 193 values is not a whole number of lines), and the
// extremes of neighbouring rows lie side by side: rows taken at once by
// different workers would pass those lines from core to core as they write
// them. With the stride, no two rows taken within 2 x threads tasks of each
// other are neighbours. Stride 1 (the rows in order) for one thread, and
// wherever no stride below nrows keeps neighbours that far apart.
integer row_stride(integer nrows, int threads);

// The rows of a step on a worker pool, each worker with its row storage.
class RowDriver {
 public:
  // threads = 0: the number from OMP_NUM_THREADS, else the machine's cores.
  explicit RowDriver(const RunSettings& s, int threads = 0);
  ~RowDriver();
  RowDriver(const RowDriver&) = delete;
  RowDriver& operator=(const RowDriver&) = delete;

  // The rows of the step, from the inputs in to the fields f. A trap ends
  // the work of its row; the first trapping row is reported (code 0: none),
  // as running the rows in order would find it.
  FpTrap run(const RunSettings& s, const RowInputs& in, FieldArrays& f, const StepRows& rows);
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
  std::vector<RowStorageBuffer> storage_;
  std::vector<FpTrap> traps_;
  std::vector<FieldExtremes> extremes_;  // field k of row r at [k * rows + r - 1]
  integer gathered_rows_ = 0;
};

}  // namespace nephrun
