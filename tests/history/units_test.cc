// The field table against the lists the run walks, and the command line a
// run folder's files make.
#include "history/units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/pressure.h"
#include "history/step_reads.h"
#include "jobctl/namewords.h"

namespace nephrun {
namespace {

// Cross-checks the field table with the separate lists of reads and outputs, so that a unit's name
// and extent agree in both. It also checks the names that count as block outputs, the order and
// paths of the command arguments, and the conversions between surface pressure and its logarithm.
TEST(FieldTable, StepReadsAndOutputsAreTheTablesFields) {
  auto expect_field = [](integer u, const char* name, history::Extent extent) {
    SCOPED_TRACE(u);
    EXPECT_STREQ(history::field(u).name, name);
    EXPECT_EQ(history::field(u).extent, extent);
  };
  for (const StepRead& r : kStepSurfaceReads) expect_field(r.unit, r.name, history::Extent::kOnce);
  for (const StepRead& r : kStepLevelReads) expect_field(r.unit, r.name, history::Extent::kPerLevel);
  for (const unit::OutputField& o : unit::kStepOutputs) expect_field(o.unit, o.name, history::Extent::kOnce);
  for (const unit::OutputField& o : unit::kLevelOutputs) expect_field(o.unit, o.name, history::Extent::kPerLevel);
  for (const unit::OutputField& o : unit::kBlockOutputs) expect_field(o.unit, o.name, history::Extent::kPerBlock);
  // Every output is written at the run's density.
  for (std::size_t k = 0; k < history::kOutputCount; ++k) EXPECT_EQ(history::output_field(k).density, 4) << k;
}

TEST(FieldTable, BlockNamesAreThoseOfTheBlockOutputs) {
  const struct {
    const char* name;
    bool block;
  } cases[] = {{"ICLD", true}, {"ITAC", true}, {"IEMI", true}, {"CLDS", false}, {"ZTAC", false}, {"TEMP", false}};
  // The names are packed by nc4to8 before the lookup, which takes that form and not the plain
  // text.
  for (const auto& c : cases) EXPECT_EQ(history::is_block_name(nc4to8(c.name)), c.block) << c.name;
}

// Files follow the unit list's order, with the card file and then the log at the end. The run
// folder is put before the field and card files but not before the log path. An empty folder adds
// no slash, and an empty log name drops the last argument.
TEST(FieldTable, CommandArgumentsNameEveryUnitsFileInTheUnitListsOrder) {
  const std::vector<std::string> args = history::command_arguments("run", "run.log", "cards");
  // Must stop the test on a mismatch, since the fixed indices below would otherwise read past the
  // end.
  ASSERT_EQ(args.size(), std::size(unit::kList));
  for (std::size_t k = 0; k < history::kInputCount + history::kOutputCount; ++k)
    EXPECT_EQ(args[k], std::string("run/") + history::field(unit::kList[k]).file) << k;
  EXPECT_EQ(args[0], "run/temp.rec");
  EXPECT_EQ(args[17], "run/bemi.rec");
  EXPECT_EQ(args[18], "run/cards");
  EXPECT_EQ(args[19], "run.log");
  // The card unit's "_" stays as it is; no log, no argument for it.
  const std::vector<std::string> bare = history::command_arguments("", "");
  ASSERT_EQ(bare.size(), std::size(unit::kList) - 1);
  EXPECT_EQ(bare[2], "lnsp.rec");
  EXPECT_EQ(bare.back(), "_");
}

// A lid of zero or less becomes 1.0E-10. The logarithm is taken of the pressure in hPa, so 100 Pa
// gives exactly 0, while 101320 Pa gives ln(1013.2), about 6.92, and its round trip needs a
// tolerance.
TEST(Pressure, LidFloorAndSurfacePressure) {
  EXPECT_EQ(history::floored_lid(0.0), 1.0E-10);
  EXPECT_EQ(history::floored_lid(-5.0), 1.0E-10);
  EXPECT_EQ(history::floored_lid(500.0), 500.0);
  EXPECT_EQ(history::lnsp_to_pa(0.0), 100.0);
  EXPECT_EQ(history::pa_to_lnsp(100.0), 0.0);
  EXPECT_NEAR(history::lnsp_to_pa(history::pa_to_lnsp(101320.0)), 101320.0, 1e-9);
}

}  // namespace
}  // namespace nephrun
