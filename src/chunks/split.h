// Splitting a history into chunks of whole steps.
//
// The survey walks the program's own reads of a step (history/step_reads.h) on
// the six input units, each the next record of its kind, name and level,
// passing over whatever else lies before it, and notes where each step's read
// ends on each unit. It prints nothing and ends nothing: the first step
// whose reads do not all succeed (the end of unit 3, a damaged or oversized
// record, a missing level) ends the survey, and that step goes to the last
// chunk with everything that follows it, so that the chunk's run meets the
// same end as one run of the whole history.
//
// A chunk's input of a unit is the history's first step, then the bytes its
// own steps read. A unit 7, 8 or 9 that ends before the chunk's steps gives
// its last field and whatever follows it: the chunk's second step reads that
// field (the values one run keeps from it), and every later read finds the
// end of the file after passing over the same records as in one run. One run
// compares the label of the last record passed over in the first read that
// finds no field with the step's "LNSP" label; when that comparison would
// fail, the survey ends at that step.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "chunks/plan.h"
#include "common/numeric.h"

namespace nephrun::chunks {

// Where each step's read ends on one input unit.
struct UnitReads {
  std::vector<std::uint64_t> end{0};  // end[i]: position after step i's read; end[0] = 0
  std::uint64_t last_field = 0;       // start of the label of the last field read
  bool read_at_end = false;           // the step that ended the survey read this unit
  std::uint64_t size = 0;
  integer fields() const { return static_cast<integer>(end.size()) - 1; }
};

struct Survey {
  // False when the history cannot be split (an unbound input unit, no usable
  // first field on unit 2, no complete first step): it then runs whole.
  bool splittable = false;
  integer steps = 0;  // complete steps the reads find
  UnitReads units[6];  // in the order of kInputUnits
};

// Surveys the bound input units (rewound first and again afterwards).
Survey survey_history();

// Chunks of `chunk_steps` steps each, or `chunk_count` chunks of equal size
// (the one that is not 0); one chunk of the whole history when it cannot be
// split.
std::vector<ChunkSteps> plan_chunks(const Survey& survey, integer chunk_steps, integer chunk_count);

// Byte ranges of input unit kInputUnits[unit_index] that make chunk k's input.
std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_ranges(const Survey& survey, const Plan& plan, int k,
                                                                 int unit_index);

// Writes every chunk's input files into the work folder.
void write_chunk_inputs(const Survey& survey, const Plan& plan);

}  // namespace nephrun::chunks
