// libFuzzer target: arbitrary bytes as nc2rec's input file, opened the way
// nc2rec opens its inputs (a regular file, a classic file's length against
// its header, then the netCDF library), each field the tool converts looked
// for and described (its dimensions by role, grid, time axis, levels, units
// and packing), and its first and last times read and decoded.
//
// Refusals (a ToolError, or a RecordError of the input check) are what the
// tool prints and ends with status 1 on: they are not findings. A crash, a
// sanitizer report, an allocation beyond the limit or a timeout is.
//
// Only classic files (CDF-1, 2, 5) are fuzzed: a NetCDF-4 file is decoded by
// the HDF5 library, whose own faults on damaged files (a bad free within its
// group iteration, found in the first seconds) are none of nc2rec's and
// would stop every run; nc2rec's own reading is the same for both.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/recfile.h"
#include "nc2rec/cfunits.h"
#include "nc2rec/fields.h"
#include "nc2rec/source.h"

namespace {

using namespace nephrun::nc2rec;
using nephrun::real;

char work_dir_name[] = "/tmp/nc2rec-fuzz-XXXXXX";
std::string input_path;

void remove_work_dir() {
  if (!input_path.empty()) ::unlink(input_path.c_str());
  ::rmdir(work_dir_name);
}

const UnitSystem& units() {
  static const UnitSystem* u = new UnitSystem();
  return *u;
}

void read_times(const SourceVariable& v) {
  std::vector<real> raw, scratch;
  const std::size_t times = v.time_axis >= 0 ? v.times.size() : 1;
  for (std::size_t t : {std::size_t{0}, times - 1}) {
    if (t >= times) continue;
    v.read_raw(t, raw, scratch, "time index " + std::to_string(t));
    // Every place of the grid and the levels lies within the values read.
    const std::size_t last = v.offset_of(v.level_count() - 1, v.grid.row_from.size() - 1, 0);
    if (raw.size() != v.map().slice_size() || last >= raw.size()) std::abort();
    for (std::size_t k = 0; k < v.level_count(); ++k)
      for (std::size_t j : v.grid.row_from)
        for (std::size_t i : v.grid.point_from) {
          const real r = raw[v.offset_of(k, j, i)];
          if (!v.no_data(r)) static_cast<void>(v.value(r));
        }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!::mkdtemp(work_dir_name)) return 1;
  input_path = std::string(work_dir_name) + "/in.nc";
  std::atexit(remove_work_dir);
  units();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || std::memcmp(data, "CDF", 3) != 0) return 0;
  std::FILE* f = std::fopen(input_path.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) return 0;
  try {
    const InputFiles files({input_path});
    const SourceFinder finder(files, units());
    // The fields as nc2rec looks for them (by record name, standard name,
    // short name; none named by an option).
    for (std::size_t k = 0; k < kFieldCount; ++k) {
      const FieldEntry& e = field_entry(static_cast<Field>(k));
      try {
        for (const SourceVariable& v : finder.find(query_for(e.field, ""), e.level_field)) read_times(v);
      } catch (const nephrun::tools::ToolError&) {
      }
    }
  } catch (const nephrun::tools::ToolError&) {
  }
  return 0;
}
