#include "main/step_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "jobctl/namewords.h"
#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "jobctl/held_end.h"
#include "jobctl/thread_role.h"
#include "jobctl/xit.h"
#include "main/fpe.h"
#include "main/large_pages.h"
#include "history/messages.h"
#include "history/pressure.h"
#include "main/output_writer.h"
#include "main/profile.h"
#include "main/stage.h"
#include "history/step_reads.h"
#include "main/step_slot.h"
#include "main/test_faults.h"
#include "main/stop_signal.h"
#include "history/units.h"
#include "main/usage.h"
#include "recio/recio.h"

namespace nephrun {

namespace {

// The reads of the steps, in file order, with every check of their labels.
class StepReader {
 public:
  StepReader(const RunSettings& s, StepBuffers b) : s_(s), b_(b) {}

  // Reads the step after `nsets` completed ones into r. The end of unit 3 ends
  // the run normally; a history that ends early or disagrees with itself
  // ends it with its code. A surface field whose unit has ended is the one
  // of the records read last, whichever buffer holds them. The first step's
  // reads put what they find for the run into `learnt`; the later ones read
  // the run's facts.
  void read(integer nsets, StepRecords& r, const RunFacts* facts, RunFacts& learnt);

 private:
  void read_surface_field(const StepRead& read, real* field, const real* last_field, integer nsets);

