// The split of a history into chunks of whole steps (chunks/split.h): the
// chunks a plan makes of the steps the survey found, and histories whose steps
// are hard to cut (records between steps, surface units that end early, a
// step that ends the run, a history that cannot be split), run once and in
// chunks, which must end the same to the last byte.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chunks/chunks_fixture.h"
#include "chunks/split.h"

namespace nephrun::testing::chunks {
namespace {

using nephrun::chunks::ChunkSteps;
using nephrun::chunks::plan_chunks;
using nephrun::chunks::Survey;

// ---- The chunks of the steps a survey found ----------------------------------------

std::vector<std::pair<integer, integer>> first_and_last(const std::vector<ChunkSteps>& chunks) {
  std::vector<std::pair<integer, integer>> steps;
  for (const ChunkSteps& c : chunks) steps.emplace_back(c.first, c.last);
  return steps;
}

TEST(PlanChunks, ChunksOfTheGivenStepsOrOfEqualSizeCoverEveryStepOnce) {
  struct Case {
    const char* what;
    bool splittable;
    integer steps, chunk_steps, chunk_count;
    std::vector<std::pair<integer, integer>> chunks;  // first and last step of each
  };
  const Case cases[] = {
      {"four chunks of twelve steps", true, 12, 0, 4, {{1, 3}, {4, 6}, {7, 9}, {10, 12}}},
      {"chunks of five, the last one shorter", true, 13, 5, 0, {{1, 5}, {6, 10}, {11, 13}}},
      {"a count that does not divide the steps: the size rounded up", true, 10, 0, 4,
       {{1, 3}, {4, 6}, {7, 9}, {10, 10}}},
      {"a size rounded up may make fewer chunks than asked", true, 9, 0, 4, {{1, 3}, {4, 6}, {7, 9}}},
      {"one step in four chunks", true, 1, 0, 4, {{1, 1}}},
      {"one step in chunks of three", true, 1, 3, 0, {{1, 1}}},
      {"a chunk larger than the history", true, 5, 8, 0, {{1, 5}}},
      {"more chunks than steps", true, 3, 0, 8, {{1, 1}, {2, 2}, {3, 3}}},
      {"chunks of one step", true, 3, 1, 0, {{1, 1}, {2, 2}, {3, 3}}},
      // Steps 1 ... 0: the chunk's input is every unit whole.
      {"a history that cannot be split, in four chunks", false, 7, 0, 4, {{1, 0}}},
      {"a history that cannot be split, in chunks of two", false, 7, 2, 0, {{1, 0}}},
  };
  for (const Case& c : cases) {
    Survey survey;
    survey.splittable = c.splittable;
    survey.steps = c.steps;
    EXPECT_EQ(first_and_last(plan_chunks(survey, c.chunk_steps, c.chunk_count)), c.chunks) << c.what;
  }
}

// ---- Histories: one run and the chunks -----------------------------------------------

// Step 8's "LNSP" data record with a trailing marker that differs from its
// leading one.
void damage_lnsp_of_step_8(RunFixture& history) {
  const std::vector<std::size_t> at = record_offsets(history.input(3));
  std::string bytes = read_file(history.input(3));
  bytes[at[16] - 1] ^= 0x08;
  write_file(history.input(3), bytes);
}

const std::vector<HistoryCase> kSplitHistories = {
    {.name = "MoreChunksThanStepsGiveOneStepEach", .steps = 3, .options = {"--chunks", "8"}, .chunks = 3},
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
         },
     .chunks = 4},
    {// The levels the set-up counts begin at the first field of unit 2,
     // past a label record, and end at the next label record, in the
     // survey as in one run.
     .name = "LabelRecordsAroundTheFirstMoistureLevels",
     .options = kLocal4,
     .edit =
         [](RunFixture& history) {
           history.edit(2, [](auto& f) {
             f.insert(f.begin() + 5, text_record("SHUM NOTE"));
             f.insert(f.begin(), text_record("SHUM HEADER"));
           });
         },
     .chunks = 4},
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
    {// The same text where a chunk would begin after step 5: the survey ends
     // at step 6, whose read of unit 9 passes over the text, instead of
     // taking unit 9 as ended, after which a second chunk would begin with
     // the unit's last field and meet the text a step later than one run.
     .name = "TextAfterTheLastGroundCoverEndsTheSurvey",
     .options = {"--chunk-steps", "5"},
     .edit =
         [](RunFixture& history) {
           history.edit(9, [](auto& f) {
             f.resize(5);
             f.push_back(text_record("TRAILING TEXT"));
           });
         },
     .last_line = banner("NEPHRUN", -13),
     .chunks = 1},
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
     .log_holds = "0 NUMBER OF MISSING MOISTURE LEVELS IS:   1",
     .chunks = 2},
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
    {// Units 7, 8 and 9 may end only after the first step, which needs a
     // field of each.
     .name = "NoConvectionTopInTheFirstStep",
     .options = kLocal3Steps,
     .edit = [](RunFixture& history) { history.edit(8, [](auto& f) { f.clear(); }); },
     .last_line = banner("NEPHRUN", -10)},
    {.name = "NoStepAtAll",
     .steps = 2,
     .options = kLocal4,
     .edit = [](RunFixture& history) { write_file(history.input(3), ""); },
     .last_line = banner("NEPHRUN", -7)},
};

class SplitHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(SplitHistory, ChunksEndAsOneRun) { expect_history_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Histories, SplitHistory, ::testing::ValuesIn(kSplitHistories), case_name);

// Histories the survey gives up on before it reads a step: each runs whole in
// one chunk, from the whole files, and ends as one run ends.
const std::vector<HistoryCase> kHistoriesTheSurveyGivesUpOn = {
    {// Unit 9 unbound: one run meets it in its first step.
     .name = "AnUnboundInputRunsTheHistoryWhole",
     .steps = 4,
     .options = kLocal4,
     .bind = [](std::vector<std::string>& args) { args[5] = "_"; },
     .last_line = "0*** ERROR *** UNIT 9 IS NOT CONNECTED: NO FILE WAS NAMED FOR IT ON THE COMMAND LINE",
     .aborts = true,
     .chunks = 1},
    {// No field on unit 2, whose first field gives the levels: one run ends
     // in its set-up.
     .name = "AnEmptyMoistureFileRunsTheHistoryWhole",
     .steps = 4,
     .options = kLocal4,
     .edit = [](RunFixture& history) { write_file(history.input(2), ""); },
     .last_line = banner("NEPHRUN", -4),
     .chunks = 1},
};

INSTANTIATE_TEST_SUITE_P(HistoriesTheSurveyGivesUpOn, SplitHistory,
                         ::testing::ValuesIn(kHistoriesTheSurveyGivesUpOn), case_name);

}  // namespace
}  // namespace nephrun::testing::chunks
