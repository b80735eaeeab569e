// nephrun-chunks against one run of nephrun on the same arguments: the
// result must be the same to the last byte, whichever way the history ends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "chunks/chunks_fixture.h"

namespace nephrun::testing::chunks {
namespace {

const std::vector<std::string> kLocal4 = {"--chunks", "4", "--jobs", "2", "--threads", "2"};
const std::vector<std::string> kLocal3Steps = {"--chunk-steps", "3"};

std::string last_line_of(const std::string& log) { return last_line(log); }

// Fields of step s (0-based) of a level file come nlev to a step.
std::size_t field_index(int step, int level, int nlev) { return static_cast<std::size_t>(step * nlev + level); }

// ---- Histories: one run and the chunks -----------------------------------------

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
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

// Step 8's "LNSP" data record with a trailing marker that differs from its
// leading one.
void damage_lnsp_of_step_8(RunFixture& history) {
  const std::vector<std::size_t> at = record_offsets(history.input(3));
  std::string bytes = read_file(history.input(3));
  bytes[at[16] - 1] ^= 0x08;
  write_file(history.input(3), bytes);
}

// A zero temperature in step 6: a division by zero in the rows.
void zero_temperature_in_step_6(RunFixture& history) {
  history.edit(1, [](auto& f) { f[field_index(5, 2, 5)].set_data_real(3, 0.0); });
}

const std::vector<HistoryCase> kWholeHistories = {
    {.name = "TwelveStepsInFourChunksAreOneRun", .options = kLocal4, .chunks = 4},
    {// 13 steps in chunks of 5 (5, 5, 3); the log appended to a file that
     // holds a line already; two outputs unbound, so that the first step's
     // writes end the run; the cards named on the command line.
     .name = "UnevenChunksLogFileAndUnboundOutputs",
     .steps = 13,
     .options = {"--chunk-steps", "5"},
     .bind =
         [](std::vector<std::string>& args) {
           args[7] = "_";
           args[16] = "_";
           args[18] = "Input_Cards";
           args.push_back("run.log");
         },
     .last_line = "0*** ERROR *** UNIT 12 IS NOT CONNECTED: NO FILE WAS NAMED FOR IT ON THE COMMAND LINE",
     .chunks = 3,
     .also = [](const Runs& runs) { EXPECT_TRUE(runs.chunked.out.empty()) << runs.chunked.out; }},
    {// The same with every output bound: the uneven chunks run to the end.
     .name = "UnevenChunksAndALogFile",
     .steps = 13,
     .options = {"--chunk-steps", "5"},
     .bind =
         [](std::vector<std::string>& args) {
           args[18] = "Input_Cards";
           args.push_back("run.log");
         },
     .chunks = 3,
     .also = [](const Runs& runs) { EXPECT_TRUE(runs.chunked.out.empty()) << runs.chunked.out; }},
    {.name = "MoreChunksThanStepsGiveOneStepEach", .steps = 3, .options = {"--chunks", "8"}, .chunks = 3},
};

const std::vector<HistoryCase> kTrickyHistories = {
    {.name = "LabelRecordsBetweenSteps",
     .options = kLocal4,
     .edit =
         [](RunFixture& history) {
           const int nlev = 5;
           history.edit(3, [](auto& f) {
             for (int s = 11; s >= 1; s -= 2) f.insert(f.begin() + s, text_record("BETWEEN STEPS OF LNSP"));
           });
           history.edit(1, [&](auto& f) {
             for (int s = 11; s >= 1; s -= 3)
               f.insert(f.begin() + static_cast<long>(field_index(s, 0, nlev)), text_record("T"));
           });
           history.edit(7, [](auto& f) { f.insert(f.begin() + 4, text_record("PBLT NOTE")); });
         }},
    {// Unit 7 ends in the first chunk, unit 9 in the second: later chunks get
     // their last field, which one run keeps using. That field of unit 9 is
     // all land, unlike the first step's, so that a chunk using another
     // field computes other clouds.
     .name = "SurfaceUnitsHoldingFewerSteps",
     .options = kLocal3Steps,
     .edit =
         [](RunFixture& history) {
           history.edit(7, [](auto& f) { f.resize(2); });
           history.edit(9, [](auto& f) {
             f.resize(5);
             for (std::size_t k = 0; k < f[4].data_words(); ++k) f[4].set_data_real(k, -1.0);
           });
         },
     .chunks = 4},
    {// The search past unit 9's last field leaves a text label in the buffer
     // that the step's label check then meets (-13) in step 6.
     .name = "TextAfterTheLastGroundCoverEndsTheRunAfterIt",
     .options = kLocal3Steps,
     .edit =
         [](RunFixture& history) {
           history.edit(9, [](auto& f) {
             f.resize(5);
             f.push_back(text_record("TRAILING TEXT"));
           });
         },
     .last_line = banner("NEPHRUN", -13)},
    {// The missing-level count comes from the first step: step 8 (first of
     // the third chunk) has a wet top level and a dry second one.
     .name = "DryTopLevelAndALaterStepWithOtherZeroLevels",
     .options = {"--chunk-steps", "7"},
     .edit =
         [](RunFixture& history) {
           const int nlev = 5;
           history.edit(2, [&](auto& f) {
             RawField& top = f[field_index(7, 0, nlev)];
             RawField& second = f[field_index(7, 1, nlev)];
             for (std::size_t k = 0; k < top.data_words(); ++k) {
               top.set_data_real(k, 1.0e-5);
               second.set_data_real(k, 0.0);
             }
           });
         },
     .dry_top = 1,
     .log_holds = "0 NUMBER OF MISSING MOISTURE LEVELS IS:   1"},
    {.name = "DamagedLnspInTheThirdChunk",
     .options = kLocal3Steps,
     .edit = damage_lnsp_of_step_8,
     .last_line = banner("NEPHRUN", -20),
     .log_holds = "AFTER STEP 7:",
     .chunks = 3},
    {// Level 3 ends after step 4: step 5's search for it passes over the rest
     // of the file (steps are matched by order, so a single missing record
     // would be filled by the next step's).
     .name = "MissingTemperatureLevelInTheSecondChunk",
     .options = kLocal3Steps,
     .edit =
         [](RunFixture& history) {
           history.edit(1, [](auto& f) {
             for (std::size_t i = f.size(); i-- > field_index(4, 0, 5);)
               if (i % 5 == 2) f.erase(f.begin() + static_cast<long>(i));
           });
         },
     .last_line = banner("NEPHRUN", -14),
     .chunks = 2},
    {// Step 6 is in the second of four chunks; the later chunks' steps are
     // dropped.
     .name = "FloatingPointExceptionInAMiddleChunk",
     .options = kLocal3Steps,
     .edit = zero_temperature_in_step_6,
     .last_line = "IN STEP 6",
     .aborts = true,
     .chunks = 4},
    {// Units 7, 8 and 9 may end only after the first step, which needs a
     // field of each.
     .name = "NoConvectionTopInTheFirstStep",
     .options = kLocal3Steps,
     .edit = [](RunFixture& history) { history.edit(8, [](auto& f) { f.clear(); }); },
     .last_line = banner("NEPHRUN", -10)},
    {.name = "SetUpErrorEndsBeforeAnyChunkStep",
     .options = kLocal4,
     .edit =
         [](RunFixture& history) {
           sample::HistoryOptions other = history_options(1);
           other.ilat = 5;
           RunFixture other_grid(other);
           write_file(history.input(1), read_file(other_grid.input(1)));
         },
     .last_line = banner("NEPHRUN", -6)},
    {.name = "MissingCardEndsBeforeAnyChunkStep",
     .options = kLocal4,
     .edit = [](RunFixture& history) { history.set_cards({}); },
     .last_line = banner("NEPHRUN", -90)},
    {// The same file named twice: the binding itself ends the run (-4).
     .name = "BindingErrorEndsAsOneRun",
     .steps = 4,
     .options = kLocal4,
     .bind = [](std::vector<std::string>& args) { args[7] = args[6]; },
     .last_line = banner("JCLPNT", -4)},
    {.name = "NoStepAtAll",
     .steps = 2,
     .options = kLocal4,
     .edit = [](RunFixture& history) { write_file(history.input(3), ""); },
     .last_line = banner("NEPHRUN", -7)},
};

const std::vector<HistoryCase> kParallelEngine = {
    {.name = "TwelveStepsInFourChunksAreOneRun",
     .options = {"--engine", "parallel", "--chunks", "4", "--jobs", "4", "--threads", "1"},
     .chunks = 4},
    {.name = "FloatingPointExceptionInAMiddleChunk",
     .options = {"--engine", "parallel", "--chunk-steps", "3"},
     .edit = zero_temperature_in_step_6,
     .last_line = "IN STEP 6",
     .aborts = true},
};

class OneRunAndChunks : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(OneRunAndChunks, EndTheSame) {
  const HistoryCase& c = GetParam();
  sample::HistoryOptions o = history_options(c.steps);
  o.dry_top = c.dry_top;
  RunFixture history(o);
  if (c.edit) c.edit(history);
  std::vector<std::string> args = sample::command_arguments("", "");
  if (c.bind) c.bind(args);
  Runs runs = run_both(history, c.options, args);
  if (c.aborts) {
    ASSERT_TRUE(runs.one.aborted()) << runs.one.out;
    EXPECT_NE(last_line_of(runs.one_log).find(c.last_line), std::string::npos) << runs.one_log;
  } else {
    EXPECT_EQ(last_line_of(runs.one_log), c.last_line) << runs.one_log;
    if (c.last_line == banner("NEPHRUN", 0)) {
      EXPECT_TRUE(runs.one.exited_normally()) << runs.one.out;
    }
  }
  if (!c.log_holds.empty()) {
    EXPECT_NE(runs.one_log.find(c.log_holds), std::string::npos) << runs.one_log;
  }
  if (c.chunks != 0) {
    EXPECT_EQ(runs.chunks(), c.chunks);
  }
  expect_same_result(runs);
  if (c.also) c.also(runs);
}

std::string case_name(const ::testing::TestParamInfo<HistoryCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(LocalEngine, OneRunAndChunks, ::testing::ValuesIn(kWholeHistories), case_name);
INSTANTIATE_TEST_SUITE_P(TrickyHistories, OneRunAndChunks, ::testing::ValuesIn(kTrickyHistories), case_name);
INSTANTIATE_TEST_SUITE_P(ParallelEngine, OneRunAndChunks, ::testing::ValuesIn(kParallelEngine), case_name);

// ---- History-wide step numbers of a chunk's run ------------------------------

TEST(StepOffset, LinesNameTheStepAsTheWholeHistoryCountsIt) {
  // A chunk's run of 4 steps (the history's first, then its own), whose
  // "LNSP" is damaged in run step 3: 10 steps lie before its own.
  RunFixture history(history_options(4));
  const std::vector<std::size_t> at = record_offsets(history.input(3));
  std::string bytes = read_file(history.input(3));
  bytes[at[6] - 1] ^= 0x08;
  write_file(history.input(3), bytes);
  const std::string cards = read_file(history.path("Input_Cards"));
  RunResult plain = history.run();
  write_file(history.path("Input_Cards"), cards);  // the first run took its section
  setenv("NEPHRUN_STEP_OFFSET", "10", 1);
  RunResult chunk = history.run();
  unsetenv("NEPHRUN_STEP_OFFSET");
  EXPECT_NE(plain.out.find("UNIT 3 HOLDS A DAMAGED RECORD AFTER STEP 2:"), std::string::npos) << plain.out;
  EXPECT_NE(chunk.out.find("UNIT 3 HOLDS A DAMAGED RECORD AFTER STEP 12:"), std::string::npos) << chunk.out;
  // The records-transferred line still counts the run's own steps.
  EXPECT_NE(chunk.out.find("0   2 RECORDS TRANSFERRED THROUGH NEPHRUN"), std::string::npos) << chunk.out;
}

// ---- Running again --------------------------------------------------------------

ino_t inode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(RunningAgain, RerunsOnlyTheChunksWithoutAResult) {
  RunFixture history(history_options(12));
  Runs runs = run_both(history, kLocal4);
  expect_same_result(runs);
  const std::string work = runs.work();
  const ino_t kept = inode_of(work + "/chunk-001/result/log");
  // Chunk 3 as a killed task leaves it: a run folder and no result.
  std::filesystem::rename(work + "/chunk-003/result", work + "/chunk-003/run.tmp");
  write_file(work + "/chunk-003/run.tmp/u11", "half");
  for (const char* f : sample::kOutputFiles) write_file(runs.chunked_dir->file(f), "stale");
  run_again(runs, kLocal4);
  expect_same_result(runs);  // the card files too: the cards were not split again
  EXPECT_EQ(inode_of(work + "/chunk-001/result/log"), kept);
  EXPECT_TRUE(file_exists(work + "/chunk-003/result/log"));
}

TEST(RunningAgain, OtherArgumentsInTheSameWorkFolderAreRefused) {
  RunFixture history(history_options(4));
  Runs runs = run_both(history, kLocal4);
  RunResult r = run_again(runs, {"--chunks", "2"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("holds the chunks of other arguments"), std::string::npos) << r.err;
}

TEST(RunningAgain, ChunksOnCpusOfDifferentKindsAreReported) {
  RunFixture history(history_options(6));
  Runs runs = run_both(history, kLocal4);
  EXPECT_EQ(runs.chunked.err.find("different kinds"), std::string::npos) << runs.chunked.err;
  write_file(runs.work() + "/chunk-002/result/host", "host=elsewhere\ncpu=Another CPU\n");
  run_again(runs, kLocal4);
  EXPECT_NE(runs.chunked.err.find("CPUs of different kinds"), std::string::npos) << runs.chunked.err;
  EXPECT_NE(runs.chunked.err.find("Another CPU: chunks 2 (elsewhere)"), std::string::npos) << runs.chunked.err;
}

TEST(ChunkTask, WithoutItsWorkFolderSaysSoAndFails) {
  TempDir dir;
  RunResult r = run_program(program_path("nephrun-chunks"), {"--run-chunk", dir.file("nowhere"), "1"}, dir.path());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("must be seen by every node"), std::string::npos) << r.err;
}

TEST(Usage, HelpNamesEveryOptionAndBadOptionsFail) {
  TempDir dir;
  RunResult help = run_program(program_path("nephrun-chunks"), {"--help"}, dir.path());
  EXPECT_EQ(help.exit_code, 0);
  for (const char* o : {"--chunk-steps", "--chunks", "--engine", "--jobs", "--threads", "--work", "--partition",
                        "--time", "--cpus-per-task", "--sbatch-args", "--no-wait", "--sshlogin", "seen"})
    EXPECT_NE(help.out.find(o), std::string::npos) << o;
  for (std::vector<std::string> bad : {std::vector<std::string>{"--engine", "cloud"}, {"--chunks", "0"},
                                       {"--chunks", "2", "--chunk-steps", "2"}, {"--colour", "red"}}) {
    RunResult r = run_program(program_path("nephrun-chunks"), bad, dir.path());
    EXPECT_EQ(r.exit_code, 2) << bad[0];
  }
}

}  // namespace
}  // namespace nephrun::testing::chunks
