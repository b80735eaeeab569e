// The bytes one step of the diagnostic run reads and writes by design: every
// pass the step makes over its records, arrays and buffers, stage by stage,
// as the code of the step makes them where every step has the grid of the
// set-up (the rows then read the records where the reads left them), in
// either schedule of the steps. The counts are exact
// element counts times element sizes; where a pass goes to memory or stays in
// a core's cache is the measurement's business, not the count's, but each
// pass says which kind of storage it reads and writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/numeric.h"

namespace nephrun::bench {

// What a step's passes depend on: the grid, the levels, the layer blocks and
// the densities of the input records.
struct StepShape {
  integer ilg = 193;  // points per row, the last repeating the first
  integer ilat = 96;  // rows
  integer nlev = 100;
  integer nblks = 4;
  // Levels the blocks' optical thickness sums: the sum over the blocks of
  // levbase - levtop (as many as the levels for the default blocks).
  integer block_levels = 100;
  integer density = 4;     // of the input records but "  GC"
  integer gc_density = 1;  // of "  GC"
};

// Where a pass reads or writes.
enum class Storage {
  Step,    // what holds a whole step: the files' pages, the record buffers of
           // the step, the whole-field arrays, the output buffer (tens of MB)
  Row,     // a worker's row storage, reused row after row (a few MB)
  Buffer,  // a block or record buffer reused record after record (at most 1 MiB)
};
const char* storage_name(Storage s);

struct BytePass {
  const char* stage;
  std::string pass;
  Storage from, to;
  std::uint64_t read = 0, written = 0;
};

// The fields of a step and the bytes of their records, framing included.
integer output_fields(const StepShape& s);
integer input_fields(const StepShape& s);
// The words of the data record of a grid field of nwds values at a density.
integer data_words(integer nwds, integer density);
// The bytes of one field in a record file: its label record and its data
// record, each with its two length markers.
std::uint64_t field_record_bytes(integer nwds, integer density);
// The bytes a step adds to the record file of an input unit (1, 2, 3, 7, 8,
// 9) or output unit (11 ... 22); 0 for any other unit.
std::uint64_t unit_step_bytes(const StepShape& s, integer unit);
std::uint64_t input_record_bytes(const StepShape& s);
std::uint64_t output_record_bytes(const StepShape& s);

// Every pass of one step, in the order of the stages.
std::vector<BytePass> step_passes(const StepShape& s);

// The least a step could move: its inputs read once and its outputs written
// once, both at binary64, and its packed records read and written once.
struct StepTarget {
  std::uint64_t inputs = 0, outputs = 0, records_in = 0, records_out = 0;
  std::uint64_t total() const { return inputs + outputs + records_in + records_out; }
};
StepTarget step_target(const StepShape& s);

// The layer blocks as the program's log states them (its "NBLKS" line and
// the LEVTOP and LEVBASE lines): nblks and block_levels of s. False when the
// log does not state them.
bool blocks_from_log(const std::string& log, StepShape& s);

}  // namespace nephrun::bench
