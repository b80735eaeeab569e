#include "main/step_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "jobctl/namewords.h"
#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "main/fpe.h"
#include "main/messages.h"
#include "main/output_writer.h"
#include "main/profile.h"
#include "main/step_reads.h"
#include "main/unit_numbers.h"
#include "main/usage.h"
#include "recio/recio.h"

namespace nephrun {

namespace {

// One step's records as read, before its rows; the pipeline reads the next
// step here while the rows of a step run on the whole-field arrays.
struct StepRecords {
  real p[maxx];  // surface pressure in Pa
  real pbltop[maxx], tconv[maxx], gcover[maxx];
  real tf[maxx * maxl], shum[maxx * maxl];
  // The step's "LNSP" label and the last "SHUM" label, which the outputs of
  // the step take their labels from.
  integer lnsp_label[kLabelWords], level_label[kLabelWords];
  integer nrows = 0;  // rows of the step's records
};

// What the outputs of a step take from its records.
struct StepLabels {
  integer lnsp[kLabelWords], level[kLabelWords];
  integer nrows = 0;
};

// The reads of the steps, in file order, with every check of their labels.
class StepReader {
 public:
  StepReader(const RunSettings& s, StepBuffers b) : s_(s), b_(b) {}

  // Reads the step after `nsets` completed ones into r. The end of unit 3 ends
  // the run normally; a history that ends early or disagrees with itself
  // ends it with its code.
  void read(integer nsets, StepRecords& r);
  // Moisture levels counted as missing in the first step.
  integer msg() const { return msg_; }

 private:
  void read_surface_field(const StepRead& read, real* field, integer nsets);

