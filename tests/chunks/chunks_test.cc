// nephrun-chunks against one run of nephrun on the same arguments: the
// result must be the same to the last byte, whichever way the history ends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "chunks/chunks_fixture.h"

namespace nephrun::testing::chunks {
namespace {

const std::vector<std::string> kLocal4 = {"--chunks", "4", "--jobs", "2", "--threads", "2"};
const std::vector<std::string> kLocal3Steps = {"--chunk-steps", "3"};

std::string last_line_of(const std::string& log) { return last_line(log); }

// Fields of step s (0-based) of a level file come nlev to a step.
std::size_t field_index(int step, int level, int nlev) { return static_cast<std::size_t>(step * nlev + level); }

// ---- Whole histories -----------------------------------------------------------

TEST(LocalEngine, TwelveStepsInFourChunksAreOneRun) {
  RunFixture history(history_options(12));
  Runs runs = run_both(history, kLocal4);
  EXPECT_TRUE(runs.one.exited_normally()) << runs.one.out;
  EXPECT_EQ(runs.chunks(), 4);
  expect_same_result(runs);
}

TEST(LocalEngine, UnevenChunksLogFileAndUnboundOutputs) {
  // 13 steps in chunks of 5 (5, 5, 3); the log appended to a file that holds
  // a line already; two outputs unbound; the cards named on the command line.
  RunFixture history(history_options(13));
  std::vector<std::string> args = sample::command_arguments("", "");
  args[7] = "_";
  args[16] = "_";
  args[18] = "Input_Cards";
  args.push_back("run.log");
  Runs runs = run_both(history, {"--chunk-steps", "5"}, args);
  EXPECT_EQ(runs.chunks(), 3);
  expect_same_result(runs);
  EXPECT_TRUE(runs.chunked.out.empty()) << runs.chunked.out;
}

TEST(LocalEngine, MoreChunksThanStepsGiveOneStepEach) {
  RunFixture history(history_options(3));
  Runs runs = run_both(history, {"--chunks", "8"});
  EXPECT_EQ(runs.chunks(), 3);
  expect_same_result(runs);
}

// ---- Histories that make the split work ------------------------------------

TEST(TrickyHistories, LabelRecordsBetweenSteps) {
  RunFixture history(history_options(12));
  const int nlev = 5;
  history.edit(3, [](auto& f) {
    for (int s = 11; s >= 1; s -= 2) f.insert(f.begin() + s, text_record("BETWEEN STEPS OF LNSP"));
  });
  history.edit(1, [&](auto& f) {
    for (int s = 11; s >= 1; s -= 3) f.insert(f.begin() + static_cast<long>(field_index(s, 0, nlev)), text_record("T"));
  });
  history.edit(7, [](auto& f) { f.insert(f.begin() + 4, text_record("PBLT NOTE")); });
  Runs runs = run_both(history, kLocal4);
  EXPECT_TRUE(runs.one.exited_normally()) << runs.one.out;
  expect_same_result(runs);
}

TEST(TrickyHistories, SurfaceUnitsHoldingFewerSteps) {
  // Unit 7 ends in the first chunk, unit 9 in the second: later chunks get
  // their last field, which one run keeps using.
  RunFixture history(history_options(12));
  history.edit(7, [](auto& f) { f.resize(2); });
  history.edit(9, [](auto& f) { f.resize(5); });
  Runs runs = run_both(history, kLocal3Steps);
  EXPECT_TRUE(runs.one.exited_normally()) << runs.one.out;
  EXPECT_EQ(runs.chunks(), 4);
  expect_same_result(runs);
}

TEST(TrickyHistories, TextAfterTheLastGroundCoverEndsTheRunAfterIt) {
  // The search past unit 9's last field leaves a text label in the buffer
  // that the step's label check then meets (-13) in step 6.
  RunFixture history(history_options(12));
  history.edit(9, [](auto& f) {
    f.resize(5);
    f.push_back(text_record("TRAILING TEXT"));
  });
  Runs runs = run_both(history, kLocal3Steps);
  EXPECT_EQ(last_line_of(runs.one_log), banner("NEPHRUN", -13));
  expect_same_result(runs);
}

TEST(TrickyHistories, DryTopLevelAndALaterStepWithOtherZeroLevels) {
  // The missing-level count comes from the first step: step 8 (first of the
  // third chunk) has a wet top level and a dry second one.
  sample::HistoryOptions o = history_options(12);
  o.dry_top = 1;
  RunFixture history(o);
  const int nlev = 5;
  history.edit(2, [&](auto& f) {
    RawField& top = f[field_index(7, 0, nlev)];
    RawField& second = f[field_index(7, 1, nlev)];
    for (std::size_t k = 0; k < top.data_words(); ++k) {
      top.set_data_real(k, 1.0e-5);
      second.set_data_real(k, 0.0);
    }
  });
  Runs runs = run_both(history, {"--chunk-steps", "7"});
  EXPECT_NE(runs.one_log.find("0 NUMBER OF MISSING MOISTURE LEVELS IS:   1"), std::string::npos) << runs.one_log;
  expect_same_result(runs);
}

TEST(TrickyHistories, DamagedLnspInTheThirdChunk) {
  RunFixture history(history_options(12));
  // Step 8's data record gets a trailing marker that differs from its
  // leading one.
  const std::vector<std::size_t> at = record_offsets(history.input(3));
  std::string bytes = read_file(history.input(3));
  bytes[at[16] - 1] ^= 0x08;
  write_file(history.input(3), bytes);
  Runs runs = run_both(history, kLocal3Steps);
  EXPECT_EQ(last_line_of(runs.one_log), banner("NEPHRUN", -20));
  EXPECT_NE(runs.one_log.find("AFTER STEP 7:"), std::string::npos) << runs.one_log;
  EXPECT_EQ(runs.chunks(), 3);
  expect_same_result(runs);
}

TEST(TrickyHistories, MissingTemperatureLevelInTheSecondChunk) {
  RunFixture history(history_options(12));
  // Level 3 ends after step 4: step 5's search for it passes over the rest
  // of the file (steps are matched by order, so a single missing record
  // would be filled by the next step's).
  history.edit(1, [](auto& f) {
    for (std::size_t i = f.size(); i-- > field_index(4, 0, 5);)
      if (i % 5 == 2) f.erase(f.begin() + static_cast<long>(i));
  });
  Runs runs = run_both(history, kLocal3Steps);
  EXPECT_EQ(last_line_of(runs.one_log), banner("NEPHRUN", -14));
  EXPECT_EQ(runs.chunks(), 2);
  expect_same_result(runs);
}

TEST(TrickyHistories, FloatingPointExceptionInAMiddleChunk) {
  // A zero temperature in step 6 (the second of four chunks) divides by zero
  // in the rows; the later chunks' steps are dropped.
  RunFixture history(history_options(12));
  history.edit(1, [](auto& f) { f[field_index(5, 2, 5)].set_data_real(3, 0.0); });
  Runs runs = run_both(history, kLocal3Steps);
  ASSERT_TRUE(runs.one.aborted()) << runs.one.out;
  EXPECT_NE(last_line_of(runs.one_log).find("IN STEP 6"), std::string::npos) << runs.one_log;
  EXPECT_EQ(runs.chunks(), 4);
  expect_same_result(runs);
}

TEST(TrickyHistories, SetUpErrorEndsBeforeAnyChunkStep) {
  RunFixture history(history_options(12));
  sample::HistoryOptions other = history_options(1);
  other.ilat = 5;
  RunFixture other_grid(other);
  write_file(history.input(1), read_file(other_grid.input(1)));
  Runs runs = run_both(history, kLocal4);
  EXPECT_EQ(last_line_of(runs.one_log), banner("NEPHRUN", -6));
  expect_same_result(runs);
}

TEST(TrickyHistories, MissingCardEndsBeforeAnyChunkStep) {
  RunFixture history(history_options(12));
  history.set_cards({});
  Runs runs = run_both(history, kLocal4);
  EXPECT_EQ(last_line_of(runs.one_log), banner("NEPHRUN", -90));
  expect_same_result(runs);
}

TEST(TrickyHistories, BindingErrorEndsAsOneRun) {
  // The same file named twice: the binding itself ends the run (-4).
  RunFixture history(history_options(4));
  std::vector<std::string> args = sample::command_arguments("", "");
  args[7] = args[6];
  Runs runs = run_both(history, kLocal4, args);
  EXPECT_EQ(last_line_of(runs.one_log), banner("JCLPNT", -4));
  expect_same_result(runs);
}

TEST(TrickyHistories, NoStepAtAll) {
  RunFixture history(history_options(2));
  write_file(history.input(3), "");
  Runs runs = run_both(history, kLocal4);
  EXPECT_EQ(last_line_of(runs.one_log), banner("NEPHRUN", -7));
  expect_same_result(runs);
}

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

// ---- GNU parallel ------------------------------------------------------------------

TEST(ParallelEngine, TwelveStepsInFourChunksAreOneRun) {
  RunFixture history(history_options(12));
  Runs runs = run_both(history, {"--engine", "parallel", "--chunks", "4", "--jobs", "4", "--threads", "1"});
  EXPECT_EQ(runs.chunks(), 4);
  expect_same_result(runs);
}

TEST(ParallelEngine, FloatingPointExceptionInAMiddleChunk) {
  RunFixture history(history_options(12));
  history.edit(1, [](auto& f) { f[field_index(5, 2, 5)].set_data_real(3, 0.0); });
  Runs runs = run_both(history, {"--engine", "parallel", "--chunk-steps", "3"});
  ASSERT_TRUE(runs.one.aborted());
  expect_same_result(runs);
}

}  // namespace
}  // namespace nephrun::testing::chunks