  const RunSettings& s_;
  const StepBuffers b_;
  const StepRecords* last_ = nullptr;  // the records read last
};

// getfld2 of the reads of a step (any step, capacity maxx), with the unpacking
// as the stage's trapping computation (main/stage.h).
ReadStatus get_field(integer unit, real* field, integer kind, const char* name, integer level, integer* label,
                     bool& ok) {
  const ReadStatus how =
      getrec2({.nf = unit, .kind = kind, .nstep = -1, .name = nc4to8(name), .level = level}, label, maxx, ok);
  if (ok) trapping_computation([&] { recup2(field, label); });
  return how;
}

// Reads one surface field of a step. After the first step its unit may end
// (its last field then serves the later steps), but a damaged record is a
// damaged history, as on unit 3.
void StepReader::read_surface_field(const StepRead& read, real* field, const real* last_field, integer nsets) {
  bool ok = false;
  ReadStatus how = get_field(read.unit, field, s_.kind, read.name, 1, b_.surface_label, ok);
  if (!ok && (nsets == 0 || !read.last_field_serves_later_steps)) xit("NEPHRUN", read.missing_code);
  if (how == ReadStatus::Damaged) {
    print_records_transferred(nsets);
    fail(-20, "UNIT " + std::to_string(read.unit) + " HOLDS A DAMAGED RECORD IN STEP " +
                  std::to_string(s_.history_steps(nsets) + 1) + ": THE HISTORY IS INCOMPLETE");
  }
  if (!ok && last_field && last_field != field) std::memcpy(field, last_field, maxx * sizeof(real));
  if (nsets == 0) print_label_line(b_.surface_label);
  bool same = false;
  cmplbl(0, b_.lnsp_label, 0, b_.surface_label, same);
  if (!same) xit("NEPHRUN", read.mismatch_code);
}

void StepReader::read(integer nsets, StepRecords& r, const RunFacts* facts, RunFacts& learnt) {
  // The level's "TEMP" label, kept for the dimension check made once the
  // level's moisture record has been read and checked.
  RecordLabel temperature_label;
  const auto read_record = [&](const StepRead& read, integer l, integer level) {
    bool ok = false;
    switch (read.record) {
      case StepRecord::kSurfacePressure: {
        ReadStatus how = get_field(read.unit, r.p, s_.kind, read.name, level, b_.lnsp_label, ok);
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
          learnt.first_lnsp = RecordLabel::from(b_.lnsp_label);
        } else {
          bool same = false;
          cmplbl(0, facts->first_lnsp.data(), 0, b_.lnsp_label, same);
          if (!same) {
            print_records_transferred(nsets);
            fail(-21, "THE \"LNSP\" RECORD OF STEP " + std::to_string(s_.history_steps(nsets) + 1) + " HAS " +
                          label_shape_text(b_.lnsp_label) + ", THE FIRST STEP'S " +
                          label_shape_text(facts->first_lnsp.data()));
          }
        }
        break;
      }
      case StepRecord::kBoundaryLayerTop:
      case StepRecord::kConvectionTop:
      case StepRecord::kGroundCover: {
        const auto member = read.record == StepRecord::kBoundaryLayerTop ? &StepRecords::pbltop
                            : read.record == StepRecord::kConvectionTop  ? &StepRecords::tconv
                                                                         : &StepRecords::gcover;
        read_surface_field(read, r.*member, last_ ? last_->*member : nullptr, nsets);
        break;
      }
      case StepRecord::kTemperature:
        get_field(read.unit, &r.tf[fidx(1, l)], s_.kind, read.name, level, b_.level_label, ok);
        if (nsets == 0 && l == 1) print_label_line(b_.level_label);
        if (!ok) {
          print_records_transferred(nsets);
          xit("NEPHRUN", read.missing_code);
        }
        temperature_label = RecordLabel::from(b_.level_label);
        break;
      case StepRecord::kMoisture: {
        get_field(read.unit, &r.shum[fidx(1, l)], s_.kind, read.name, level, b_.level_label, ok);
        if (nsets == 0 && l == 1) print_label_line(b_.level_label);
        if (!ok) {
          print_records_transferred(nsets);
          xit("NEPHRUN", read.missing_code);
        }
        if (nsets == 0) {
          real sumshum = 0.0;
          trapping_computation([&] { sumshum = moisture_sum(&r.shum[fidx(1, l)], s_.nwds); });
          if (sumshum == 0.0) learnt.msg = learnt.msg + 1;
        }
        bool same = false;
        cmplbl(0, b_.level_label, 0, b_.lnsp_label, same);
        if (!same) xit("NEPHRUN", read.mismatch_code);
        // A temperature record of other dimensions would leave points of the
        // level holding what the last step wrote there. Its kind was matched by
        // the read, and a shape code of its own changes none of its points.
        if (temperature_label.dim1() != b_.lnsp_label[kLabelDim1] ||
            temperature_label.dim2() != b_.lnsp_label[kLabelDim2]) {
          print_records_transferred(nsets);
          fail(-22, "THE \"TEMP\" RECORD OF LEVEL " + std::to_string(level) + " IN STEP " +
                        std::to_string(s_.history_steps(nsets) + 1) + " HAS " +
                        label_shape_text(temperature_label.data()) + ", THE \"LNSP\" RECORD " +
                        label_shape_text(b_.lnsp_label));
        }
        break;
      }
    }
    return true;
  };
  // Surface pressure in Pa, from its logarithm in hPa.
  const auto surface_pressure = [&] {
    trapping_computation([&] {
      for (integer ij = 1; ij <= s_.nwds; ++ij) r.p[ij - 1] = history::lnsp_to_pa(r.p[ij - 1]);
    });
  };
  for_each_step_read(s_.nlev, s_.lev, read_record, surface_pressure);
  if (nsets == 0) print_missing_levels(learnt.msg);

  // The rows of this grid; a record whose rows would reach past the field
  // capacity cannot be processed.
  const integer nrows = b_.level_label[kLabelDim2];
  if (nrows > maxx / s_.ilg) {
    print_records_transferred(nsets);
    fail(-21, "THE \"SHUM\" RECORDS OF STEP " + std::to_string(s_.history_steps(nsets) + 1) + " HAVE " +
                  std::to_string(nrows) + " ROWS, MORE THAN A FIELD OF " + std::to_string(s_.ilg) +
                  " POINTS PER ROW CAN HOLD");
  }