  const RunSettings& s_;
  const StepBuffers b_;
  integer msg_ = 0;
  integer first_lnsp_[kLabelWords] = {};
};

// Reads one surface field of a step. After the first step its unit may end
// (its last field then serves the later steps), but a damaged record is a
// damaged history, as on unit 3.
void StepReader::read_surface_field(const StepRead& read, real* field, integer nsets) {
  bool ok = false;
  ReadStatus how = getfld2(read.unit, field, s_.kind, -1, nc4to8(read.name), 1, b_.surface_label, maxx, ok);
  if (!ok && (nsets == 0 || !read.last_field_serves_later_steps)) xit("NEPHRUN", read.missing_code);
  if (how == ReadStatus::Damaged) {
    print_records_transferred(nsets);
    fail(-20, "UNIT " + std::to_string(read.unit) + " HOLDS A DAMAGED RECORD IN STEP " +
                  std::to_string(s_.history_steps(nsets) + 1) + ": THE HISTORY IS INCOMPLETE");
  }
  if (nsets == 0) print_label_line(b_.surface_label);
  bool same = false;
  cmplbl(0, b_.lnsp_label, 0, b_.surface_label, same);
  if (!same) xit("NEPHRUN", read.mismatch_code);
}

void StepReader::read(integer nsets, StepRecords& r) {
  // The level's "TEMP" label, kept for the dimension check made once the
  // level's moisture record has been read and checked.
  integer temperature_label[kLabelWords];
  const auto read_record = [&](const StepRead& read, integer l, integer level) {
    bool ok = false;
    switch (read.record) {
      case StepRecord::kSurfacePressure: {
        ReadStatus how = getfld2(read.unit, r.p, s_.kind, -1, nc4to8(read.name), level, b_.lnsp_label, maxx, ok);
        if (!ok && nsets == 0) xit("NEPHRUN", read.missing_code);
        if (nsets == 0) print_label_line(b_.lnsp_label);
        if (!ok) {
          print_records_transferred(nsets);
          if (how == ReadStatus::Damaged)
            fail(-20, "UNIT " + std::to_string(read.unit) + " HOLDS A DAMAGED RECORD AFTER STEP " +
                          std::to_string(s_.history_steps(nsets)) + ": THE HISTORY IS INCOMPLETE");
          xit("NEPHRUN", 0);
        }
        if (nsets == 0) {
          for (integer k = 0; k < kLabelWords; ++k) first_lnsp_[k] = b_.lnsp_label[k];
        } else {
          bool same = false;
          cmplbl(0, first_lnsp_, 0, b_.lnsp_label, same);
          if (!same) {
            print_records_transferred(nsets);
            fail(-21, "THE \"LNSP\" RECORD OF STEP " + std::to_string(s_.history_steps(nsets) + 1) + " HAS " +
                          label_shape_text(b_.lnsp_label) + ", THE FIRST STEP'S " + label_shape_text(first_lnsp_));
          }
        }
        break;
      }
      case StepRecord::kBoundaryLayerTop:
      case StepRecord::kConvectionTop:
      case StepRecord::kGroundCover: {
        real* const field = read.record == StepRecord::kBoundaryLayerTop ? r.pbltop
                            : read.record == StepRecord::kConvectionTop  ? r.tconv
                                                                         : r.gcover;
        read_surface_field(read, field, nsets);
        break;
      }
      case StepRecord::kTemperature:
        getfld2(read.unit, &r.tf[fidx(1, l)], s_.kind, -1, nc4to8(read.name), level, b_.level_label, maxx, ok);
        if (nsets == 0 && l == 1) print_label_line(b_.level_label);
        if (!ok) {
          print_records_transferred(nsets);
          xit("NEPHRUN", read.missing_code);
        }
        for (integer k = 0; k < kLabelWords; ++k) temperature_label[k] = b_.level_label[k];
        break;
      case StepRecord::kMoisture: {
        getfld2(read.unit, &r.shum[fidx(1, l)], s_.kind, -1, nc4to8(read.name), level, b_.level_label, maxx, ok);
        if (nsets == 0 && l == 1) print_label_line(b_.level_label);
        if (!ok) {
          print_records_transferred(nsets);
          xit("NEPHRUN", read.missing_code);
        }
        if (nsets == 0) {
          real sumshum = 0.0;
          for (integer ij = 1; ij <= s_.nwds; ++ij) sumshum = sumshum + r.shum[fidx(ij, l)];
          if (sumshum == 0.0) msg_ = msg_ + 1;
        }
        bool same = false;
        cmplbl(0, b_.level_label, 0, b_.lnsp_label, same);
        if (!same) xit("NEPHRUN", read.mismatch_code);
        // A temperature record of other dimensions would leave points of the
        // level holding what the last step wrote there. Its kind was matched by
        // the read, and a shape code of its own changes none of its points.
        if (temperature_label[kLabelDim1] != b_.lnsp_label[kLabelDim1] ||
            temperature_label[kLabelDim2] != b_.lnsp_label[kLabelDim2]) {
          print_records_transferred(nsets);
          fail(-22, "THE \"TEMP\" RECORD OF LEVEL " + std::to_string(level) + " IN STEP " +
                        std::to_string(s_.history_steps(nsets) + 1) + " HAS " + label_shape_text(temperature_label) +
                        ", THE \"LNSP\" RECORD " + label_shape_text(b_.lnsp_label));
        }
        break;
      }
    }
    return true;
  };
  // Surface pressure in Pa, from its logarithm in hPa.
  const auto surface_pressure = [&] {
    for (integer ij = 1; ij <= s_.nwds; ++ij) r.p[ij - 1] = std::exp(r.p[ij - 1]) * 100.0;
  };
  for_each_step_read(s_.nlev, s_.lev, read_record, surface_pressure);
  if (nsets == 0) print_missing_levels(msg_);

  // The rows of this grid; a record whose rows would reach past the field
  // capacity cannot be processed.
  const integer nrows = b_.level_label[kLabelDim2];
  if (nrows > maxx / s_.ilg) {
    print_records_transferred(nsets);
    fail(-21, "THE \"SHUM\" RECORDS OF STEP " + std::to_string(s_.history_steps(nsets) + 1) + " HAVE " +
                  std::to_string(nrows) + " ROWS, MORE THAN A FIELD OF " + std::to_string(s_.ilg) +
                  " POINTS PER ROW CAN HOLD");
  }

  for (integer k = 0; k < kLabelWords; ++k) {
    r.lnsp_label[k] = b_.lnsp_label[k];
    r.level_label[k] = b_.level_label[k];
  }
  r.nrows = nrows;
}

// The records go to the rows by copy, so that the next step's reads can go on
// into the same records while the rows run: the whole-field arrays take the
// step's inputs, and the column liquid water starts from zero.
void take_records(const RunSettings& s, const StepRecords& r, FieldArrays& f, WorkerPool& pool) {
  const std::size_t n = static_cast<std::size_t>(s.nwds) * sizeof(real);
  pool.parallel_for(s.nlev + 1, [&](int, integer k) {
    if (k == 0) {
      std::memcpy(f.p, r.p, n);
      std::memcpy(f.pbltop, r.pbltop, n);
      std::memcpy(f.tconv, r.tconv, n);
      std::memcpy(f.gcover, r.gcover, n);
      for (integer ij = 1; ij <= s.nwds; ++ij) f.wf[ij - 1] = 0.0;
    } else {
      std::memcpy(&f.tf[fidx(1, k)], &r.tf[fidx(1, k)], n);
      std::memcpy(&f.shum[fidx(1, k)], &r.shum[fidx(1, k)], n);
    }
  });
}

// The whole-field values an output unit takes.
real* output_values(FieldArrays& f, integer output) {
  switch (output) {
    case unit::kTotalCloudCover: return f.tc;
    case unit::kColumnLiquidWater: return f.wf;
    case unit::kCloudAmount: return f.shum;
    case unit::kEmissivity: return f.emi;
    case unit::kOpticalThickness: return f.tf;
    case unit::kOpticalThicknessPer100hPa: return f.tauz;
    case unit::kWaterContent: return f.lwcd;
    case unit::kEffectiveRadius: return f.rade;
    case unit::kRelativeHumidity: return f.rh;
    case unit::kBlockCloudCover: return f.xtracld;
    case unit::kBlockOpticalThickness: return f.xtratau;
    case unit::kBlockEmissivity: return f.xtraemi;
  }
  return nullptr;
}

// Queues the twelve outputs of a step, labelled from the step's "LNSP" and
// last "SHUM" labels.
void queue_outputs(const RunSettings& s, const StepLabels& labels, FieldArrays& f, bool first, EncodedStep& out) {
  integer lnsp[kLabelWords], level[kLabelWords];
  for (integer k = 0; k < kLabelWords; ++k) lnsp[k] = labels.lnsp[k], level[k] = labels.level[k];
  level[kLabelPack] = 4;
  lnsp[kLabelPack] = 4;
  lnsp[kLabelLevel] = 1;
  out.clear();
  for (const unit::OutputField& o : unit::kStepOutputs) out.add(o.unit, o.name, output_values(f, o.unit), lnsp, first);
  for (integer l = 1; l <= s.nlev; ++l) {
    level[kLabelLevel] = s.lev[l - 1];
    const bool print = first && l == 1;
    for (const unit::OutputField& o : unit::kLevelOutputs)
      out.add(o.unit, o.name, &output_values(f, o.unit)[fidx(1, l)], level, print);
  }
  for (integer n = 1; n <= s.nblks; ++n) {
    level[kLabelLevel] = 900 + n;
    const bool print = first && n == 1;
    for (const unit::OutputField& o : unit::kBlockOutputs)
      out.add(o.unit, o.name, &output_values(f, o.unit)[fidx(1, n)], level, print);
  }
}

// The pipeline reads and writes files on threads of their own, next to each
// other; that gives the same files only when no file is both read and
// written. The same file under two units (an input named again as an output
// or as the log) runs the steps one after another.
bool files_apart() {
  const auto& inputs = unit::kInputs;
  for (integer in : inputs) {
    struct stat a;
    if (!unit_connected(in) || ::stat(unit_file(in).path().c_str(), &a) != 0) continue;
    for (integer out : unit::kList) {
      if (out == in || out == unit::kCards) continue;
      if (std::find(std::begin(inputs), std::end(inputs), out) != std::end(inputs)) continue;
      struct stat b;
      if (!unit_connected(out) || ::stat(unit_file(out).path().c_str(), &b) != 0) continue;
      if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return false;
    }
  }
  return true;
}

// NEPHRUN_PIPELINE=off runs the steps one after another, the reference the
// pipeline must equal. One thread runs them so too.
bool pipeline_wanted(int threads) {
  const char* setting = std::getenv("NEPHRUN_PIPELINE");
  if (setting && std::string(setting) == "off") return false;
  return threads >= 2 && files_apart();
}

// The parts of a step, each with its lines and its end held until its turn:
// the reads of a step, its rows and packing, its writes.
class StepParts {
 public:
  StepParts(const RunSettings& s, RowDriver& rows, FieldArrays& f, StepBuffers b) : s_(s), rows_(rows), f_(f),
                                                                                      reader_(s, b) {}

