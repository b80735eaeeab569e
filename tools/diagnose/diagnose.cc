/*
 * Computes what a run would output for a block of times, from input values in memory. The
 * constructor turns a dataset's description and the control cards into a plan, the run's settings,
 * an output layout and, for each layout field, a note of where its values lie. After that run()
 * takes each time through four stages: conversion and packing into records, unpacking into
 * whole-field arrays, physics row by row, and copying or pack-and-decode into the caller's arrays.
 * The diagnosis is only read by then; whatever a block writes belongs to the calling thread.
 * Floating-point modes are switched by scoped objects around the stages.
 */
#include "diagnose/diagnose.h"

#include <fenv.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "common/vertical.h"
#include "history/pressure.h"
#include "history/units.h"
#include "jobctl/namewords.h"
#include "main/fpe.h"
#include "main/output_writer.h"
#include "main/rows.h"
#include "main/setup.h"
#include "nc2rec/cards.h"
#include "nc2rec/commit.h"
#include "nc2rec/step.h"
#include "physics/constants.h"
#include "pool/pool.h"
#include "recio/recio.h"

namespace nephrun::diagnose {

using tools::ToolError;

namespace {

// The calling thread's floating-point environment, put back on every path
// out; the defaults in between until a stage sets its own.
class CallerModes {
 public:
  CallerModes() {
    fegetenv(&caller_);
    fesetenv(FE_DFL_ENV);
  }
  // fesetenv installs the saved environment as it was, so exception flags raised in between are
  // dropped and do not reach the caller.
  ~CallerModes() { fesetenv(&caller_); }
  CallerModes(const CallerModes&) = delete;
  CallerModes& operator=(const CallerModes&) = delete;

 private:
  fenv_t caller_;
};

// The program's modes (traps, flush to zero) for the object's lifetime, and
// the defaults again after it.
class ProgramModes {
 public:
  ProgramModes() { enable_fp_traps(); }
  // This sets the defaults, not the modes found at construction, so an object of this class
  // belongs inside the scope of a CallerModes, which has already set those defaults.
  ~ProgramModes() { fesetenv(FE_DFL_ENV); }
  ProgramModes(const ProgramModes&) = delete;
  ProgramModes& operator=(const ProgramModes&) = delete;
};

// The arrays come from calloc, so they must go back through free; delete would not match. No
// constructor or destructor of FieldArrays runs, which means all-zero bytes have to be a valid
// FieldArrays.
struct FreeFields {
  void operator()(FieldArrays* f) const { std::free(f); }
};

// The program's whole-field arrays and row storage of the calling thread,
// kept for its next block (some 130 MB for the largest grid, of which a
// smaller grid touches only its part).
struct ThreadArrays {
  std::unique_ptr<FieldArrays, FreeFields> fields;
  RowStorageBuffer rows;
};

// Both buffers last until the thread ends, so the raw pointers that thread_work() takes from here
// stay good between blocks. Each is tested on its own: if making the rows throws, the fields are
// kept and the next call tries only the rows again.
ThreadArrays& thread_arrays() {
  thread_local ThreadArrays arrays;
  if (!arrays.fields) {
    // Zeroed pages from the system, touched only where a grid uses them.
    void* p = std::calloc(1, sizeof(FieldArrays));
    if (!p) throw std::bad_alloc();
    arrays.fields.reset(static_cast<FieldArrays*>(p));
  }
  if (!arrays.rows) arrays.rows = new_row_storage();
  return arrays;
}

// A folder of the process's own for nc2rec's card file, removed with what
// is in it.
class CardFolder {
 public:
  CardFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the folder's real name over the X's in
    // place, so the pattern must be a writable string and is stored only after the call.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nephrun-diagnose-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw ToolError(pattern + ": cannot make a folder for the control cards");
    folder_ = pattern;
  }
  // The card file goes first because rmdir removes only an empty folder. Results are ignored, so a
  // card file that was never written does no harm here.
  ~CardFolder() {
    ::unlink(path().c_str());
    ::rmdir(folder_.c_str());
  }
  CardFolder(const CardFolder&) = delete;
  CardFolder& operator=(const CardFolder&) = delete;
  std::string path() const { return folder_ + "/" + nc2rec::kCardFile; }

