// The record counts of the step's bytes against the record files a run of the
// program reads and writes: every input and output file of a run of a few
// steps holds as many bytes as the counts give each step, times the steps.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "history/units.h"
#include "step_bytes.h"
#include "support/run_fixture.h"

namespace nephrun::bench {
namespace {

struct FilesCase {
  const char* what;
  int ilg, ilat, levels, steps, density, gc_density;
  int nblks;  // 0: the program's default blocks
  std::vector<int> levtop, levbase;
  integer block_levels;  // the levels the blocks sum, as the log states them
};

void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.what; }

class RecordFiles : public ::testing::TestWithParam<FilesCase> {};

TEST_P(RecordFiles, HoldTheBytesTheCountsGiveEachStep) {
  const FilesCase& c = GetParam();
  sample::HistoryOptions o;
  o.ilg = c.ilg;
  o.ilat = c.ilat;
  o.levels = c.levels;
  o.steps = c.steps;
  o.density = c.density;
  o.gc_density = c.gc_density;
  o.nblks = c.nblks;
  o.levtop = c.levtop;
  o.levbase = c.levbase;
  const testing::RunFixture run(o);
  const testing::RunResult r = run.run();
  ASSERT_TRUE(r.exited_normally()) << r.out << r.err;

  StepShape s;
  s.ilg = c.ilg;
  s.ilat = c.ilat;
  s.nlev = c.levels;
  s.density = c.density;
  s.gc_density = c.gc_density;
  ASSERT_TRUE(blocks_from_log(r.out, s)) << r.out;
  EXPECT_EQ(s.block_levels, c.block_levels);
  if (c.nblks > 0) {
    EXPECT_EQ(s.nblks, c.nblks);
  }

  const auto bytes = [](const std::string& path) {
    return static_cast<std::uint64_t>(testing::read_file(path).size());
  };
  std::uint64_t in = 0, out = 0;
  for (integer unit : unit::kInputs) {
    EXPECT_EQ(bytes(run.input(static_cast<int>(unit))), c.steps * unit_step_bytes(s, unit)) << "unit " << unit;
    in += bytes(run.input(static_cast<int>(unit)));
  }
  for (integer unit = 11; unit <= 22; ++unit) {
    EXPECT_EQ(bytes(run.output(static_cast<int>(unit))), c.steps * unit_step_bytes(s, unit)) << "unit " << unit;
    out += bytes(run.output(static_cast<int>(unit)));
  }
  EXPECT_EQ(in, c.steps * input_record_bytes(s));
  EXPECT_EQ(out, c.steps * output_record_bytes(s));
}

// Value counts that fill the last packed word and that do not (78 and 21
// values at density 4; 36 at 2), each density the inputs can have, the
// default blocks and blocks from the cards.
INSTANTIATE_TEST_SUITE_P(
    Runs, RecordFiles,
    ::testing::Values(FilesCase{"density4", 13, 6, 10, 3, 4, 1, 0, {}, {}, 10},
                      FilesCase{"density2_card_blocks", 9, 4, 5, 2, 2, 2, 2, {1, 3}, {3, 6}, 5},
                      FilesCase{"density1_odd_values", 7, 3, 3, 2, 1, 4, 0, {}, {}, 3}),
    [](const ::testing::TestParamInfo<FilesCase>& info) { return std::string(info.param.what); });

TEST(BlocksFromLog, NeedsTheBlockCountAndBothListsOfThatLength) {
  const std::string nblks = "0LAY,ICOORD,PLID,DELT,NBLKS  =     2  ETA   500.000 0.120E+04    2\n";
  StepShape s;
  EXPECT_TRUE(blocks_from_log(nblks + " LEVTOP =     1    4\n LEVBASE=    4    4\n", s));
  EXPECT_EQ(s.nblks, 2);
  EXPECT_EQ(s.block_levels, 3);  // an empty block sums no level
  EXPECT_FALSE(blocks_from_log(nblks + " LEVTOP =     1    4\n", s));
  EXPECT_FALSE(blocks_from_log(nblks + " LEVTOP =     1\n LEVBASE=    4\n", s));
  EXPECT_FALSE(blocks_from_log(" LEVTOP =     1    4\n LEVBASE=    4    6\n", s));
  EXPECT_FALSE(blocks_from_log("0LAY,ICOORD,PLID,DELT,NBLKS  = *****\n LEVTOP =\n LEVBASE=\n", s));
}

}  // namespace
}  // namespace nephrun::bench
