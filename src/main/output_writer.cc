#include "main/output_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

#include "history/messages.h"
#include "history/units.h"
#include "jobctl/namewords.h"
#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "main/large_pages.h"
#include "recio/recio.h"

namespace nephrun {

namespace {

// Every output is written at one density.
constexpr integer kOutputDensity = history::output_field(0).density;
static_assert(
    [] {
      for (std::size_t k = 0; k < history::kOutputCount; ++k)
        if (history::output_field(k).density != kOutputDensity) return false;
      return true;
    }(),
    "the outputs share one packing density");

}  // namespace

OutputLabels output_labels(const RecordLabel& lnsp, const RecordLabel& last_moisture) {
  OutputLabels labels{lnsp, last_moisture};
  labels.step.words[kLabelPack] = kOutputDensity;
  labels.step.words[kLabelLevel] = 1;
  labels.level.words[kLabelPack] = kOutputDensity;
  return labels;
}

void EncodedStep::clear() { jobs_.clear(); }

void EncodedStep::add(integer unit, const char* name, real* field, const RecordLabel& label, bool print,
                      const FieldExtremes* parts, integer nparts) {
  Job job{unit, label, field, print, parts, nparts, 0, 0, 0};
  job.label.words[kLabelName] = nc4to8(name);
  jobs_.push_back(job);
}

FpTrap EncodedStep::pack(WorkerPool& pool, integer step, PackValues values) {
  // Every field of a step has the same label shape, so the sizes are known
  // before packing; each field's bytes start where the last one's end.
  std::size_t total = 0;
  integer words = 0;
  for (Job& job : jobs_) {
    integer len = 0, nwds = 0, npack = 0;
    lblchk(len, nwds, npack, job.label.data());
    words = max_of(words, len);
    job.offset = total;
    total += encoded_field_bytes(job.label.data());
  }
  if (capacity_ < total) {
    // What the buffer held is not needed: the writes of the step it held are
    // over. The new storage is touched first by the encoding, in large pages
    // where the kernel grants them.
    bytes_.reset();
    bytes_.reset(new unsigned char[total]);
    capacity_ = total;
    advise_large_pages(bytes_.get(), total);
  }
  const std::size_t per_worker = static_cast<std::size_t>(words);
  if (words_.size() < per_worker * static_cast<std::size_t>(pool.threads()))
    words_.resize(per_worker * static_cast<std::size_t>(pool.threads()));
  traps_.assign(jobs_.size(), FpTrap{});
  // The workers may neither print nor end the run (jobctl/thread_role.h).
  // recpk2 does either only for a label that asks for a density beyond 4 or
  // of 3 (its warnings, and the once-per-run flags they set) or for a record
  // larger than its buffer; each worker's buffer holds the largest record of
  // the step, so the density is all that is left to check, here, before any
  // worker packs.
  for (const Job& job : jobs_) {
    const integer density = job.label.pack();
    if (density > 4 || density < -4 || density == 3 || density == -3)
      programming_error("a field queued for packing at density " + std::to_string(density) +
                        ", whose packing would print on a pool worker");
  }

  pool.parallel_for(static_cast<integer>(jobs_.size()), [&](int worker, integer k) {
    Job& job = jobs_[static_cast<std::size_t>(k)];
    integer* buffer = &words_[static_cast<std::size_t>(worker) * per_worker];
    set_fp_context_step(step);
    set_fp_context_row(0);
    auto work = [&] {
      job.label.copy_to(buffer);
      if (job.parts) {
        FieldExtremes known;
        for (integer p = 0; p < job.nparts; ++p) known = combine_extremes(known, job.parts[p]);
        recpk2(buffer, words - 8, job.field, &known, PackAdvisories::OncePerRun, values);
      } else {
        recpk2(buffer, words - 8, job.field, nullptr, PackAdvisories::OncePerRun, values);
      }
      encode_field(buffer, &bytes_[job.offset], job.label_bytes, job.total_bytes);
    };
    traps_[static_cast<std::size_t>(k)] = run_trapping(work);
  });
  for (const FpTrap& trap : traps_)
    if (trap.code != 0) return trap;
  return FpTrap{};
}

void EncodedStep::write() const {
  for (const Job& job : jobs_) {
    write_encoded_field(job.unit, &bytes_[job.offset], job.label_bytes, job.total_bytes);
    if (job.print) print_label_line(job.label.data());
  }
}

void EncodedStep::write_units_at_once(WorkerPool& pool) {
  const integer n = static_cast<integer>(jobs_.size());
  constexpr integer kNone = std::numeric_limits<integer>::max();
  // The units in the order of their first field.
  std::vector<integer> units;
  for (const Job& job : jobs_)
    if (std::find(units.begin(), units.end(), job.unit) == units.end()) units.push_back(job.unit);
  writes_.assign(jobs_.size(), EncodedWrite{});
  std::vector<unsigned char> tried(jobs_.size(), 0);  // bytes: set by different workers
  // The first failure found so far: a unit stops at a field past it, all of
  // whose earlier fields it has written.
  std::atomic<integer> first{kNone};
  pool.parallel_for(static_cast<integer>(units.size()), [&](int, integer u) {
    const integer unit = units[static_cast<std::size_t>(u)];
    for (integer k = 0; k < n; ++k) {
      const Job& job = jobs_[static_cast<std::size_t>(k)];
      if (job.unit != unit) continue;
      if (k > first.load(std::memory_order_relaxed)) return;
      tried[static_cast<std::size_t>(k)] = 1;
      EncodedWrite& w = writes_[static_cast<std::size_t>(k)];
      w = try_write_encoded_field(unit, &bytes_[job.offset], job.label_bytes, job.total_bytes);
      if (w.code != 0) {
        integer seen = first.load(std::memory_order_relaxed);
        while (k < seen && !first.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  const integer failed = first.load();
  if (failed != kNone) {
    // Every other unit loses what it wrote past the failed field, the field
    // cut short by a failure of its own included; such a unit is closed, as
    // if the run had ended before it went on.
    for (integer unit : units) {
      if (unit == jobs_[static_cast<std::size_t>(failed)].unit) continue;
      for (integer k = failed + 1; k < n; ++k) {
        const std::size_t j = static_cast<std::size_t>(k);
        if (jobs_[j].unit != unit) continue;
        if (tried[j]) {
          const std::string path = unit_file(unit)->path();
          close_unit(unit);
          ::truncate(path.c_str(), static_cast<off_t>(writes_[j].start));
        }
        break;
      }
    }
  }
  for (integer k = 0; k < n; ++k) {
    const Job& job = jobs_[static_cast<std::size_t>(k)];
    if (k == failed) report_write_failure(job.unit, writes_[static_cast<std::size_t>(k)]);
    if (job.print) print_label_line(job.label.data());
  }
}

}  // namespace nephrun
