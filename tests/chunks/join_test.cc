// The join of the chunks' results (chunks/join.h): the outputs and the log of
// one run made of the chunks', the end the first chunk that did not end
// normally decides, the warnings on chunks that may differ in the last bit,
// and the results the join refuses before it writes anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "chunks/chunks_fixture.h"

namespace nephrun::testing::chunks {
namespace {

namespace fs = std::filesystem;

// ---- Histories: one run and the chunks -----------------------------------------------

const std::vector<HistoryCase> kJoinHistories = {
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
    {// One chunk larger than the history: its log's end is the run's.
     .name = "OneChunkLargerThanTheHistory",
     .steps = 4,
     .options = {"--chunk-steps", "8"},
     .chunks = 1},
    {// Step 6 is in the second of four chunks; the later chunks' steps are
     // dropped.
     .name = "FloatingPointExceptionInAMiddleChunk",
     .options = kLocal3Steps,
     .edit = zero_temperature_in_step_6,
     .last_line = "IN STEP 6",
     .aborts = true,
     .chunks = 4},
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
};

class JoinedChunks : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(JoinedChunks, EndAsOneRun) { expect_history_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Histories, JoinedChunks, ::testing::ValuesIn(kJoinHistories), case_name);

// ---- Warnings -------------------------------------------------------------------------

TEST(JoinWarnings, ChunksOnCpusOfDifferentKindsAreReported) {
  RunFixture history(history_options(6));
  Runs runs = run_both(history, kLocal4);
  EXPECT_EQ(runs.chunked.err.find("different kinds"), std::string::npos) << runs.chunked.err;
  write_file(runs.work() + "/chunk-002/result/host", "host=elsewhere\ncpu=Another CPU\n");
  run_again(runs, kLocal4);
  EXPECT_NE(runs.chunked.err.find("CPUs of different kinds"), std::string::npos) << runs.chunked.err;
  EXPECT_NE(runs.chunked.err.find("Another CPU: chunks 2 (elsewhere)"), std::string::npos) << runs.chunked.err;
}

// The chunked run of 12 steps in four chunks, its log in run.log, its work
// folder kept.
Runs twelve_steps_in_four_chunks(const RunFixture& history) {
  Runs runs = run_both(history, kLocal4, sample::command_arguments("", "run.log"));
  expect_same_result(runs);
  return runs;
}

// The join alone (the scheduler's join job) on the chunked run's work folder.
RunResult join_again(const Runs& runs) { return driver(runs.chunked_dir->path(), {"--join", runs.work()}, {}); }

void edit_file(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string bytes = read_file(path);
  change(bytes);
  write_file(path, bytes);
}

TEST(JoinWarnings, AChunkThatComputedTheFirstStepOtherwiseIsJoinedAfterItsFirstStep) {
  RunFixture history(history_options(12));
  Runs runs = twelve_steps_in_four_chunks(history);
  // A byte of the data of chunk 3's first "CLDS" field; the join leaves that
  // step out, so the result is still one run's.
  const std::string u11 = runs.work() + "/chunk-003/result/u11";
  const std::vector<std::size_t> at = record_offsets(u11);
  edit_file(u11, [&](std::string& b) { b[at[1] + 10] ^= 0x01; });
  for (const char* f : sample::kOutputFiles) write_file(runs.chunked_dir->file(f), "stale");
  // The join appends no command line: the first line stands in for it.
  write_file(runs.chunked_dir->file("run.log"), "the driver's command line\n");
  runs.chunked = join_again(runs);
  runs.chunked_log = read_file(runs.chunked_dir->file("run.log"));
  expect_same_result(runs);
  EXPECT_NE(runs.chunked.err.find("warning: chunk 3 computed the first step otherwise than chunk 1 (unit 11): its "
                                  "results may differ from one run's in the last bit"),
            std::string::npos)
      << runs.chunked.err;
  EXPECT_EQ(runs.chunked.err.find("chunk 2 computed"), std::string::npos) << runs.chunked.err;
}

// ---- Results the join refuses ---------------------------------------------------------

// A result in the work folder that does not fit the plan: the join fails
// with status 3, the file and what is wrong on standard error, before it
// writes anything, so every output and the log stay as they were. The
// damaged files are those of unit 11, the first output the join writes (it
// checks each unit's files as it comes to that unit, after the units before
// it were copied).
TEST(JoinOfDamagedResults, FailsNamingTheFileBeforeWritingAnOutputOrTheLog) {
  struct Case {
    const char* what;
    std::function<void(const std::string& work)> damage;
    std::string says;  // "WORK" stands for the work folder
  };
  const auto cut_to_record = [](const std::string& path, int record) {
    const std::vector<std::size_t> at = record_offsets(path);
    edit_file(path, [&](std::string& b) { b.resize(at[static_cast<std::size_t>(record)]); });
  };
  const auto without_line = [](const std::string& path, const std::string& start) {
    edit_file(path, [&](std::string& b) {
      const std::size_t at = b.find("\n" + start);
      ASSERT_NE(at, std::string::npos) << start;
      b.erase(at + 1, b.find('\n', at + 1) - at);
    });
  };
  const Case cases[] = {
      {"chunk 3 left no result",
       [](const std::string& work) { fs::rename(work + "/chunk-003/result", work + "/chunk-003/run.tmp"); },
       "chunk 3 left no complete result (WORK/chunk-003/result); run the same command again"},
      {"chunk 3's output is missing", [](const std::string& work) { fs::remove(work + "/chunk-003/result/u11"); },
       "chunk 3 left no output for unit 11 (WORK/chunk-003/result/u11); run the same command again"},
      {"chunk 1's output is missing", [](const std::string& work) { fs::remove(work + "/chunk-001/result/u11"); },
       "chunk 1 left no output for unit 11 (WORK/chunk-001/result/u11); run the same command again"},
      {"chunk 3's output ends in its first step",
       [&](const std::string& work) { cut_to_record(work + "/chunk-003/result/u11", 1); },
       "WORK/chunk-003/result/u11 holds 1 record where chunk 3's 4 steps write 8"},
      {"chunk 3's output ends after two of its four steps",
       [&](const std::string& work) { cut_to_record(work + "/chunk-003/result/u11", 4); },
       "WORK/chunk-003/result/u11 holds 4 records where chunk 3's 4 steps write 8"},
      {"chunk 2's output of the last unit ends within a record",
       [](const std::string& work) {
         edit_file(work + "/chunk-002/result/u22", [](std::string& b) { b.resize(b.size() - 10); });
       },
       "WORK/chunk-002/result/u22 does not end after a whole record"},
      {"chunk 1's output ends within a record",
       [](const std::string& work) {
         edit_file(work + "/chunk-001/result/u11", [](std::string& b) { b.resize(b.size() - 10); });
       },
       "WORK/chunk-001/result/u11 does not end after a whole record"},
      {"chunk 1's output holds three records of its three steps' six",
       [&](const std::string& work) { cut_to_record(work + "/chunk-001/result/u11", 3); },
       "WORK/chunk-001/result/u11 does not hold whole steps"},
      {"chunk 1's output holds a record past its steps",
       [](const std::string& work) {
         const std::string u11 = work + "/chunk-001/result/u11";
         const std::vector<std::size_t> at = record_offsets(u11);
         edit_file(u11, [&](std::string& b) { b += b.substr(at[0], at[1] - at[0]); });
       },
       "WORK/chunk-001/result/u11 does not hold whole steps"},
      {"chunk 2's log lacks its end banner",
       [](const std::string& work) {
         edit_file(work + "/chunk-002/result/log", [](std::string& b) {
           b.pop_back();
           b.resize(b.rfind('\n') + 1);
         });
       },
       "chunk 2 ended normally but not after its 4 steps; see WORK/chunk-002/result/log"},
      {"chunk 2's log counts another number of steps",
       [](const std::string& work) {
         edit_file(work + "/chunk-002/result/log", [](std::string& b) {
           const std::size_t at = b.rfind("0   4 RECORDS TRANSFERRED");
           ASSERT_NE(at, std::string::npos) << b;
           b[at + 4] = '3';
         });
       },
       "chunk 2 ended normally but not after its 4 steps; see WORK/chunk-002/result/log"},
      {"chunk 3's log shows another first step",
       [](const std::string& work) {
         edit_file(work + "/chunk-003/result/log", [](std::string& b) { b.insert(b.find('\n') + 1, "0"); });
       },
       "chunk 3 printed another first step than chunk 1: WORK/chunk-003/result/log"},
      {"chunk 1's log shows no complete first step",
       [&](const std::string& work) {
         without_line(work + "/chunk-001/result/log", "0 NUMBER OF MISSING MOISTURE LEVELS IS:");
       },
       "the log of chunk 1 shows no complete first step: WORK/chunk-001/result/log"},
      {"chunk 2's end is not a run end",
       [](const std::string& work) { write_file(work + "/chunk-002/result/end", "finished\n"); },
       "not a run end: finished"},
  };
  RunFixture history(history_options(12));
  const Runs runs = twelve_steps_in_four_chunks(history);
  const std::string work = runs.work(), kept = runs.chunked_dir->file("kept-work");
  fs::copy(work, kept, fs::copy_options::recursive);
  for (const Case& c : cases) {
    fs::remove_all(work);
    fs::copy(kept, work, fs::copy_options::recursive);
    c.damage(work);
    for (const char* f : sample::kOutputFiles) write_file(runs.chunked_dir->file(f), std::string("stale ") + f);
    write_file(runs.chunked_dir->file("run.log"), "an earlier line\n");
    const RunResult r = join_again(runs);
    EXPECT_EQ(r.exit_code, 3) << c.what << "\n" << r.err;
    std::string says = c.says;
    if (const std::size_t at = says.find("WORK"); at != std::string::npos) says.replace(at, 4, work);
    EXPECT_NE(r.err.find("nephrun-chunks: ERROR: " + says), std::string::npos) << c.what << "\n" << r.err;
    for (const char* f : sample::kOutputFiles)
      EXPECT_EQ(read_file(runs.chunked_dir->file(f)), std::string("stale ") + f) << c.what;
    EXPECT_EQ(read_file(runs.chunked_dir->file("run.log")), "an earlier line\n") << c.what;
  }
}

}  // namespace
}  // namespace nephrun::testing::chunks