  // The reads of the step after `nsets` completed ones, held in `held`.
  void read(integer nsets, HeldEnd& held) {
    const double since = StepProfile::now();
    hold_ends(held, [&] {
      set_fp_context_step(s_.history_steps(nsets) + 1);
      set_fp_context_row(0);
      auto reads = [&] { reader_.read(nsets, records_); };
      const FpTrap trap = run_trapping(reads);
      if (trap.code != 0) held.fatal(fp_trap_line(trap));
    });
    profile_.add(StepProfile::kRead, since);
  }

  // Hands the records just read to the rows; the next reads may begin.
  void take() {
    const double since = StepProfile::now();
    take_records(s_, records_, f_, rows_.pool());
    for (integer k = 0; k < kLabelWords; ++k)
      labels_.lnsp[k] = records_.lnsp_label[k], labels_.level[k] = records_.level_label[k];
    labels_.nrows = records_.nrows;
    profile_.add(StepProfile::kRows, since);
  }

  // The rows of the step taken, step `step` of the run, and the packing of
  // its outputs into `out`; a trap is held in `held`.
  void compute(integer step, EncodedStep& out, HeldEnd& held) {
    held.clear();
    const integer named = s_.history_steps(step - 1) + 1;
    double since = StepProfile::now();
    FpTrap trap = rows_.run(s_, reader_.msg(), f_, labels_.nrows, named);
    profile_.add(StepProfile::kRows, since);
    if (trap.code == 0) {
      since = StepProfile::now();
      queue_outputs(s_, labels_, f_, step == 1, out);
      trap = out.pack(rows_.pool(), named);
      profile_.add(StepProfile::kPack, since);
    }
    if (trap.code != 0) held.fatal(fp_trap_line(trap));
  }

