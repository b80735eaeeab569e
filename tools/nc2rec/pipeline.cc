#include "nc2rec/pipeline.h"

#include <unistd.h>

#include <cstdio>
#include <future>

#include "history/units.h"
#include "jobctl/units.h"
#include "nc2rec/step.h"
#include "recio/recio.h"

namespace nephrun::nc2rec {

void write_steps(const Plan& plan, const FileSet& folder) {
  constexpr const integer(&units)[6] = unit::kInputs;
  for (std::size_t k = 0; k < 6; ++k) connect_unit(units[k], folder.temporary(k), UnitForm::Binary);
  const bool progress = ::isatty(2) != 0;
  const std::size_t steps = plan.steps();
  // One reader at a time (the netCDF library is not made for more).
  // The threads of the conversion and of the writes, started once: a step
  // is converted while the one before is written.
  WorkerPool converting(static_cast<int>(plan.threads)), writing_pool(static_cast<int>(plan.threads));
  StepConverter converter(plan, converting);
  RawStep raw[2];
  StepOut out[2];
  std::future<void> next = std::async(std::launch::async, [&] { read_step(plan, 0, raw[0]); });
  std::future<void> writing;
  std::size_t writing_out = 0;
  // The writes of a step done; a write that failed there ends the run here,
  // on the tool's thread, as the field's write would have.
  const auto writes_done = [&] {
    if (!writing.valid()) return;
    writing.get();
    const StepOut& done = out[writing_out];
    if (done.failed_unit != 0) report_write_failure(done.failed_unit, done.failed_write);
  };
  for (std::size_t s = 0; s < steps; ++s) {
    next.get();
    if (s + 1 < steps) next = std::async(std::launch::async, [&, s] { read_step(plan, s + 1, raw[(s + 1) % 2]); });
    converter.convert(s, raw[s % 2], out[s % 2]);
    // Step s - 1 written (its values free for step s + 1), step s on its way.
    writes_done();
    writing_out = s % 2;
    writing = std::async(std::launch::async, [&, s] { write_step(plan, writing_pool, out[s % 2]); });
    if (progress) std::fprintf(stderr, "\rnc2rec: step %zu of %zu", s + 1, steps);
  }
  writes_done();
  if (progress) std::fprintf(stderr, "\n");
  for (integer u : units) close_unit(u);
}

}  // namespace nephrun::nc2rec
