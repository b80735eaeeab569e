// A step in flight: one value per step, owned by one stage at a time.
//
// Every step goes through four stages, and their lines and ends count in one
// order, the order of release: for step 1, 2, ...: read, take, compute, write.
//   read     the step's records, units 3, 7, 8, 9, then 1 and 2 level by
//            level, into the record buffer (its reads' checks and label lines)
//   take     the hand-over of the records to the rows: the rows read them
//            in their record buffer, which the slot keeps to the end of
//            its compute (or, for records of another grid than the
//            set-up's, a copy into the whole-field arrays, which frees the
//            record buffer for the next step's reads)
//   compute  the rows, the packing of the outputs into an output buffer
//   write    the packed outputs to units 11 ... 22, with their label lines
// A stage takes the StepSlot of its step and runs as a held stage
// (main/stage.h): what it found is kept in the slot until the committing
// thread releases it, stage by stage, in the order of release (one function,
// StepStages::commit, which checks that order).
//
// Two schedules run the same stages, both from one list of them
// (kSchedule, main/step_loop.cc). In order (NEPHRUN_PIPELINE=off, one
// thread: the reference): one slot, every stage on the committing thread,
// each released as soon as it returns. Pipelined: a ring of three slots, step
// j in slot j % 3, and two record buffers and two output buffers, each held
// by one slot at a time (moved from slot to slot, never shared); once step k
// is taken, who holds what:
//
//   slot of step    k - 1              k                      k + 1
//   stage           write              compute                read
//   thread          write lane         committing thread      read lane
//   holds           its outputs        record buffer of k,    the other
//                                      field arrays,          record buffer
//                                      the other outputs
//
// (with records copied at the hand-over, step k + 1 reads into the buffer
// step k was read into). A surface field whose unit has ended is copied
// from the records read last. Facts that the first step found for the run
// (RunFacts) are fixed once it is taken; the later stages only read them.
//
// then, with both lanes back, the committing thread releases the write of
// step k - 1, the read of step k (held since the round before), its take and
// its compute. A read that ended (the end of unit 3, a damaged history) is
// neither taken nor computed: its release, after the writes of the step
// before, ends the run. Those writes, of the run's last step, have nothing
// to run beside them: the committing thread runs them with the pool (the
// files of different units at once, main/output_writer.h).
#pragma once

#include <cstdlib>
#include <memory>

#include "common/numeric.h"
#include "jobctl/held_end.h"
#include "main/run_state.h"
#include "recio/recio.h"

namespace nephrun {

class EncodedStep;

// One step's records as read, before its rows.
struct StepRecords {
  real p[maxx];  // surface pressure in Pa
  real pbltop[maxx], tconv[maxx], gcover[maxx];
  real tf[maxx * maxl], shum[maxx * maxl];
  // The step's "LNSP" label and the last "SHUM" label, which the outputs of
  // the step take their labels from.
  RecordLabel lnsp_label, level_label;
  integer nrows = 0;  // rows of the step's records
};

// A record buffer, some 30 MB: taken once for the run, in zeroed pages from
// the system that a grid touches only where it uses them, and moved from
// slot to slot; the slot that holds it owns it.
struct FreeStepRecords {
  void operator()(StepRecords* r) const { std::free(r); }
};
using RecordBuffer = std::unique_ptr<StepRecords, FreeStepRecords>;
// A new record buffer (std::bad_alloc when there is no memory for it);
// large_pages: advised large pages (main/large_pages.h).
RecordBuffer new_record_buffer(bool large_pages);

// An output buffer: the packed outputs of a step, moved from slot to slot.
using OutputBuffer = std::unique_ptr<EncodedStep>;

// What the outputs of a step take from its records.
struct StepLabels {
  RecordLabel lnsp, level;
  integer nrows = 0;
};

// What the first step finds out for the whole run: its reads count the
// missing moisture levels and keep the first "LNSP" label, its hand-over
// decides whether the rows read the records where the reads left them. Fixed
// once the first step is taken; the later stages read it and none changes it.
struct RunFacts {
  integer msg = 0;
  RecordLabel first_lnsp;
  bool rows_read_records = false;
};

// The stages, in their order of release within a step.
enum class Stage { Read, Take, Compute, Write };
inline constexpr int kStages = 4;

struct StepSlot {
  integer nsets = 0;            // steps of the run before this one: it is step nsets + 1
  RecordBuffer records;         // the record buffer, from the reads to the hand-over or the compute
  StepLabels labels;            // from the hand-over
  OutputBuffer out;             // the outputs, from the packing to the end of the writes
  HeldOutcome found[kStages];   // what each stage found, until it is released

  HeldOutcome& found_by(Stage stage) { return found[static_cast<int>(stage)]; }
};

}  // namespace nephrun