  // The writes of a packed step, held in `held`.
  void write(const EncodedStep& out, HeldEnd& held) {
    const double since = StepProfile::now();
    hold_ends(held, [&] { out.write(); });
    profile_.add(StepProfile::kWrite, since);
  }

  // `nsets` steps complete: their outputs are written.
  void steps_done(integer nsets, bool pipelined) {
    profile_.step_done(nsets, rows_.threads(), pipelined);
    progress_.step_done(nsets);
  }

  // Carries out the held lines and end of a part; the progress line is
  // finished before the run ends.
  void release_part(HeldEnd& held) {
    if (held.ends()) progress_.finish();
    release(held);
  }

 private:
  const RunSettings& s_;
  RowDriver& rows_;
  FieldArrays& f_;
  StepReader reader_;
  StepLabels labels_;  // of the step taken
  StepProfile profile_;
  Progress progress_;
  // Large: static like the whole-field arrays (one pipeline per process).
  static StepRecords records_;
};

StepRecords StepParts::records_;

// Steps one after another: read, rows, write.
[[noreturn]] void run_in_order(StepParts& parts) {
  EncodedStep out;
  HeldEnd held;
  for (integer nsets = 0;; ++nsets) {
    if (nsets > 0) parts.steps_done(nsets, false);
    parts.read(nsets, held);
    parts.release_part(held);
    parts.take();
    parts.compute(nsets + 1, out, held);
    parts.release_part(held);
    parts.write(out, held);
    parts.release_part(held);
  }
}

// Steps in a pipeline: while the rows of step k run, the reads of step k + 1
// run on one lane and the writes of step k - 1 on another. Each part's lines
// and end are released in the order of run_in_order: the writes of step
// k - 1, the reads of step k, the rows of step k; so the log, the end and
// every output byte are those of the steps one after another.
[[noreturn]] void run_pipelined(StepParts& parts) {
  Lane read_lane, write_lane;
  EncodedStep out[2];
  HeldEnd reads, next_reads, rows, writes;
  integer k = 1;
  // The lanes' work, made once: the reads of step k + 1, the writes of step
  // k - 1.
  const std::function<void()> next_step_reads = [&] { parts.read(k, next_reads); };
  const std::function<void()> last_step_writes = [&] { parts.write(out[(k - 1) % 2], writes); };
  parts.read(0, reads);
  for (;; ++k) {
    // `reads` holds the reads of step k; out[k % 2] will take its outputs,
    // out[(k - 1) % 2] holds those of step k - 1 (k > 1).
    EncodedStep& last = out[(k - 1) % 2];
    if (reads.ends()) {
      if (k > 1) {  // the writes of step k - 1 come before the end of step k's reads
        parts.write(last, writes);
        parts.release_part(writes);
        parts.steps_done(k - 1, true);
      }
      parts.release_part(reads);
    }
    parts.take();
    read_lane.start(next_step_reads);
    if (k > 1) write_lane.start(last_step_writes);
    parts.compute(k, out[k % 2], rows);
    write_lane.wait();
    read_lane.wait();
    if (k > 1) {
      parts.release_part(writes);
      parts.steps_done(k - 1, true);
    }
    parts.release_part(reads);
    parts.release_part(rows);
    std::swap(reads, next_reads);
  }
}

}  // namespace

void step_loop(const RunSettings& s, RowDriver& rows, FieldArrays& f, StepBuffers b) {
  StepParts parts(s, rows, f, b);
  if (pipeline_wanted(rows.threads())) run_pipelined(parts);
  run_in_order(parts);
}

}  // namespace nephrun
