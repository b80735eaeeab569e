#include "nc2rec/pipeline.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "history/units.h"
#include "jobctl/units.h"
#include "nc2rec/step.h"
#include "pool/pool.h"
#include "recio/recio.h"

namespace nephrun::nc2rec {

namespace {

// Work of a lane whose failure is a value: work that throws on a lane ends
// the process, so what step() throws (a ToolError of a value or of the
// netCDF library, a LibraryStop, std::bad_alloc) is kept here.
struct KeptWork : LaneWork {
  std::exception_ptr error;
  void run() final {
    try {
      step();
    } catch (...) {
      error = std::current_exception();
    }
  }
  virtual void step() = 0;

 protected:
  ~KeptWork() = default;
};

// Step `step` of the plan read into `raw`.
struct ReadStep final : KeptWork {
  explicit ReadStep(const Plan& p) : plan(p) {}
  void step() override { read_step(plan, at, *raw); }
  const Plan& plan;
  std::size_t at = 0;
  RawStep* raw = nullptr;
};

// The fields queued in `out` packed on `pool` and written.
struct WriteStep final : KeptWork {
  WriteStep(const Plan& p, WorkerPool& w) : plan(p), pool(w) {}
  void step() override { write_step(plan, pool, *out); }
  const Plan& plan;
  WorkerPool& pool;
  StepOut* out = nullptr;
};

// A thread beside the tool's, started once for the run, and the work it
// runs one at a time. finish() waits for the work and throws on the tool's
// thread what the work threw.
template <class Work>
class StepLane {
 public:
  template <class... Args>
  explicit StepLane(Args&&... args) : work_(std::forward<Args>(args)...) {}
  Work& work() { return work_; }
  void start() {
    busy_ = true;
    lane_.start(work_);
  }
  // False when no work was started since the last finish.
  bool finish() {
    if (!busy_) return false;
    lane_.wait();
    busy_ = false;
    if (std::exception_ptr e = std::exchange(work_.error, nullptr)) std::rethrow_exception(e);
    return true;
  }

 private:
  Work work_;
  bool busy_ = false;
  // Declared last: on every way out its work is done and it is joined
  // before the work dies.
  PipelineLane lane_;
};

}  // namespace

void write_steps(const Plan& plan, const FileSet& folder) {
  constexpr const integer(&units)[6] = unit::kInputs;
  for (std::size_t k = 0; k < 6; ++k) connect_unit(units[k], folder.temporary(k), UnitForm::Binary);
  const bool progress = ::isatty(2) != 0;
  const std::size_t steps = plan.steps();
  // The threads of the conversion and of the writes, started once: a step
  // is converted while the one before is written.
  WorkerPool converting(static_cast<int>(plan.threads)), writing_pool(static_cast<int>(plan.threads));
  StepConverter converter(plan, converting);
  RawStep raw[2];
  StepOut out[2];
  // The lanes of the reads (one reader at a time: the netCDF library is not
  // made for more) and of the writes, started once for the run. Declared
  // after the steps and the pools their work uses: however the run ends
  // here, the work started is done before those die.
  StepLane<ReadStep> reading(plan);
  StepLane<WriteStep> writing(plan, writing_pool);
  const auto read = [&](std::size_t s) {
    reading.work().at = s;
    reading.work().raw = &raw[s % 2];
    reading.start();
  };
  // The writes of a step done; a write that failed there ends the run here,
  // on the tool's thread, as the field's write would have.
  const auto writes_done = [&] {
    if (!writing.finish()) return;
    const StepOut& done = *writing.work().out;
    if (done.failed_unit != 0) report_write_failure(done.failed_unit, done.failed_write);
  };
  read(0);
  for (std::size_t s = 0; s < steps; ++s) {
    reading.finish();
    if (s + 1 < steps) read(s + 1);
    converter.convert(s, raw[s % 2], out[s % 2]);
    // Step s - 1 written (its values free for step s + 1), step s on its way.
    writes_done();
    writing.work().out = &out[s % 2];
    writing.start();
    if (progress) std::fprintf(stderr, "\rnc2rec: step %zu of %zu", s + 1, steps);
  }
  writes_done();
  if (progress) std::fprintf(stderr, "\n");
  for (integer u : units) close_unit(u);
}

}  // namespace nephrun::nc2rec