  r.lnsp_label = RecordLabel::from(b_.lnsp_label);
  r.level_label = RecordLabel::from(b_.level_label);
  r.nrows = nrows;
  last_ = &r;
}

// The records go to the rows by copy, where the rows cannot read them where
// they are: the whole-field arrays take the step's inputs, and the column
// liquid water starts from zero.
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

// Queues the twelve outputs of a step, labelled from the step's "LNSP" and
// last "SHUM" labels, each with the extremes its rows gathered when the rows
// cover the field's values exactly; returns whether they do.
bool queue_outputs(const RunSettings& s, const StepLabels& labels, FieldArrays& f, const RowDriver& rows, bool first,
                   EncodedStep& out) {
  const OutputLabels taken = output_labels(labels.lnsp, labels.level);
  const RecordLabel& lnsp = taken.step;
  RecordLabel level = taken.level;
  const auto values_of = [](const RecordLabel& label) {
    integer len = 0, nwds = -1, npack = 0;
    return label_length(label.data(), len, nwds, npack) == LabelCheck::Good ? nwds : -1;
  };
  const bool rows_cover = rows.gathered_rows() == labels.nrows && values_of(lnsp) == s.ilg * labels.nrows &&
                          values_of(level) == s.ilg * labels.nrows;
  const integer nparts = rows_cover ? labels.nrows : 0;
  const auto parts = [&](integer output, integer l) {
    return rows_cover ? rows.row_extremes(output_field_index(s, output, l)) : nullptr;
  };
  out.clear();
  for (const unit::OutputField& o : unit::kStepOutputs)
    out.add(o.unit, o.name, output_values(f, o.unit), lnsp, first, parts(o.unit, 1), nparts);
  for (integer l = 1; l <= s.nlev; ++l) {
    level.words[kLabelLevel] = s.lev[l - 1];
    const bool print = first && l == 1;
    for (const unit::OutputField& o : unit::kLevelOutputs)
      out.add(o.unit, o.name, &output_values(f, o.unit)[fidx(1, l)], level, print, parts(o.unit, l), nparts);
  }
  for (integer n = 1; n <= s.nblks; ++n) {
    level.words[kLabelLevel] = 900 + n;
    const bool print = first && n == 1;
    for (const unit::OutputField& o : unit::kBlockOutputs)
      out.add(o.unit, o.name, &output_values(f, o.unit)[fidx(1, n)], level, print, parts(o.unit, n), nparts);
  }
  return rows_cover;
}

// The pipeline reads and writes files on threads of their own, next to each
// other; that gives the same files only when no file is both read and
// written. The same file under two units (an input named again as an output
// or as the log) runs the steps one after another.
bool files_apart() {
  const auto& inputs = unit::kInputs;
  for (integer in : inputs) {
    struct stat a;
    if (!unit_connected(in) || ::stat(unit_file(in)->path().c_str(), &a) != 0) continue;
    for (integer out : unit::kList) {
      if (out == in || out == unit::kCards) continue;
      if (std::find(std::begin(inputs), std::end(inputs), out) != std::end(inputs)) continue;
      struct stat b;
      if (!unit_connected(out) || ::stat(unit_file(out)->path().c_str(), &b) != 0) continue;
      if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return false;
    }
  }
  return true;
}

// Whether the files of the output units can be written at once and cut back:
// regular files, each bound to one unit only, none of them another unit's
// or the log's (on standard output where no file is named for it).
bool outputs_apart() {
  std::vector<struct stat> seen;
  const auto apart = [&](const struct stat& st) {
    for (const struct stat& other : seen)
      if (other.st_dev == st.st_dev && other.st_ino == st.st_ino) return false;
    seen.push_back(st);
    return true;
  };
  for (integer u : unit::kList) {
    const bool output = std::find(std::begin(unit::kOutputs), std::end(unit::kOutputs), u) != std::end(unit::kOutputs);
    struct stat st;
    if (!unit_connected(u) || ::stat(unit_file(u)->path().c_str(), &st) != 0) {
      if (output) return false;
      continue;
    }
    if ((output && !S_ISREG(st.st_mode)) || !apart(st)) return false;
  }
  struct stat st;
  return unit_connected(unit::kLog) || ::fstat(1, &st) != 0 || apart(st);
}

// NEPHRUN_PIPELINE=off runs the steps one after another, the reference the
// pipeline must equal. One thread runs them so too.
bool pipeline_wanted(int threads) {
  const char* setting = std::getenv("NEPHRUN_PIPELINE");
  if (setting && std::string(setting) == "off") return false;
  return threads >= 2 && files_apart();
}

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::Read:
      return "reads";
    case Stage::Take:
      return "take";
    case Stage::Compute:
      return "compute";
    case Stage::Write:
      return "writes";
  }
  return "?";
}