 private:
  std::string folder_;
};

// The constructor takes the value after the increment, so the first diagnosis gets 1 and 0 stays
// free to mean "no owner" in thread_work().
std::atomic<std::uint64_t> made_diagnoses{0};

// A braced list would have to copy its elements, which unique_ptr forbids, so the one dataset is
// moved in with push_back.
std::vector<std::unique_ptr<nc2rec::InputDataset>> one(std::unique_ptr<nc2rec::InputDataset> dataset) {
  std::vector<std::unique_ptr<nc2rec::InputDataset>> v;
  v.push_back(std::move(dataset));
  return v;
}

// The history's job of each record of a step (nc2rec/step.cc's queue order).
constexpr std::size_t kLnspJob = 0, kPbltJob = 1, kTcvJob = 2, kGcJob = 3;
// Temperature and moisture alternate after the four single-level jobs: level 1 has jobs 4 and 5,
// level 2 has 6 and 7. With three levels the last job is moisture_job(3) = 9, ten jobs in all. A
// change of the queue order must be made here too, since the records are found by these numbers
// alone.
constexpr std::size_t temperature_job(integer l) { return 4 + 2 * static_cast<std::size_t>(l - 1); }
constexpr std::size_t moisture_job(integer l) { return 5 + 2 * static_cast<std::size_t>(l - 1); }

}  // namespace

// Where the values of one field of a layout variable come from.
struct Diagnosis::Source {
  integer unit = 0;   // an output unit, or the surface pressure's input unit
  integer index = 1;  // level or block index (1-based)
  bool pressure = false;
};

// The work arrays of one block.
struct Diagnosis::Work {
  // Members are built in the order they are declared, so pool must stay above converter, whose
  // constructor receives it.
  explicit Work(const nc2rec::Plan& plan) : pool(1), converter(plan, pool) {}
  WorkerPool pool;
  nc2rec::StepConverter converter;
  nc2rec::RawStep raw;
  nc2rec::StepOut out;
  std::vector<std::vector<integer>> records;  // the history's records of the step, by job
  std::vector<integer> output;                // one output record
  std::vector<real> decoded;
  // Not owned: f and rows point into the thread's ThreadArrays and are set again by each
  // thread_work() call.
  FieldArrays* f = nullptr;
  RowStorage* rows = nullptr;
};

