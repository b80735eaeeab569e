// A history run twice from the same files: once by nephrun, once in chunks by
// nephrun-chunks, each in a folder of its own, and the comparison of what the
// two leave: every output byte, the log from its second line, the end and
// the card files.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/run_fixture.h"
#include "support/test_support.h"

namespace nephrun::testing::chunks {

// A LABL record (80 characters of text) as a field for an input file.
RawField text_record(const std::string& text);

struct Runs {
  std::unique_ptr<TempDir> one_dir, chunked_dir;
  RunResult one, chunked;
  std::string one_log, chunked_log;  // the logs, wherever they went
  std::string work() const { return chunked_dir->file("work"); }
  // Chunk folders the driver made in its work folder.
  int chunks() const;
};

// The history's inputs and cards, copied into a fresh folder.
std::unique_ptr<TempDir> copy_of(const RunFixture& history);

// Runs both on the history with `args` (the program's, names relative to the
// run folder; "run.log" as the 20th argument puts the log in that file) and
// the driver's `options` (the work folder and --keep-work are added).
Runs run_both(const RunFixture& history, const std::vector<std::string>& options,
              const std::vector<std::string>& args = sample::command_arguments("", ""));

// Runs the driver again in the chunked run's folder, with the same arguments.
RunResult run_again(Runs& runs, const std::vector<std::string>& options,
                    const std::vector<std::string>& args = sample::command_arguments("", ""));

// Every output byte, the log from its second line, the exit status and the
// signal, and "Input_Cards", "Ftn_Unit_5" and "Scratch" the same.
void expect_same_result(const Runs& runs);

// The driver run in `dir` with its `options` and then the program's `args`
// (nothing added), five minutes at most.
RunResult driver(const std::string& dir, const std::vector<std::string>& options,
                 const std::vector<std::string>& args, RunOptions o = {});

// The name of this host.
std::string host_name();

// A program in place of nephrun, made in `dir`, that waits while the file
// DIR/hold exists (made here too) and then runs nephrun: chunks that are
// surely running when a test acts. Returns its path.
std::string holding_nephrun(const TempDir& dir);

// The processes of a chunk as its lock names them: its task and its run.
struct ChunkHolder {
  pid_t task = 0, run = 0;
};
// Those of chunk k of the work folder `work`, once its run has begun (false
// before).
bool chunk_holder(const std::string& work, int k, ChunkHolder& h);

// The process group of a live process (0 for none).
pid_t group_of(pid_t pid);
// The processes alive (not zombies) whose pid or process group is in `ids`.
std::set<pid_t> alive_among(const std::set<pid_t>& ids);

// Expects of the chunked run `r` in the folder `chunked`, its log the file
// run.log that began with `before`, what one run of nephrun with `args`
// leaves (expect_same_result).
void expect_one_run(const RunFixture& history, std::unique_ptr<TempDir> chunked, const RunResult& r,
                    const std::vector<std::string>& args, const std::string& before);

// The usual test history: 9 x 4 points, 5 levels, inputs at density 1 (so
// that values can be edited), `steps` steps.
sample::HistoryOptions history_options(int steps);

// ---- A history run once and in chunks ----------------------------------------------

// The driver's options of most histories: four chunks, two at a time, of two
// threads each; or chunks of three steps.
extern const std::vector<std::string> kLocal4, kLocal3Steps;

// Fields of step s (0-based) of a level file come nlev to a step.
std::size_t field_index(int step, int level, int nlev);

// A zero temperature in step 6: a division by zero in the rows.
void zero_temperature_in_step_6(RunFixture& history);

// A history, the driver's options, and what one run of it does, which the
// chunked run must do to the last byte (expect_same_result).
struct HistoryCase {
  std::string name;
  int steps = 12;
  std::vector<std::string> options = {};  // the driver's
  // Changes to the history's inputs, and to the program's arguments.
  std::function<void(RunFixture&)> edit = nullptr;
  std::function<void(std::vector<std::string>&)> bind = nullptr;
  int dry_top = 0;
  // The last line of one run's log: its end banner, or, for a run that
  // aborts, a text that line holds.
  std::string last_line = banner("NEPHRUN", 0);
  bool aborts = false;
  std::string log_holds = {};  // a text one run's log holds ("" for none)
  int chunks = 0;         // chunk folders made (0: not checked)
  std::function<void(const Runs&)> also = nullptr;
};
void PrintTo(const HistoryCase& c, std::ostream* os);
// The case's name as the name of its test.
std::string case_name(const ::testing::TestParamInfo<HistoryCase>& info);

// Runs the case's history once by nephrun and once in chunks: one run ends
// as the case says, and the chunked run ends the same (expect_same_result).
void expect_history_case(const HistoryCase& c);

}  // namespace nephrun::testing::chunks