// The stages of a step (step_slot.h), each taking the slot of its step, and
// the one function that releases what they found.
class StepStages {
 public:
  StepStages(const RunSettings& s, RowDriver& rows, FieldArrays& f, StepBuffers b, bool pipelined)
      : s_(s),
        rows_(rows),
        f_(f),
        reader_(s, b),
        pipelined_(pipelined),
        units_at_once_(pipelined && outputs_apart()),
        log_each_step_(log_file()->regular_file()) {}

  // The reads of the slot's step into its record buffer. The end of unit 3
  // is found here.
  void read(StepSlot& slot) {
    const double since = StepProfile::now();
    slot.found_by(Stage::Read) = run_stage(named(slot), [&] {
      reader_.read(slot.nsets, *slot.records, slot.nsets == 0 ? nullptr : &facts(), learnt_);
    });
    profile_.add(StepProfile::kRead, since);
  }

  // The hand-over of the slot's records to the rows. Where the records have
  // the grid of the set-up (every step has the first step's shape), the
  // rows read them where they are, and the slot keeps its record buffer up
  // to the end of its compute; otherwise they go to the whole-field arrays
  // by copy, and the record buffer may take the next step's reads at once.
  // The first step decides for the run, and with its hand-over the run's
  // facts are fixed.
  void take(StepSlot& slot) {
    const double since = StepProfile::now();
    slot.found_by(Stage::Take) = run_stage(named(slot), [&] {
      const StepRecords& r = *slot.records;
      if (slot.nsets == 0) {
        learnt_.rows_read_records = r.nrows == s_.ilat && r.level_label.dim1() == s_.ilg &&
                                    r.lnsp_label.dim1() == s_.ilg && r.lnsp_label.dim2() == s_.ilat;
        facts_.emplace(learnt_);
      }
      if (!facts().rows_read_records) take_records(s_, r, f_, rows_.pool());
      slot.labels.lnsp = r.lnsp_label;
      slot.labels.level = r.level_label;
      slot.labels.nrows = r.nrows;
    });
    profile_.add(StepProfile::kRows, since);
  }

  // The rows of the step taken and the packing of its outputs into the
  // slot's output buffer. A trap in a row or
  // a field is the first in order, as the rows and the fields one after
  // another would find it.
  void compute(StepSlot& slot) {
    const integer step = named(slot);
    slot.found_by(Stage::Compute) = run_stage(step, [&] {
      fail_allocation_if_asked("rows", step);
      double since = StepProfile::now();
      const RunFacts& run = facts();
      const RowInputs inputs = run.rows_read_records ? RowInputs{.p = slot.records->p,
                                                                 .gcover = slot.records->gcover,
                                                                 .tf = slot.records->tf,
                                                                 .shum = slot.records->shum}
                                                     : inputs_in(f_);
      FpTrap trap = rows_.run(s_, inputs, f_, {.msg = run.msg, .nrows = slot.labels.nrows, .step = step});
      profile_.add(StepProfile::kRows, since);
      if (trap.code != 0) fatal_error(fp_trap_line(trap));
      fail_allocation_if_asked("packing", step);
      since = StepProfile::now();
      // Every step's records have the first step's shape (the reads check
      // it), so where this step's rows write every value its packing reads,
      // every step's rows do: no value the packing leaves in the fields is
      // read before the rows of the next step write it anew, and the values
      // as they read back need not be stored.
      const bool rows_cover = queue_outputs(s_, slot.labels, f_, rows_, slot.nsets == 0, *slot.out);
      trap = slot.out->pack(rows_.pool(), step, rows_cover ? PackValues::WhereComputed : PackValues::ReadBack);
      profile_.add(StepProfile::kPack, since);
      if (trap.code != 0) fatal_error(fp_trap_line(trap));
    });
  }

