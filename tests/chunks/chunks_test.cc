// nephrun-chunks as a whole against one run of nephrun on the same
// arguments, with each engine that runs on this host: the result must be the
// same to the last byte. Also the chunk's run counting the history's steps,
// the driver run again in its work folder, the chunk task and the usage. The
// split and the join have tests of their own (split_test.cc, join_test.cc).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "chunks/chunks_fixture.h"

namespace nephrun::testing::chunks {
namespace {

// ---- Histories: one run and the chunks -----------------------------------------

const std::vector<HistoryCase> kLocalEngine = {
    {.name = "TwelveStepsInFourChunksAreOneRun", .options = kLocal4, .chunks = 4},
    {// The same file named twice: the binding itself ends the run (-4).
     .name = "BindingErrorEndsAsOneRun",
     .steps = 4,
     .options = kLocal4,
     .bind = [](std::vector<std::string>& args) { args[7] = args[6]; },
     .last_line = banner("JCLPNT", -4)},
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

TEST_P(OneRunAndChunks, EndTheSame) { expect_history_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(LocalEngine, OneRunAndChunks, ::testing::ValuesIn(kLocalEngine), case_name);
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