Diagnosis::Diagnosis(std::unique_ptr<nc2rec::InputDataset> dataset, const nc2rec::ConversionOptions& options,
                     const CardChoices& cards, const std::string& history)
    : id_(++made_diagnoses), files_(one(std::move(dataset))) {
  // The physics' constants, filled once for the process as the program's
  // set-up fills them, before any block reads them.
  static std::once_flag constants;
  std::call_once(constants, spwcon7);
  const std::string unknown = nc2rec::unknown_variables(files_, options.source);
  if (!unknown.empty()) throw ToolError("--units names " + unknown + ", which no input file has");
  plan_ = nc2rec::prepare(options, units_, files_);
  // Blocks are spread over threads by the callers of run(), so the plan itself gets one thread,
  // like the pool of 1 in each Work.
  plan_.threads = 1;

  // The variables the blocks take.
  for (const nc2rec::Track* t : plan_.fields.all()) {
    // Several tracks may take the same variable. It is listed once, in order of first appearance,
    // with the time axis and shape found there.
    for (const nc2rec::SourceVariable& v : t->sources) {
      bool known = false;
      for (const NeededInput& n : inputs_) known = known || n.name == v.name;
      if (!known) inputs_.push_back({v.name, v.time_axis, v.shape});
    }
  }

  // The run's set-up from the history's levels and grid and the cards.
  std::optional<CardFolder> folder;
  // The optional folder, when made, lives until the constructor returns or throws, so the card
  // file exists while it is read below and is removed on either way out.
  std::string card_path;
  if (cards.file) {
    card_path = *cards.file;
  } else {
    // levtop[n] and levbase[n] describe the same block, so the lists must be equally long. Two
    // empty lists pass.
    if (cards.levtop.size() != cards.levbase.size()) throw ToolError("a top and a base for every layer block");
    if (cards.levtop.size() > static_cast<std::size_t>(maxblocks))
      throw ToolError("at most " + std::to_string(maxblocks) + " layer blocks");
    folder.emplace();
    card_path = folder->path();
    nc2rec::write_cards(card_path, {.lay = plan_.levels.lay,
                                    .coord = plan_.levels.coord,
                                    .lid_field = plan_.levels.lid_field,
                                    .time_step = plan_.time.delt,
                                    .levtop = cards.levtop,
                                    .levbase = cards.levbase});
  }
  // Cards written just above are read back like a caller's own file, so both cases reach the
  // settings by the same route.
  const tools::RunCards run = tools::read_run_cards(card_path);
  RunSettings& s = settings_;
  s.nlev = static_cast<integer>(plan_.levels.codes.size());
  for (integer l = 0; l < s.nlev; ++l) s.lev[l] = plan_.levels.codes[static_cast<std::size_t>(l)];
  // decode_levels gets nothing but the settings, so the level count and codes must be in place
  // before it; likewise locate_levels comes after the coordinate and lid are set.
  decode_levels(s);
  s.lay = run.coordinate.lay.value_or(0);
  s.icoord = run.coordinate.icoord;
  s.plid = history::floored_lid(run.coordinate.plid);
  s.delt = run.delt;
  s.nblks = run.nblks;
  locate_levels(s);
  // Blocks named on the cards are copied; with none, default_blocks chooses them. The bound check
  // below follows both branches, so chosen blocks are tested as well.
  if (s.nblks > 0) {
    for (integer n = 0; n < s.nblks; ++n) {
      s.levtop[n] = run.levtop[static_cast<std::size_t>(n)];
      s.levbase[n] = run.levbase[static_cast<std::size_t>(n)];
    }
  } else {
    default_blocks(s);
  }
  const std::string outside = block_bound_problem(s);
  if (!outside.empty()) throw ToolError(card_path + ": " + outside);
  s.kind = nc4to8(nc2rec::kRecordKind);
  s.ilg = plan_.grid.ilg();
  s.ilat = static_cast<integer>(plan_.grid.nlat);
  // nwds counts all points of one level, while il1 ... il2 leaves out the last point of each row.
  // For instance, ilg = 97 and ilat = 48 give nwds = 4656 and a row range of 1 ... 96.
  s.nwds = s.ilg * s.ilat;
  s.il1 = 1;
  s.il2 = s.ilg - 1;

  // This comes last because the labels need the finished settings: kind, grid size, level codes
  // and number of blocks.
  lay_out(card_path, history);
}

// Defined here because sources_ holds Source objects, and that type is complete only in this file.
Diagnosis::~Diagnosis() = default;

// The calling thread's work arrays for this diagnosis, kept from block to
// block (made again for another diagnosis).
Diagnosis::Work& Diagnosis::thread_work() const {
  struct Kept {
    std::uint64_t owner = 0;
    std::unique_ptr<Work> work;
  };
  // There is one slot per thread for all diagnoses, so a thread that alternates between two of
  // them rebuilds its Work at each change. The owner is compared by id and not by address, since a
  // new Diagnosis can occupy the address of a destroyed one.
  thread_local Kept kept;
  if (!kept.work || kept.owner != id_) {
    // The old Work is freed before the new one is made, so the two never take memory together. If
    // making it throws, work stays null and the next call builds again, whatever owner says.
    kept.work.reset();
    kept.work = std::make_unique<Work>(plan_);
    kept.owner = id_;
  }
  ThreadArrays& arrays = thread_arrays();
  kept.work->f = arrays.fields.get();
  kept.work->rows = arrays.rows.get();
  return *kept.work;
}