  // Ends the run for a signal that asked it to stop, after `steps` complete
  // steps, the last of them `named`.
  void stop_if_asked(integer steps, integer named) {
    if (const int sig = stop_signal()) {
      progress_.finish();
      stop_for_signal(sig, steps, named);
    }
  }

  // Whether the rows read the records where the reads left them (take).
  bool rows_read_records() const { return facts().rows_read_records; }

  // The writes of the slot's packed outputs.
  void write(StepSlot& slot) { write(slot, false); }
  // The same on the committing thread with the pool idle, which then writes
  // the files of different units at once where the outputs allow it.
  void write_with_pool(StepSlot& slot) { write(slot, true); }

  // The run's facts, from the first step's hand-over on.
  const RunFacts& facts() const {
    if (!facts_) programming_error("the run's facts asked for before the first step was taken");
    return *facts_;
  }

  // The stage that is released next: of which step, and which.
  integer next_step() const { return next_step_; }
  Stage next_stage() const { return next_stage_; }

  // Releases what a stage of the slot found: its lines, then its end (the
  // progress line finished first). Stages come here in the order of release
  // and on the committing thread, whatever the schedule: anything else is a
  // programming error. After the writes of a step, the step is complete:
  // its log lines go to a log file at once, and a signal that asks the run
  // to stop ends it there (stop_signal.h).
  void commit(StepSlot& slot, Stage stage) {
    const integer step = slot.nsets + 1;
    if (step != next_step_ || stage != next_stage_)
      programming_error(std::string("the ") + stage_name(stage) + " of step " + std::to_string(step) +
                        " released in place of the " + stage_name(next_stage_) + " of step " +
                        std::to_string(next_step_));
    if (stage == Stage::Read) fail_allocation_if_asked("release", named(slot));
    HeldOutcome& found = slot.found_by(stage);
    if (found.ends()) progress_.finish();
    release(found);
    if (stage == Stage::Write) {
      profile_.step_done(step, rows_.threads(), pipelined_);
      progress_.step_done(step);
      next_step_ = step + 1;
      next_stage_ = Stage::Read;
      // A pipe or a terminal keeps its lines until the end (or the stop): a
      // reader gone from a pipe must not end the run before its outputs are
      // written.
      if (log_each_step_) log_file()->flush();
      raise_test_signal_after(step);
      stop_if_asked(step, named(slot));
    } else {
      next_stage_ = static_cast<Stage>(static_cast<int>(stage) + 1);
    }
  }

  // The step as the log names it.
  integer named(const StepSlot& slot) const { return s_.history_steps(slot.nsets) + 1; }

 private:
  void write(StepSlot& slot, bool with_pool) {
    const double since = StepProfile::now();
    slot.found_by(Stage::Write) = run_stage(named(slot), [&] {
      if (with_pool && units_at_once_) {
        slot.out->write_units_at_once(rows_.pool());
      } else {
        slot.out->write();
      }
    });
    profile_.add(StepProfile::kWrite, since);
  }

