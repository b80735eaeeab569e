// Helpers of the robustness tests: a history kept as bytes, child runs of the
// program with the conditions a batch job can meet (a file-size limit, a full
// standard output), how such a run ended, and what it left in its outputs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sample/history.h"
#include "support/test_support.h"

namespace nephrun::testing::robust {

// The input units of the program, in command-line order, and the record
// files' units.
inline constexpr int kInputUnits[6] = {1, 2, 3, 7, 8, 9};

// A valid history as bytes: the six input files and the card file, written
// into a run directory again before every run.
struct History {
  sample::HistoryOptions options;
  std::string inputs[6];  // in the order of kInputUnits
  std::string cards;      // "Input_Cards"
  int nlev = 0;
  int nblks = 0;  // the layer blocks a run of this history uses

  // Writes a history with `options` and reads it back; nblks is found by a
  // run of the program in a scratch directory.
  static History make(const sample::HistoryOptions& options);
  const std::string& input(int unit) const;
  // Byte offsets at which the records of an input start (and its size last).
  std::vector<std::size_t> record_offsets(int unit) const;
};

// The small history of these tests: 9 x 4 points, 4 levels, packed at
// density 4 (so that records carry header words), with `steps` steps.
sample::HistoryOptions small_history(int steps, std::uint64_t seed);

// A directory where one history is run again and again.
class RunDir {
 public:
  explicit RunDir(const History& history) : history_(history) {}
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string output(int unit) const { return file(sample::kOutputFiles[unit - 11]); }
  // Fresh inputs and cards, input `unit` replaced by `bytes` (unit 0: none),
  // and no output of an earlier run.
  void prepare(int unit = 0, const std::string& bytes = "");

 private:
  const History& history_;
  TempDir dir_;
};

// env, a file-size limit, standard output to a file, the time allowed.
using ChildOptions = RunOptions;

struct ChildResult : RunResult {
  // The program's peak resident memory (VmHWM), sampled every millisecond
  // while it runs. (The peak that wait4 reports would count the pages of
  // this process that the child held between fork and exec.)
  long peak_rss_kb = 0;
  // Its largest data size (VmData: heap and private writable mappings), the
  // same way; unlike the resident memory, not subject to chance.
  long peak_data_kb = 0;
};

// Runs `program` (argv[0] "nephrun") with `args` in `cwd`, standard input
// from /dev/null; the options' while_running, if any, is called after each
// sample of the memory figures.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const ChildOptions& options = {});
// nephrun with the usual 19 arguments (log on standard output).
ChildResult run_nephrun(const std::string& cwd, const ChildOptions& options = {});

// How a run ended.
enum class End {
  Normal,  // exit status 0, the log ends with the dashed banner
  Error,   // SIGABRT, the log ends with the starred banner or an "*** ERROR ***" line
  Bad,     // anything else: another signal or status, no closing line, more
           // than one banner or error line, a timeout
};
End classify(const ChildResult& r, const std::string& log);
const char* end_name(End e);
inline std::ostream& operator<<(std::ostream& os, End e) { return os << end_name(e); }

// The count of "0 nnn RECORDS TRANSFERRED THROUGH NEPHRUN", or -1 when the
// log has no such line.
int records_transferred(const std::string& log);

// Fields of a record file as the record library's reader finds them: the
// count, or -1 when the file does not end right after a whole field (the
// reason in `why`). A missing file holds 0 fields.
long count_fields(const std::string& path, std::string* why = nullptr);

// What a run left in its twelve outputs.
struct Outputs {
  std::string problem;  // empty when every file holds whole fields only
  long fields[12] = {};  // per unit 11 ... 22
  // The steps the outputs hold when every unit holds the same number of
  // whole steps (nlev fields per step on the level units, nblks on the block
  // units), else -1.
  long steps = -1;
};
Outputs check_outputs(const RunDir& dir, int nlev, int nblks);

// A description of a run for failure messages: status, signal, the log's last
// lines and standard error.
std::string describe(const ChildResult& r, const std::string& log);

// The checks every run of a history takes: whole fields only, whole steps on
// every unit, as many as the records-transferred line says where it is
// printed. Returns the steps the outputs hold (-1 after a failed check).
long expect_whole_steps(const RunDir& dir, const History& h, const ChildResult& r);

}  // namespace nephrun::testing::robust