// The export's layout from the labels the run would write: the twelve
// outputs, then the history's surface pressure, step after step.
void Diagnosis::lay_out(const std::string& cards, const std::string& history) {
  const RunSettings& s = settings_;
  const auto label = [&](integer step, integer name, integer level, integer pack) {
    RecordLabel l;
    l.words[kLabelKind] = s.kind;
    l.words[kLabelStep] = step;
    l.words[kLabelName] = name;
    l.words[kLabelLevel] = level;
    l.words[kLabelDim1] = s.ilg;
    l.words[kLabelDim2] = s.ilat;
    l.words[kLabelShape] = 1;
    l.words[kLabelPack] = pack;
    return l;
  };
  tools::LayoutOptions o;
  {
    tools::LayoutChoices c;
    c.cards = cards;
    const std::optional<std::string> start = nc2rec::date_text(plan_.calendar(), plan_.first_time());
    // Without a text for the first time, both the start and the calendar stay unset, in export_
    // and in the layout's choices.
    if (start) {
      export_.start = *start;
      export_.calendar = nc2rec::calendar_name(plan_.calendar());
      c.start = export_.start;
      c.calendar = export_.calendar;
    }
    o = tools::layout_options(c);
  }
  o.history = history;
  // Builds the index a survey of the output file would give, without a file. Offsets are record
  // numbers rather than byte positions: two steps of three levels give offsets 0 ... 5, each
  // ending one higher, and a size of 6. Steps are the outer loop, levels the inner one.
  const auto add_file = [&](const history::Field& field, const std::vector<integer>& levels, integer pack) {
    tools::RecordIndex index;
    index.path = field.file;
    std::uint64_t at = 0;
    for (integer step : plan_.time.steps) {
      for (integer level : levels) {
        tools::IndexedField f;
        f.label = label(step, nc4to8(field.name), level, pack);
        f.offset = at;
        f.nwds = s.nwds;
        f.end = ++at;
        index.fields.push_back(f);
      }
    }
    index.size = at;
    o.inputs.push_back(index.path);
    o.surveyed.push_back(std::move(index));
  };
  std::vector<integer> levels(s.lev, s.lev + s.nlev), blocks;
  // Block n gets level code 900 + n, so three blocks are 901, 902 and 903. The source table below
  // subtracts 900 again; the two places must agree.
  for (integer n = 1; n <= s.nblks; ++n) blocks.push_back(900 + n);
  for (std::size_t k = 0; k < history::kOutputCount; ++k) {
    const history::Field& field = history::output_field(k);
    add_file(field,
             field.extent == history::Extent::kOnce       ? std::vector<integer>{1}
             : field.extent == history::Extent::kPerLevel ? levels
                                                          : blocks,
             field.density);
  }
  const history::Field& lnsp = history::input_field(nc2rec::kLnsp);
  add_file(lnsp, {1}, nc2rec::written_density(plan_, nc2rec::kLnsp));
  layout_ = tools::build_layout(o);

  // Where every field of every variable comes from.
  for (const tools::DataVariable& v : layout_.variables) {
    std::vector<Source> from;
    // The layer blocks' variables lie over the block dimension.
    const bool of_blocks = std::find(v.dimensions.begin(), v.dimensions.end(), "block") != v.dimensions.end();
    // The record name alone may not single out an output, so the match also asks whether both lie
    // over blocks. 0 means that no output matched, which is accepted only for the surface
    // pressure; run() therefore tests the pressure flag before it uses the unit.
    integer unit = 0;
    for (std::size_t k = 0; k < history::kOutputCount; ++k) {
      const history::Field& field = history::output_field(k);
      if (nc4to8(field.name) == v.record_name && (field.extent == history::Extent::kPerBlock) == of_blocks)
        unit = field.unit;
    }
    const bool pressure = v.record_name == nc4to8(lnsp.name);
    if (!unit && !pressure) throw ToolError("the outputs' layout has a variable \"" + v.name + "\" of no output");
    for (std::size_t l = 0; l < v.levels; ++l) {
      Source src{unit, 1, pressure};
      const integer code = v.level_codes.empty() ? 1 : v.level_codes[l];
      if (of_blocks) {
        src.index = code - 900;
      } else if (!pressure && history::field(unit).extent == history::Extent::kPerLevel) {
        // 0 marks "not found", as levels count from 1. With level codes 100, 500 and 900, code 500
        // gives index 2.
        src.index = 0;
        for (integer k = 1; k <= s.nlev; ++k)
          if (s.lev[k - 1] == code) src.index = k;
        if (src.index == 0) throw ToolError("the outputs' layout has a level code " + std::to_string(code) +
                                            " the history lacks");
      }
      from.push_back(src);
    }
    // Added in the order of layout_.variables, so that run() can look up sources_[v][l] with the
    // indices of its own loops.
    sources_.push_back(std::move(from));
  }
}

