// The shape checks of the level records: a "SHUM" record must agree with the
// step's "LNSP" record in kind, dimensions and shape code; a "TEMP" record
// only in its dimensions, checked after the level's "SHUM" record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_fixture.h"

namespace nephrun::testing {
namespace {

constexpr std::size_t kLevels = 5;  // of the small history

void set_shape_code(RunFixture& fx, int unit, std::int64_t code) {
  fx.edit(unit, [&](std::vector<RawField>& fields) {
    for (RawField& f : fields) f.label[6] = code;
  });
}

// Field k of a level file loses its last row (label and data).
void drop_last_row(RunFixture& fx, int unit, std::size_t k) {
  fx.edit(unit, [&](std::vector<RawField>& fields) {
    RawField& f = fields[k];
    const std::size_t ilg = static_cast<std::size_t>(f.label[4]);
    f.label[5] -= 1;
    f.data.resize(f.data.size() - 8 * ilg);  // one word a point at density 1
  });
}

bool has_line_starting(const std::string& log, const std::string& start) {
  for (const std::string& line : split_lines(log))
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

std::vector<std::string> outputs_of(const RunFixture& fx) {
  std::vector<std::string> bytes;
  for (int u = 11; u <= 22; ++u) bytes.push_back(read_file(fx.output(u)));
  return bytes;
}

TEST(LevelShapes, MoistureOfAnotherShapeCodeThanTheSurfaceEndsAfterItsFirstLabel) {
  RunFixture fx;
  for (int u : {1, 2}) set_shape_code(fx, u, 1);
  for (int u : {3, 7, 8, 9}) set_shape_code(fx, u, 2);
  RunResult r = fx.run();
  EXPECT_TRUE(r.aborted()) << r.out;
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), banner("NEPHRUN", -16));
  const std::string& label = lines[lines.size() - 2];
  EXPECT_EQ(label.substr(0, 5), " GRID") << label;
  EXPECT_EQ(label.substr(17, 4), "SHUM") << label;
  EXPECT_FALSE(has_line_starting(r.out, "0   0 RECORDS TRANSFERRED")) << r.out;
}

TEST(LevelShapes, TemperatureShapeCodeAloneChangesNothing) {
  RunFixture plain;
  ASSERT_TRUE(plain.run().exited_normally());

  RunFixture fx;
  fx.edit(1, [](std::vector<RawField>& fields) {
    for (std::size_t k = 1; k < fields.size(); ++k) fields[k].label[6] = 5;
  });
  RunResult r = fx.run();
  ASSERT_TRUE(r.exited_normally()) << r.out;
  EXPECT_EQ(last_line(r.out), banner("NEPHRUN", 0));
  EXPECT_TRUE(outputs_of(fx) == outputs_of(plain));
}

TEST(LevelShapes, TemperatureWithARowFewerInTheFirstStepEndsAfterItsLevel) {
  RunFixture fx;
  drop_last_row(fx, 1, 2);  // level 3 of step 1
  RunResult r = fx.run();
  EXPECT_TRUE(r.aborted()) << r.out;
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "0   0 RECORDS TRANSFERRED THROUGH NEPHRUN");
  EXPECT_EQ(lines[lines.size() - 2],
            "0 NEPHRUN: THE \"TEMP\" RECORD OF LEVEL " + std::to_string(sample::level_codes(kLevels)[2]) +
                " IN STEP 1 HAS KIND GRID, DIMENSIONS 9 x 3, SHAPE 1, THE \"LNSP\" RECORD KIND GRID, DIMENSIONS 9 x "
                "4, SHAPE 1");
  EXPECT_EQ(lines.back(), banner("NEPHRUN", -22));
}

TEST(LevelShapes, MoistureCheckOfTheSameLevelComesFirst) {
  RunFixture fx;
  drop_last_row(fx, 1, kLevels);  // level 1 of step 2
  fx.edit(2, [](std::vector<RawField>& fields) { fields[kLevels].label[6] = 7; });
  RunResult r = fx.run();
  EXPECT_TRUE(r.aborted()) << r.out;
  EXPECT_EQ(last_line(r.out), banner("NEPHRUN", -16));
  EXPECT_FALSE(has_line_starting(r.out, "0 NEPHRUN:")) << r.out;
}

}  // namespace
}  // namespace nephrun::testing
