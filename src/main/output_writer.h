// The output fields of a step: queued with their labels, packed and encoded
// on the workers all at once, and written later in the order they were
// queued, each followed by its label line where one is asked for. The files
// and the log are the same as writing the fields one after another with
// putfld2.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/numeric.h"
#include "main/fpe.h"
#include "main/row_driver.h"
#include "recio/recio.h"

namespace nephrun {

// The labels a step's outputs take from the step's "LNSP" record label and
// its last "SHUM" record label, at the outputs' packing density (the field
// table's, history/units.h): `step` for the outputs of the step (at level
// 1), `level` for those of a level or a block (whose code each field sets).
struct OutputLabels {
  RecordLabel step, level;
};
OutputLabels output_labels(const RecordLabel& lnsp, const RecordLabel& last_moisture);

class EncodedStep {
 public:
  // Forgets the fields of the last step (the storage stays).
  void clear();
  // Queues field for unit with label, its name word set to name (as putfld2
  // would find it). print: the label line follows the field's writing.
  // parts, when given: the extremes of nparts consecutive parts of the
  // field, in order (recio/recio.h), which the packing takes in place of a
  // search of its own.
  void add(integer unit, const char* name, real* field, const RecordLabel& label, bool print,
           const FieldExtremes* parts = nullptr, integer nparts = 0);
  // Packs and encodes every queued field on the pool's workers. A trap ends
  // the work of its field; the first trapping field in queue order is
  // reported (code 0: none). values: what the packing leaves in each field
  // (recpk2, recio/recio.h); WhereComputed for fields nobody reads before
  // they are written anew.
  FpTrap pack(WorkerPool& pool, integer step, PackValues values = PackValues::ReadBack);
  // Writes every field in order, with the failures of the record writer.
  void write() const;
  // The same files, log and end as write(), the files of different units
  // written at once on the pool's workers; for outputs that are regular
  // files, each under one unit only and none the log's (a file can be cut
  // back). A failure is the first in queue order, and every file ends as it
  // would after the fields one after another up to it: what a unit wrote
  // past it is cut off again.
  void write_units_at_once(WorkerPool& pool);

 private:
  struct Job {
    integer unit;
    RecordLabel label;
    real* field;
    bool print;
    const FieldExtremes* parts;
    integer nparts;
    std::size_t offset, label_bytes, total_bytes;
  };
  std::vector<Job> jobs_;
  // Every field's records, framing included. Its bytes are left as they come
  // (no zeroing): each field's encoding writes every byte that its writing
  // reads, so the first touch of the 27 MB happens on the workers.
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t capacity_ = 0;
  std::vector<integer> words_;        // one record buffer per worker
  std::vector<FpTrap> traps_;
  std::vector<EncodedWrite> writes_;  // what each field's write met, by write_units_at_once
};

}  // namespace nephrun
