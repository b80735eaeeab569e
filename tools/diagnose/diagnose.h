// The program's diagnostics of a dataset handed over in memory, without a
// history written or a run started: the dataset's variables found and
// converted as nc2rec finds and converts them (nc2rec/plan.h, step.h), the
// values packed as the history's records would hold them and read back as
// the program reads them, the rows of the program's physics (main/rows.h),
// and the outputs packed at the program's density and decoded as a reader of
// its files decodes them, laid out as the export of the run (common/dataset.h).
//
// A Diagnosis is made once, from the dataset's description (its dimensions,
// attributes and coordinate values; the data variables' values stay with the
// caller), and then computes any block of times from the values of that
// block, on any number of threads at once: a block's work uses its own work
// arrays (one set per calling thread, kept for its next block) and reads
// nothing the Diagnosis changes. Each arithmetic stage runs in the
// floating-point modes of the program it copies: the conversion in nc2rec's
// (the defaults), the reading of the records, the rows and the packing in
// the program's (traps, flush to zero; main/fpe.h), the decoding of the
// outputs in a reader's (the defaults); the calling thread's own modes come
// back on every path out.
//
// Values do not depend on how the times are split into blocks: a block's
// values depend only on its times' inputs and on the run's one fact from its
// first step (missing_levels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/dataset.h"
#include "common/numeric.h"
#include "common/recfile.h"
#include "main/run_state.h"
#include "nc2rec/cfunits.h"
#include "nc2rec/input_dataset.h"
#include "nc2rec/plan.h"

namespace nephrun::diagnose {

// The values of one input variable for a block of times, as the caller holds
// them: its time axis first (when it has one: the block's times only), then
// its other dimensions in the variable's own order, the last fastest.
struct InputValues {
  const double* values = nullptr;
  std::size_t count = 0;
};
// By variable name.
using BlockInputs = std::map<std::string, InputValues>;

// What a block could not compute: a value nc2rec refuses, a floating-point
// trap of the program's arithmetic. time: the index on the dataset's time
// axis; row: the program's row (1 is the southernmost; 0 outside the rows);
// line: the program's error line for a trap ("" for a refused value).
class DiagnoseError : public tools::ToolError {
 public:
  DiagnoseError(const std::string& what, std::size_t time, integer step, integer row, int code, std::string line)
      : ToolError(what), time(time), step(step), row(row), code(code), line(std::move(line)) {}
  std::size_t time;
  integer step;
  integer row;
  int code;  // the trap's kind (0: not a trap)
  std::string line;
};

// One input variable the blocks take: its name, and the place of its time
// axis among its dimensions (-1: none; the whole variable every block).
struct NeededInput {
  std::string name;
  int time_axis = -1;
  std::vector<std::size_t> shape;
};

// The layout's choices beyond the cards: the time axis' start and calendar.
struct ExportChoices {
  std::optional<std::string> start, calendar;
};

// The run's control cards: a card file, or nc2rec's cards (from the
// conversion's options) with these layer blocks (block n covers levels
// levtop[n] ... levbase[n] - 1; none: the program chooses them).
struct CardChoices {
  std::optional<std::string> file;
  std::vector<integer> levtop, levbase;
};

class Diagnosis {
 public:
  // The dataset described, converted with nc2rec's options; nc2rec's own
  // cards are written for the computation into a temporary folder, which is
  // removed again. A ToolError with nc2rec's message for what it refuses,
  // or with the program's error line for cards the program refuses.
  Diagnosis(std::unique_ptr<nc2rec::InputDataset> dataset, const nc2rec::ConversionOptions& options,
            const CardChoices& cards, const std::string& history);
  ~Diagnosis();
  Diagnosis(const Diagnosis&) = delete;
  Diagnosis& operator=(const Diagnosis&) = delete;

  const nc2rec::Plan& plan() const { return plan_; }
  const RunSettings& settings() const { return settings_; }
  // The outputs' dataset, as the export of the run lays it out (the twelve
  // outputs and the surface pressure of the history). Its variables' values
  // come from run().
  const tools::DatasetLayout& layout() const { return layout_; }
  // The start and calendar the layout's time axis took.
  const ExportChoices& export_choices() const { return export_; }
  std::size_t times() const { return plan_.steps(); }
  // The variables a block takes from the caller.
  const std::vector<NeededInput>& inputs() const { return inputs_; }
  // The time indices [first, last) of input `name` that times t0 ... t1 - 1
  // read: the part of its time axis a block of those times takes ({0, 0}
  // for a variable without one).
  std::pair<std::size_t, std::size_t> time_range(const std::string& name, std::size_t t0, std::size_t t1) const;

  // The moisture levels missing at the top of every column: those whose
  // humidity sums to zero over the first step's field, as the program
  // counts them; `first` holds the values of time index 0.
  integer missing_levels(const BlockInputs& first) const;

  // Times t0 ... t1 - 1 into out[v] for each of the layout's variables v,
  // (t1 - t0) x levels x lat x lon values each, as the layout's readers
  // give them (packed: the program's records decoded; else the values
  // before packing). A DiagnoseError for the first time, and in it the
  // first row, that cannot be computed.
  void run(const BlockInputs& in, std::size_t t0, std::size_t t1, integer msg, bool packed,
           const std::vector<double*>& out) const;

 private:
  struct Work;
  struct Source;
  // The first time index of each input with a time axis that a block of
  // times t0 ... t1 - 1 reads (time_range), found once for the block.
  using BlockFirsts = std::map<std::string, std::size_t>;
  BlockFirsts block_firsts(std::size_t t0, std::size_t t1) const;
  void convert_step(const BlockInputs& in, const BlockFirsts& firsts, std::size_t s, Work& w) const;
  void read_records(std::size_t s, Work& w) const;
  void lay_out(const std::string& cards, const std::string& history);
  Work& thread_work() const;

  const std::uint64_t id_;  // the process's count of diagnoses made, this one's
  // The units database outlives the plan's conversions.
  nc2rec::UnitSystem units_;
  nc2rec::InputFiles files_;
  nc2rec::Plan plan_;
  RunSettings settings_;
  tools::DatasetLayout layout_;
  ExportChoices export_;
  std::vector<NeededInput> inputs_;
  // Per layout variable and level index: where its values come from.
  std::vector<std::vector<Source>> sources_;
};

}  // namespace nephrun::diagnose