// Takes the lowest and highest index that any present track reads from this variable. If two times
// read indices 7 and 3, the result is {3, 8}: the indices between are part of the range even when
// nothing reads them. An empty block gives {0, 0}.
std::pair<std::size_t, std::size_t> Diagnosis::time_range(const std::string& name, std::size_t t0,
                                                          std::size_t t1) const {
  std::size_t first = 0, last = 0;
  bool any = false;
  for (const nc2rec::Track* t : plan_.fields.all()) {
    if (!t->present()) continue;
    for (std::size_t s = t0; s < t1; ++s) {
      const auto [src, index] = t->at[s];
      const nc2rec::SourceVariable& v = t->sources[src];
      if (v.name != name || v.time_axis < 0) continue;
      // 0 is a valid index, so the flag, not the value of first, tells whether anything was found
      // yet.
      first = any ? min_of(first, index) : index;
      last = any ? max_of(last, index + 1) : index + 1;
      any = true;
    }
  }
  return {first, last};
}

Diagnosis::BlockFirsts Diagnosis::block_firsts(std::size_t t0, std::size_t t1) const {
  BlockFirsts firsts;
  for (const NeededInput& n : inputs_)
    if (n.time_axis >= 0) firsts[n.name] = time_range(n.name, t0, t1).first;
  return firsts;
}

// Step s (dataset time index) of a block whose inputs start at `firsts`,
// converted by nc2rec and packed into the history's records, in nc2rec's
// modes.
void Diagnosis::convert_step(const BlockInputs& in, const BlockFirsts& firsts, std::size_t s, Work& w) const {
  // Stands in for reading a file: nc2rec asks for a variable at a time index and gets it from the
  // caller's arrays.
  const nc2rec::TimeReader read = [&](const nc2rec::SourceVariable& v, std::size_t index, std::vector<real>& out,
                                      std::vector<real>&, const std::string& at) {
    const auto it = in.find(v.name);
    const auto first = firsts.find(v.name);
    const std::size_t slice = v.map().slice_size();
    // The caller's array starts at the block's first index, so the dataset's index is shifted.
    // With a first index of 12, index 14 is slice 2 and needs at least three slices of values.
    // Step s must lie in the block that firsts was made for, or this unsigned difference wraps.
    const std::size_t local = v.time_axis >= 0 ? index - (first != firsts.end() ? first->second : 0) : 0;
    if (it == in.end() || !it->second.values || it->second.count < (local + 1) * slice)
      throw ToolError(v.where() + ": no values given for " + at);
    out.resize(slice);
    v.map().to_tool_order(it->second.values + local * slice, out.data());
  };
  nc2rec::read_step(plan_, s, w.raw, read);
  // w.out is reused from step to step, so the previous step's jobs are dropped before the new ones
  // come in. records[k] then holds job k packed, which is the numbering the job constants rely on.
  w.out.jobs.clear();
  w.converter.convert(s, w.raw, w.out);
  w.records.resize(w.out.jobs.size());
  for (std::size_t k = 0; k < w.out.jobs.size(); ++k) nc2rec::pack_field(plan_, w.out.step, w.out.jobs[k], w.records[k]);
}

