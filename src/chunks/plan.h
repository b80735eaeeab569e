// The plan of a chunked run, kept in its work folder: which history steps each
// chunk runs, where its inputs and results live, and the files the joined
// result goes to.
//
// Work folder layout (every path in it absolute, so that a task on another
// node finds the same files):
//   plan                  this plan, one "key=value" a line
//   cards                 the control cards of the run
//   chunk-K/uNN           chunk K's input of unit NN (01 02 03 07 08 09)
//   chunk-K/run.tmp/      where chunk K runs: outputs uNN (11 ... 22), log,
//                         end (how the run ended), host (host and CPU model)
//   chunk-K/result/       run.tmp renamed once everything in it is complete
//   slurm/                the batch scripts and the scheduler's output files
//   join/end              how the join ended (scheduler engine)
#pragma once

#include <string>
#include <vector>

#include "common/numeric.h"
#include "history/units.h"

namespace nephrun::chunks {

// The data units of the program, in command-line order (cards and log apart).
inline constexpr const auto& kInputUnits = unit::kInputs;
inline constexpr const auto& kOutputUnits = unit::kOutputs;
// The program's whole unit list, in command-line order.
inline constexpr const auto& kProgramUnits = unit::kList;

// Steps first ... last of the history (counted from 1). A chunk's input holds
// the history's first step and then these steps; chunk 1's only these.
struct ChunkSteps {
  integer first = 1;
  integer last = 0;
  integer own_steps() const { return last - first + 1; }
  // Steps a complete run of the chunk counts (the repeated first step too).
  integer run_steps(int chunk) const { return chunk == 1 ? own_steps() : own_steps() + 1; }
  // NEPHRUN_STEP_OFFSET of the chunk's run: its step 2 is history step first.
  integer step_offset(int chunk) const { return chunk == 1 ? 0 : first - 2; }
};

struct Plan {
  std::string work;     // the work folder
  std::string driver;   // this program
  std::string nephrun;  // the diagnostic program each chunk runs
  int threads = 1;      // threads of one chunk's run
  std::string key;      // what the plan was made for (arguments, inputs)
  // Files of the user's run, "" for a unit no argument bound; log "" for
  // standard output.
  std::string input[6], output[12], log;
  std::vector<ChunkSteps> chunks;  // chunk K at [K - 1]

  int count() const { return static_cast<int>(chunks.size()); }
  std::string cards() const { return work + "/cards"; }
  std::string chunk_dir(int k) const;
  std::string chunk_input(int k, integer unit) const;
  std::string run_dir(int k) const { return chunk_dir(k) + "/run.tmp"; }
  std::string result_dir(int k) const { return chunk_dir(k) + "/result"; }
  bool has_result(int k) const;
  std::string plan_file() const { return work + "/plan"; }
};

// Writes the plan file (through a temporary name, so that it exists only
// complete). Throws std::runtime_error on failure.
void save_plan(const Plan& plan);
// Reads the plan of a work folder; false when the folder holds none.
// Throws std::runtime_error on a plan that cannot be read.
bool load_plan(const std::string& work, Plan& plan);

// The name of chunk K's folder in the work folder ("chunk-003").
std::string chunk_name(int k);

// Unit NN as two digits ("01", "11").
std::string unit_tag(integer unit);

// Small file helpers shared by the driver's parts; they throw
// std::runtime_error naming the file on failure.
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);  // through a temporary name
void make_dirs(const std::string& path);
void remove_tree(const std::string& path);
std::string absolute_path(const std::string& path);
// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace nephrun::chunks