  const RunSettings& s_;
  RowDriver& rows_;
  FieldArrays& f_;
  StepReader reader_;
  const bool pipelined_;
  const bool units_at_once_;
  const bool log_each_step_;
  // The run's facts, drafted by the first step's reads and hand-over (on
  // whichever thread runs them, one at a time), fixed once it is taken.
  RunFacts learnt_;
  std::optional<const RunFacts> facts_;
  StepProfile profile_;
  Progress progress_;
  integer next_step_ = 1;
  Stage next_stage_ = Stage::Read;
};

// The schedule, as data: the stages of a step in their order of release,
// each with the thread that runs it in the pipeline and the step it takes
// there. Round k of the pipeline computes step k on the committing thread
// while the read lane reads step k + 1 and the write lane writes step k - 1
// (step_slot.h); the in-order schedule runs the stages of one step after
// another, each released as soon as it returns. Both runners walk this list.
enum class Runner { Committing, ReadLane, WriteLane };

struct ScheduledStage {
  Stage stage;
  void (StepStages::*run)(StepSlot&);
  Runner pipelined_on;
  int step_of_round;  // pipelined: round k runs this stage of step k + step_of_round
  bool hands_over;    // once it has run, the records pass and the lanes' stages of the round start
};

constexpr ScheduledStage kSchedule[] = {
    {Stage::Read, &StepStages::read, Runner::ReadLane, +1, false},
    {Stage::Take, &StepStages::take, Runner::Committing, 0, true},
    {Stage::Compute, &StepStages::compute, Runner::Committing, 0, false},
    {Stage::Write, &StepStages::write, Runner::WriteLane, -1, false},
};

constexpr bool in_order_of_release() {
  int k = 0;
  for (const ScheduledStage& e : kSchedule)
    if (static_cast<int>(e.stage) != k++) return false;
  return k == kStages;
}
static_assert(in_order_of_release(), "the schedule lists every stage once, in the order of release");

constexpr const ScheduledStage& scheduled(Stage stage) { return kSchedule[static_cast<int>(stage)]; }

// The steps one after another, in one slot: the reference schedule.
[[noreturn]] void run_in_order(StepStages& stages, bool large_pages) {
  StepSlot slot;
  slot.records = new_record_buffer(large_pages);
  slot.out = std::make_unique<EncodedStep>();
  for (integer nsets = 0;; ++nsets) {
    slot.nsets = nsets;
    for (const ScheduledStage& e : kSchedule) {
      (stages.*e.run)(slot);
      stages.commit(slot, e.stage);
    }
  }
}

// A buffer from a list of free ones; there is always one where a hand-over
// asks for it.
template <class Buffer>
Buffer take_free(std::vector<Buffer>& free) {
  if (free.empty()) programming_error("a hand-over found no free buffer");
  Buffer b = std::move(free.back());
  free.pop_back();
  return b;
}

// A stage run on a lane: the stage and its slot, handed over at the start.
struct StageOnLane final : LaneWork {
  StepStages* stages = nullptr;
  void (StepStages::*stage)(StepSlot&) = nullptr;
  StepSlot* slot = nullptr;

  void run() override { (stages->*stage)(*slot); }
};

