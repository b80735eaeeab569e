/*
 * Runs the latitude rows of a step on the worker pool and reports the trap of the lowest row that
 * had one. The constructor gives each worker a row storage; run turns each task number into a row
 * through the stride, and the task leaves its trap and extremes in slots that belong to that row
 * alone. row_extremes reads what the last run gathered, so the next run replaces it.
 */
#include "main/row_driver.h"

#include <numeric>

#include "common/thread_count.h"
#include "main/fpe.h"

namespace nephrun {

namespace {

int row_threads(int threads) { return threads > 0 ? threads : default_thread_count(); }

}  // namespace

RowDriver::RowDriver(const RunSettings&, int threads) : pool_(row_threads(threads), enable_fp_traps) {
  for (int k = 0; k < pool_.threads(); ++k) storage_.push_back(new_row_storage());
}

RowDriver::~RowDriver() = default;

// As many row extremes as the largest grid's rows have of its fields.
constexpr integer kGatheredExtremes = (maxx / maxi) * (2 + 7 * maxl + 3 * maxblocks);

integer row_stride(integer nrows, int threads) {
  if (threads <= 1) return 1;
  const integer window = 2 * static_cast<integer>(threads);
  for (integer stride = 2; stride < nrows; ++stride) {
    if (std::gcd(stride, nrows) != 1) continue;  // not a permutation of the rows
    bool apart = true;
    // With 96 rows and 4 threads the window is 8. Strides 2, 3 and 4 share a factor with 96;
    // stride 5 gives distances 5, 10 ... 35, none of them 1 or 95, so tasks 0, 1, 2 take rows 1,
    // 6, 11.
    for (integer d = 1; d < window && apart; ++d) {
      const integer step = (d * stride) % nrows;
      apart = step != 1 && step != nrows - 1;
    }
    if (apart) return stride;
  }
  return 1;
}

FpTrap RowDriver::run(const RunSettings& s, const RowInputs& in, FieldArrays& f, const StepRows& rows) {
  const integer nrows = rows.nrows;
  const integer step = rows.step;
  traps_.assign(static_cast<std::size_t>(nrows), FpTrap{});
  const integer fields = output_field_count(s);
  gathered_rows_ = nrows >= 1 && nrows * fields <= kGatheredExtremes ? nrows : 0;
  // The buffer only grows; the layout follows gathered_rows_, not its size.
  if (extremes_.size() < static_cast<std::size_t>(gathered_rows_ * fields))
    extremes_.resize(static_cast<std::size_t>(gathered_rows_ * fields));
  FieldExtremes* const extremes = gathered_rows_ > 0 ? extremes_.data() : nullptr;
  const integer order = row_stride(nrows, pool_.threads());
  pool_.parallel_for(nrows, [&](int worker, integer task) {
    const integer index = (task * order) % nrows;
    set_fp_context_step(step);
    set_fp_context_row(index + 1);
    auto row = [&] {
      process_row(s, in, f, *storage_[static_cast<std::size_t>(worker)],
                  {.msg = rows.msg,
                   .row = index + 1,
                   .extremes = extremes ? extremes + index : nullptr,
                   .stride = gathered_rows_});
    };
    traps_[static_cast<std::size_t>(index)] = run_trapping(row);
    set_fp_context_row(0);
  });
  // Scanned by row, not by finishing order, so the reported trap does not depend on scheduling.
  for (const FpTrap& trap : traps_)
    if (trap.code != 0) return trap;
  return FpTrap{};
}

const FieldExtremes* RowDriver::row_extremes(integer index) const {
  if (gathered_rows_ == 0) return nullptr;
  return &extremes_[static_cast<std::size_t>(index * gathered_rows_)];
}

}  // namespace nephrun