// The step's records read as the program reads them: unpacked into the
// whole-field arrays, the surface pressure in Pa (the program's modes).
void Diagnosis::read_records(std::size_t, Work& w) const {
  const RunSettings& s = settings_;
  FieldArrays& f = *w.f;
  recup2(f.p, w.records[kLnspJob].data());
  // The record holds the logarithm; f.p is overwritten in place with Pa. Whoever needs the
  // recorded values afterwards must decode the record again, as run() does for its pressure
  // output.
  for (integer ij = 1; ij <= s.nwds; ++ij) f.p[ij - 1] = history::lnsp_to_pa(f.p[ij - 1]);
  recup2(f.pbltop, w.records[kPbltJob].data());
  recup2(f.tconv, w.records[kTcvJob].data());
  recup2(f.gcover, w.records[kGcJob].data());
  for (integer l = 1; l <= s.nlev; ++l) {
    recup2(&f.tf[fidx(1, l)], w.records[temperature_job(l)].data());
    recup2(&f.shum[fidx(1, l)], w.records[moisture_job(l)].data());
  }
  // No record fills wf, and the arrays are kept between steps, so it is cleared here or the last
  // step's values would still be in it.
  for (integer ij = 1; ij <= s.nwds; ++ij) f.wf[ij - 1] = 0.0;
}

namespace {

DiagnoseError trap_error(const FpTrap& trap, std::size_t time, integer step, const std::string& where) {
  return DiagnoseError("time index " + std::to_string(time) + " (step " + std::to_string(step) + ")" + where + ": " +
                           fp_trap_kind(trap.code) + ": the program ends here with the line \"" +
                           fp_trap_line(trap) + "\" and an abort",
                       time, step, trap.row, trap.code, fp_trap_line(trap));
}

}  // namespace

integer Diagnosis::missing_levels(const BlockInputs& first) const {
  const CallerModes caller;
  Work& w = thread_work();
  // Conversion has to come before ProgramModes below, because it runs in the default modes.
  convert_step(first, block_firsts(0, 1), 0, w);
  const RunSettings& s = settings_;
  integer msg = 0;
  const FpContext at(1, 0);
  const ProgramModes program;
  auto sums = [&] {
    FieldArrays& f = *w.f;
    for (integer l = 1; l <= s.nlev; ++l) {
      recup2(&f.shum[fidx(1, l)], w.records[moisture_job(l)].data());
      // Counts each level whose sum is exactly zero, wherever it lies: zeros at levels 1 and 2
      // give 2. A trap throws below, so a partial count is never returned.
      if (moisture_sum(&f.shum[fidx(1, l)], s.nwds) == 0.0) msg = msg + 1;
    }
  };
  const FpTrap trap = run_trapping(sums);
  if (trap.code != 0) throw trap_error(trap, 0, plan_.time.steps[0], ", reading the history");
  return msg;
}

