// A plausible, seeded, synthetic model history: the six input files of the
// diagnostic run and a matching card file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/units.h"

namespace nephrun::sample {

struct HistoryOptions {
  int ilg = 129;          // points per row, the last repeating the first
  int ilat = 64;          // rows
  int levels = 35;
  std::string coord = " ETA";  // " SIG", "ET10", " ETA", "ET15" or "ET16"
  int lay = 2;
  double plid = 500.0;    // Pa
  double delt = 1200.0;   // model time step (s), printed only
  int density = 4;        // packing density of the input records but "  GC"
  int gc_density = static_cast<int>(history::field(unit::kGroundCover).density);  // that of "  GC"
  int steps = 8;
  int step_interval = 18; // model steps between saved steps
  int dry_top = 0;        // top levels holding no moisture
  std::uint64_t seed = 1;
  int nblks = 0;          // 0: the program's default blocks
  std::vector<int> levtop, levbase;
  bool next_section = true;  // cards for the next program after "*EOR"
};

// File names in the output folder, in the order of the program's input
// units, and those of its outputs (the files of history/units.h).
inline constexpr const auto& kInputFiles = history::kFileNames.inputs;
inline constexpr const auto& kOutputFiles = history::kFileNames.outputs;

// Level codes of the history (thousandths of the coordinate), top first.
std::vector<std::int64_t> level_codes(int levels);

// Writes the six input files and "Input_Cards" into `dir`.
void write_history(const std::string& dir, const HistoryOptions& options);

// The first control card (80 columns) for these options.
std::string control_card(const HistoryOptions& options);

// The program's command-line arguments for a run in `dir`.
using history::command_arguments;

}  // namespace nephrun::sample