// The steps in a pipeline, in a ring of three slots (step_slot.h), step j in
// slot j % 3, round by round as the schedule lays them out; after each round,
// with the lanes back, every stage that has run is released in the order of
// release, up to the first one that has not. A read that ended (the end of
// unit 3, a damaged history) is neither taken nor computed: its release,
// after the writes of the step before, ends the run. Those writes, of the
// run's last step, have nothing to run beside them: the committing thread
// runs them with the pool.
[[noreturn]] void run_pipelined(StepStages& stages, bool large_pages) {
  // The buffers that no slot holds: two of each kind for the run, taken and
  // given back by the hand-overs (the lists never grow past their room).
  std::vector<RecordBuffer> free_records;
  std::vector<OutputBuffer> free_outputs;
  free_records.reserve(2);
  free_outputs.reserve(2);
  for (int b = 0; b < 2; ++b) {
    free_records.push_back(new_record_buffer(large_pages));
    free_outputs.push_back(std::make_unique<EncodedStep>());
  }
  // The lanes last: on every way out (an exception on this thread included)
  // they are joined, their work done, before the slots, their buffers and
  // the work they were handed die.
  StepSlot ring[3];
  StageOnLane work[2];
  PipelineLane lanes[2]{PipelineLane(enable_fp_traps), PipelineLane(enable_fp_traps)};
  const auto slot_of = [&](integer step) -> StepSlot& { return ring[step % 3]; };
  ring[1].records = take_free(free_records);
  for (integer k = 0;; ++k) {
    StepSlot& now = slot_of(k);
    // Round 0 only reads step 1; a round whose read ended computes nothing.
    const bool computes = k >= 1 && !now.found_by(Stage::Read).ends();
    // The lanes' stages of the round, each on its lane; the last writes,
    // with nothing to run beside them, here with the pool.
    const auto start_lanes = [&] {
      for (const ScheduledStage& e : kSchedule) {
        if (e.pipelined_on == Runner::Committing) continue;
        const integer step = k + e.step_of_round;
        if (step < 1 || (e.step_of_round > 0 && k >= 1 && !computes)) continue;
        StepSlot& slot = slot_of(step);
        if (e.step_of_round < 0 && !computes) {
          stages.write_with_pool(slot);
          continue;
        }
        const int lane = e.pipelined_on == Runner::ReadLane ? 0 : 1;
        work[lane].stages = &stages;
        work[lane].stage = e.run;
        work[lane].slot = &slot;
        lanes[lane].start(work[lane]);
      }
      if (k >= 1) fail_allocation_if_asked("lanes-started", stages.named(now));
    };
    if (k == 0) start_lanes();
    for (const ScheduledStage& e : kSchedule) {
      if (k == 0 || e.pipelined_on != Runner::Committing) continue;
      if (computes) {
        if (e.stage == Stage::Compute) now.out = take_free(free_outputs);
        (stages.*e.run)(now);
      }
      if (!e.hands_over) continue;
      if (computes) {
        // The hand-over of the records: where the rows read them in place,
        // the next step reads into the other buffer; where they were copied,
        // into the same one.
        StepSlot& next = slot_of(k + 1);
        next.nsets = k;
        next.records = stages.rows_read_records() ? take_free(free_records) : std::move(now.records);
      }
      start_lanes();
    }
    if (computes) fail_allocation_if_asked("computed", stages.named(now));
    if (now.records) free_records.push_back(std::move(now.records));
    for (PipelineLane& lane : lanes) lane.wait();
    // Released: every stage that has run by this round, in the order of
    // release.
    for (;;) {
      const integer step = stages.next_step();
      const ScheduledStage& e = scheduled(stages.next_stage());
      if (step - e.step_of_round > k) break;
      stages.commit(slot_of(step), e.stage);
      if (e.stage == Stage::Write) free_outputs.push_back(std::move(slot_of(step).out));
    }
  }
}

}  // namespace

RecordBuffer new_record_buffer(bool large_pages) {
  // StepRecords is an aggregate of numbers: zeroed storage is one.
  void* p = std::calloc(1, sizeof(StepRecords));
  if (!p) throw std::bad_alloc();
  if (large_pages) advise_large_pages(p, sizeof(StepRecords));
  return RecordBuffer(static_cast<StepRecords*>(p));
}

void step_loop(const RunSettings& s, RowDriver& rows, FieldArrays& f, StepBuffers b) {
  const bool pipelined = pipeline_wanted(rows.threads());
  const bool large_pages = grid_fills_field_slots(s.nwds);
  StepStages stages(s, rows, f, b, pipelined);
  raise_test_signal_after(0);
  stages.stop_if_asked(0, 0);
  if (pipelined) run_pipelined(stages, large_pages);
  run_in_order(stages, large_pages);
}

}  // namespace nephrun