void Diagnosis::run(const BlockInputs& in, std::size_t t0, std::size_t t1, integer msg, bool packed,
                    const std::vector<double*>& out) const {
  // t0 == t1 is allowed and writes nothing.
  if (t1 > times() || t0 > t1) throw ToolError("times " + std::to_string(t0) + " ... " + std::to_string(t1) +
                                               " of a dataset of " + std::to_string(times()));
  if (out.size() != layout_.variables.size()) throw ToolError("an output array for every variable is needed");
  // Declared ahead of every other mode change, so it is undone last and the caller's modes return
  // even when a step throws.
  const CallerModes caller;
  const RunSettings& s = settings_;
  Work& w = thread_work();
  const std::size_t field_values = layout_.lat * layout_.lon;
  w.decoded.resize(static_cast<std::size_t>(s.nwds));
  const BlockFirsts firsts = block_firsts(t0, t1);
  for (std::size_t t = t0; t < t1; ++t) {
    const integer step = plan_.time.steps[t];
    try {
      convert_step(in, firsts, t, w);
    } catch (const ToolError& e) {
      // Row 0, code 0 and an empty line mark a refused value, as opposed to a trap.
      throw DiagnoseError(e.what(), t, step, 0, 0, "");
    }
    {
      // This scope ends before the outputs are handled, so that they are decoded in the default
      // modes.
      const ProgramModes program;
      // The program names its steps by their count in the run.
      const integer count = static_cast<integer>(t) + 1;
      const FpContext at(count, 0);
      auto read = [&] { read_records(t, w); };
      FpTrap trap = run_trapping(read);
      if (trap.code != 0) throw trap_error(trap, t, step, ", reading the history");
      // Rows run in ascending order and the first trap throws, so the error names the lowest
      // failing row. Times already finished remain in the caller's arrays.
      for (integer row = 1; row <= s.ilat; ++row) {
        const FpContext in_row(count, row);
        auto rows = [&] { process_row(s, *w.f, *w.rows, {.msg = msg, .row = row}); };
        trap = run_trapping(rows);
        if (trap.code != 0) throw trap_error(trap, t, step, ", row " + std::to_string(row));
      }
    }
    // The outputs' labels, as the run takes them from the step's "LNSP" and
    // last "SHUM" records.
    const OutputLabels labels = output_labels(RecordLabel::from(w.records[kLnspJob].data()),
                                              RecordLabel::from(w.records[moisture_job(s.nlev)].data()));
    for (std::size_t v = 0; v < layout_.variables.size(); ++v) {
      const tools::DataVariable& var = layout_.variables[v];
      for (std::size_t l = 0; l < var.levels; ++l) {
        // Fields lie by time, then level. With t0 = 10, t = 12, three levels and l = 1, the field
        // starts (2 * 3 + 1) = 7 fields into the array.
        double* to = out[v] + ((t - t0) * var.levels + l) * field_values;
        const Source& src = sources_[v][l];
        if (src.pressure) {
          // Decoded from the record because f.p is in Pa by now. This output is the same whether
          // or not packed is set.
          recup2(w.decoded.data(), w.records[kLnspJob].data());
          tools::variable_values(layout_, var, w.decoded.data(), to);
          continue;
        }
        real* values = &output_values(*w.f, src.unit)[fidx(1, src.index)];
        if (!packed) {
          tools::variable_values(layout_, var, values, to);
          continue;
        }
        // Outputs written once per step take the step's label; the others take the level label
        // with their own level or block code put in.
        RecordLabel label = history::field(src.unit).extent == history::Extent::kOnce ? labels.step : labels.level;
        if (history::field(src.unit).extent != history::Extent::kOnce)
          label.words[kLabelLevel] = var.level_codes[l];
        label.words[kLabelName] = history::field_word(src.unit);
        integer len = 0, nwds = 0, npack = 0;
        // lblchk sets the record's length from the label, label words included, which is why
        // recpk2 below gets len less kLabelWords.
        lblchk(len, nwds, npack, label.data());
        w.output.resize(static_cast<std::size_t>(len));
        label.copy_to(w.output.data());
        {
          // Only the packing runs with traps on; the block closes before recup2 decodes the record
          // in the default modes.
          const ProgramModes program;
          const FpContext at(static_cast<integer>(t) + 1, 0);
          auto pack = [&] { recpk2(w.output.data(), len - kLabelWords, values, nullptr, PackAdvisories::Never); };
          const FpTrap trap = run_trapping(pack);
          if (trap.code != 0) throw trap_error(trap, t, step, ", packing \"" + var.name + "\"");
        }
        recup2(w.decoded.data(), w.output.data());
        tools::variable_values(layout_, var, w.decoded.data(), to);
      }
    }
  }
}

}  // namespace nephrun::diagnose
