// End-to-end runs of the diagnostic program on small synthetic histories.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "support/run_fixture.h"

namespace nephrun::testing {
namespace {

// These units receive one field per model level in each step, while 20 to 22 receive one per layer
// block; 11 and 13, in neither list, get a single field per step.
constexpr int kLevelUnits[] = {12, 14, 15, 16, 17, 18, 19};
constexpr int kBlockUnits[] = {20, 21, 22};

// Copies exactly four characters into the front of a blank-filled eight-byte word, so the argument
// must have at least four readable characters. The bytes keep their order in memory, which lets
// the result be stored directly as the name in label[0].
std::int64_t name_word(const char* four) {
  std::int64_t w;
  char b[8];
  std::memset(b, ' ', 8);
  std::memcpy(b, four, 4);
  std::memcpy(&w, b, 8);
  return w;
}

// A line has to match in full, blanks included, so expected texts must reproduce the column widths
// of the log. A mere fragment of a line is not found.
bool contains_line(const std::string& log, const std::string& line) {
  for (const auto& l : split_lines(log))
    if (l == line) return true;
  return false;
}

// An error end aborts; anything else ends with status 0.
void expect_ending(const RunResult& r, bool aborts) {
  // EXPECT rather than ASSERT, so a wrong ending is recorded and the caller still goes on to
  // compare the log lines.
  if (aborts) {
    EXPECT_TRUE(r.aborted()) << r.out << r.err;
  } else {
    EXPECT_TRUE(r.exited_normally()) << r.out << r.err;
  }
}

// ---- A complete run ---------------------------------------------------------

TEST(CompleteRun, TwoStepsFillEveryOutputAndEndNormally) {
  RunFixture fx;
  RunResult r = fx.run();
  // The run has to finish before the field counts mean anything, hence ASSERT here and EXPECT
  // below.
  ASSERT_TRUE(r.exited_normally()) << r.out << r.err;
  EXPECT_TRUE(contains_line(r.out, "0   2 RECORDS TRANSFERRED THROUGH NEPHRUN")) << r.out;
  EXPECT_EQ(last_line(r.out), banner("NEPHRUN", 0));
  const int nlev = 5, nblks = 4;  // the small history's top sigma is 0.010: four default blocks
  EXPECT_EQ(fx.output_fields(11).size(), 2u);
  EXPECT_EQ(fx.output_fields(13).size(), 2u);
  // With two steps and five levels each of these files holds 10 fields; with four blocks the files
  // of the next loop hold 8.
  for (int u : kLevelUnits) EXPECT_EQ(fx.output_fields(u).size(), 2u * nlev) << "unit " << u;
  for (int u : kBlockUnits) EXPECT_EQ(fx.output_fields(u).size(), 2u * nblks) << "unit " << u;
}

TEST(CompleteRun, OutputLabelsCarryDensityFourAndBlockLevels) {
  RunFixture fx;
  ASSERT_TRUE(fx.run().exited_normally());
  // The level labels are expected in the order of this list, starting again at its head with each
  // step.
  const std::vector<std::int64_t> codes = sample::level_codes(5);
  for (int u = 11; u <= 22; ++u) {
    std::vector<RawField> fields = fx.output_fields(u);
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const RawField& f = fields[k];
      // label[7] is the packing density, label[4] the points in a row and label[5] the number of
      // rows; label[3], checked below, is the level.
      EXPECT_EQ(f.label[7], 4) << "unit " << u;
      EXPECT_EQ(f.label[4], 9);
      EXPECT_EQ(f.label[5], 4);
      if (u == 11 || u == 13) {
        EXPECT_EQ(f.label[3], 1);
      } else if (u >= 20) {
        // Blocks are labelled 901 to 904 in place of a level and start over with each step: field
        // k = 5 is the second block of step 2, and 901 + 5 % 4 gives 902.
        EXPECT_EQ(f.label[3], 901 + static_cast<std::int64_t>(k % 4)) << "unit " << u;
      } else {
        // Field k = 7 is the third level of step 2, since 7 % 5 picks codes[2].
        EXPECT_EQ(f.label[3], codes[k % 5]) << "unit " << u;
      }
    }
  }
  // Entry u - 11 belongs to unit u, so the order must follow the unit numbers. ICLD, ITAC and IEMI
  // occur twice: once for the level files 12, 15 and 14, once for the block files 20, 21 and 22.
  const char* names[12] = {"CLDS", "ICLD", "TLWC", "IEMI", "ITAC", "ZTAC",
                           "LWCD", "RADE", " RHC", "ICLD", "ITAC", "IEMI"};
  for (int u = 11; u <= 22; ++u) EXPECT_EQ(fx.output_fields(u)[0].name(), names[u - 11]);
}

TEST(CompleteRun, LastPointOfEveryRowRepeatsTheFirst) {
  sample::HistoryOptions o = RunFixture::small_history();
  RunFixture fx(o);
  ASSERT_TRUE(fx.run().exited_normally());
  // Decoding the density-4 payload is the record library's business; here the
  // two points must decode alike, so their packed codes must be equal.
  for (int u = 11; u <= 22; ++u) {
    for (const RawField& f : fx.output_fields(u)) {
      const std::size_t ilg = 9, ilat = 4;
      // The first two payload words hold the packing range, then come four 16-bit codes per word,
      // the first in the highest bits. Point 8, the last of row 0, lies in word 2 + 8 / 4 = 4 at
      // shift 48; point 9, the first of row 1, is in the same word at shift 32.
      auto code = [&](std::size_t point) {
        std::int64_t word = f.data_word(2 + point / 4);
        return (static_cast<std::uint64_t>(word) >> (48 - 16 * (point % 4))) & 0xffff;
      };
      // Rows follow one another without gaps, so row 1 compares points 9 and 17. Equal codes are
      // enough because all points of a field share one packing range.
      for (std::size_t row = 0; row < ilat; ++row)
        EXPECT_EQ(code(row * ilg), code(row * ilg + ilg - 1)) << "unit " << u << " row " << row;
    }
  }
}

// ---- Histories that end early or differ between files -----------------------

struct EndCase {
  const char* name;
  std::function<void(RunFixture&)> prepare;
  bool aborts;
  long long code;
  // An entry ending in '*' is compared only up to the star, as a prefix; any other entry must
  // equal the whole line. An empty list leaves only the banner to be checked.
  std::vector<std::string> last_lines;  // before the banner, in order
};

class HistoryEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(HistoryEnds, EndWithTheirCode) {
  const EndCase& c = GetParam();
  RunFixture fx;
  // The fixture has already written a good history; the case spoils it here, before the program
  // reads it.
  c.prepare(fx);
  RunResult r = fx.run();
  expect_ending(r, c.aborts);
  std::vector<std::string> lines = split_lines(r.out);
  // The index below is an unsigned subtraction and would wrap around on a short log, so a log with
  // too few lines stops the test here.
  ASSERT_GE(lines.size(), c.last_lines.size() + 1) << r.out;
  EXPECT_EQ(lines.back(), banner("NEPHRUN", c.code)) << r.out;
  for (std::size_t k = 0; k < c.last_lines.size(); ++k) {
    // The banner is the last line and the expected lines stand directly above it. With 10 log
    // lines and two expected ones, k = 0 and 1 give indices 7 and 8.
    const std::string& got = lines[lines.size() - 1 - c.last_lines.size() + k];
    const std::string& want = c.last_lines[k];
    // rfind with start position 0 can match only at the beginning of the line, which makes it a
    // prefix test.
    if (!want.empty() && want.back() == '*')
      EXPECT_EQ(got.rfind(want.substr(0, want.size() - 1), 0), 0u) << got;
    else
      EXPECT_EQ(got, want);
  }
}

// Keeps the leading per_step fields. This is the first step only because the fields of a file are
// stored step by step.
void keep_first_step(std::vector<RawField>& fields, std::size_t per_step) { fields.resize(per_step); }

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryEnds,
    ::testing::Values(
        EndCase{"EmptyLnsp", [](RunFixture& fx) { write_file(fx.input(3), ""); }, true, -7,
                {"0  5 LAYERS AT: *"}},
        EndCase{"PbltOneStepOnly", [](RunFixture& fx) { fx.edit(7, [](auto& f) { keep_first_step(f, 1); }); },
                false, 0, {"0   2 RECORDS TRANSFERRED THROUGH NEPHRUN"}},
        EndCase{"TemperatureLevelMissingInStep2",
                [](RunFixture& fx) {
                  // Five levels of step 1 come first, so index 5 + 2 is the third level of step 2.
                  // Step 1 stays complete, which is why the log still reports one record
                  // transferred.
                  fx.edit(1, [](auto& f) { f.erase(f.begin() + 5 + 2); });
                },
                true, -14, {"0   1 RECORDS TRANSFERRED THROUGH NEPHRUN"}},
        EndCase{"MoistureLevelMissingInStep2",
                [](RunFixture& fx) { fx.edit(2, [](auto& f) { f.pop_back(); }); }, true, -15,
                {"0   1 RECORDS TRANSFERRED THROUGH NEPHRUN"}},
        EndCase{"LnspCutInsideSecondStep",
                [](RunFixture& fx) {
                  // Each field takes two records, a label and its data. The offsets at 0 and 1
                  // therefore belong to step 1, at[2] is the second label and at[3] the second
                  // data record.
                  std::vector<std::size_t> at = record_offsets(fx.input(3));
                  std::string bytes = read_file(fx.input(3));
                  write_file(fx.input(3), bytes.substr(0, at[3] + 20));  // inside step 2's data record
                },
                true, -20, {"0   1 RECORDS TRANSFERRED THROUGH NEPHRUN", "0 NEPHRUN: *"}},
        EndCase{"LnspCutAfterSecondLabel",
                [](RunFixture& fx) {
                  std::vector<std::size_t> at = record_offsets(fx.input(3));
                  std::string bytes = read_file(fx.input(3));
                  // Cutting exactly at the start of the data record leaves a whole label with
                  // nothing after it. This must end with the same code as a cut inside the data.
                  write_file(fx.input(3), bytes.substr(0, at[3]));
                },
                true, -20, {"0   1 RECORDS TRANSFERRED THROUGH NEPHRUN", "0 NEPHRUN: *"}},
        EndCase{"GridChangesInStep2",
                [](RunFixture& fx) { fx.edit(3, [](auto& f) { f[1].label[5] = 3; }); }, true, -21,
                {"0   1 RECORDS TRANSFERRED THROUGH NEPHRUN", "0 NEPHRUN: *"}},
        EndCase{"PbltOfAnotherShape", [](RunFixture& fx) { fx.edit(7, [](auto& f) { f[0].label[6] = 9; }); },
                true, -9, {}},
        EndCase{"TcvMissing", [](RunFixture& fx) { write_file(fx.input(8), ""); }, true, -10, {}},
        EndCase{"GroundCoverOfAnotherShape",
                [](RunFixture& fx) { fx.edit(9, [](auto& f) { f[0].label[6] = 9; }); }, true, -13, {}},
        EndCase{"MoistureOfAnotherShapeLater",
                [](RunFixture& fx) { fx.edit(2, [](auto& f) { f[2].label[6] = 9; }); }, true, -16, {}},
        EndCase{"TemperatureOfAnotherShapeInStep2",
                [](RunFixture& fx) { fx.edit(1, [](auto& f) { f[5].label[4] = 3, f[5].label[5] = 12; }); }, true,
                -22, {"0   1 RECORDS TRANSFERRED THROUGH NEPHRUN", "0 NEPHRUN: THE \"TEMP\" RECORD OF LEVEL*"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The step numbers of the files disagree on purpose: 100 and 200 in unit 3, 7 and 8 in unit 2. The
// run must still pair the first step with the first and the second with the second.
TEST(HistoryEnds, StepNumbersAreMatchedByOrderNotByValue) {
  RunFixture fx;
  fx.edit(3, [](auto& f) { f[0].label[1] = 100, f[1].label[1] = 200; });
  fx.edit(2, [](auto& f) {
    // The first five fields are the levels of step 1, the rest those of step 2.
    for (std::size_t k = 0; k < f.size(); ++k) f[k].label[1] = k < 5 ? 7 : 8;
  });
  RunResult r = fx.run();
  ASSERT_TRUE(r.exited_normally()) << r.out;
  // label[1] is the step number. Units 11 and 13 take it from the unit 3 input, whereas the level
  // and block files checked below carry the numbers of the moisture input.
  EXPECT_EQ(fx.output_fields(11)[1].label[1], 200);
  EXPECT_EQ(fx.output_fields(13)[0].label[1], 100);
  // The front field belongs to step 1 and the back field to step 2, for level files as well as
  // block files.
  for (int u : {12, 19, 20, 22}) {
    EXPECT_EQ(fx.output_fields(u).front().label[1], 7) << u;
    EXPECT_EQ(fx.output_fields(u).back().label[1], 8) << u;
  }
}

// ---- Missing moisture levels -------------------------------------------------

TEST(MissingMoisture, ZeroTopLevelsCountOnceAndHaveNoHumidity) {
  sample::HistoryOptions o = RunFixture::small_history();
  o.dry_top = 3;
  RunFixture fx(o);
  // A level of zeros in the second step does not change the count.
  fx.edit(2, [](auto& f) {
    // Index 8 is 5 + 3, the fourth level of step 2, just beneath the three dry levels. If the
    // count were taken again in step 2 it would become 4, but the log must say 3.
    for (std::size_t k = 0; k < f[8].data_words(); ++k) f[8].set_data_real(k, 0.0);
  });
  RunResult r = fx.run();
  ASSERT_TRUE(r.exited_normally()) << r.out;
  EXPECT_TRUE(contains_line(r.out, "0 NUMBER OF MISSING MOISTURE LEVELS IS:   3")) << r.out;
  // " RHC" of the three top levels is 0 everywhere: a constant field packs as
  // xmin = xmax = 0.
  std::vector<RawField> rhc = fx.output_fields(19);
  // Indices 0 to 2 are the dry levels of step 1 and 5 to 7 those of step 2.
  for (std::size_t k : {0, 1, 2, 5, 6, 7}) {
    EXPECT_EQ(rhc[k].data_word(0), 0) << k;
    EXPECT_EQ(rhc[k].data_word(1), 0) << k;
  }
  // The fourth level in step 1 still has moisture, so its range must not be zero. This guards
  // against a run that writes zero humidity everywhere.
  EXPECT_NE(rhc[3].data_word(1), 0);
}

// ---- Cards and set-up ---------------------------------------------------------

std::string card(const std::string& text) { return (text + std::string(80, ' ')).substr(0, 80); }

// One faulty card deck or input file and the ending expected from it. Unlike EndCase it also names
// the routine in the banner, because some errors are reported by SIGLOC or COORDAB and not by
// NEPHRUN.
struct SetupCase {
  const char* name;
  std::function<void(RunFixture&)> prepare;
  bool aborts;
  std::string banner_name;
  long long code;
  std::string last_line_prefix;  // of the line before the banner ("" for none)
};

class SetupEnds : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupEnds, EndWithTheirCode) {
  const SetupCase& c = GetParam();
  RunFixture fx;
  c.prepare(fx);
  RunResult r = fx.run();
  expect_ending(r, c.aborts);
  std::vector<std::string> lines = split_lines(r.out);
  // Two lines are needed for the access to lines.size() - 2 further down.
  ASSERT_GE(lines.size(), 2u) << r.out;
  // A code of 0 with an empty name means that no banner is expected. The bad-number case uses
  // this, and its message is examined in a test of its own.
  if (c.code != 0 || !c.banner_name.empty()) {
    EXPECT_EQ(lines.back(), banner(c.banner_name, c.code)) << r.out;
  }
  if (!c.last_line_prefix.empty()) {
    EXPECT_EQ(lines[lines.size() - 2].rfind(c.last_line_prefix, 0), 0u) << r.out;
  }
}

// The interface values of the small history, the last line of the level lists.
const char* const kInterfaceValues = "             0.036     0.218     0.482     0.804     1.000";

// The first card of the small history with other fields.
std::string first_card(const std::string& lay, const std::string& coord, const std::string& plid,
                       const std::string& nblks) {
  // Fields are found by column, so each argument must come at full width: lay in columns 11-15,
  // coord in 17-20, plid in 21-30, the time step in 31-40 and nblks in 41-45. A shorter string
  // would shift everything after it.
  return card("  NEPHRUN " + lay + " " + coord + plid + "    1200.0" + nblks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupEnds,
    ::testing::Values(
        SetupCase{"EmptyCards", [](RunFixture& fx) { fx.set_cards({}); }, true, "NEPHRUN", -90,
                  "0  5 LAYERS AT: "},
        SetupCase{"SixBlocks",
                  [](RunFixture& fx) { fx.set_cards({first_card("    2", " ETA", "     500.0", "    6")}); }, true,
                  "NEPHRUN", -3, "0  5 LAYERS AT: "},
        SetupCase{"MissingLevtopCard",
                  [](RunFixture& fx) { fx.set_cards({first_card("    2", " ETA", "     500.0", "    2")}); }, true,
                  "NEPHRUN", -91, kInterfaceValues},
        SetupCase{"MissingLevbaseCard",
                  [](RunFixture& fx) {
                    // The LEVTOP card is now present and the deck ends before LEVBASE, so the code
                    // moves on from -91 to -92.
                    fx.set_cards({first_card("    2", " ETA", "     500.0", "    2"), card("            1    3")});
                  },
                  true, "NEPHRUN", -92, kInterfaceValues},
        SetupCase{"BlockBoundBeyondLevels",
                  [](RunFixture& fx) {
                    // With five levels a block base may be at most 6, one past the last level, as
                    // the default blocks show; 7 is the first value out of range.
                    fx.set_cards({first_card("    2", " ETA", "     500.0", "    2"), card("              1    3"),
                                  card("              3    7")});
                  },
                  true, "NEPHRUN", -18, "0 NEPHRUN: "},
        SetupCase{"BlockBoundZero",
                  [](RunFixture& fx) {
                    // Levels are counted from 1, so a top of 0 is refused just as a base beyond
                    // the levels is.
                    fx.set_cards({first_card("    2", " ETA", "     500.0", "    1"), card("              0"),
                                  card("              3")});
                  },
                  true, "NEPHRUN", -18, "0 NEPHRUN: "},
        SetupCase{"BadLay", [](RunFixture& fx) { fx.set_cards({first_card("    7", " ETA", "     500.0", "    0")}); },
                  true, "SIGLOC", -1, "0  5 LAYERS AT: "},
        SetupCase{"UnknownCoordinate",
                  [](RunFixture& fx) { fx.set_cards({first_card("    2", "ETA ", "     500.0", "    0")}); }, true,
                  "COORDAB", -1, kInterfaceValues},
        SetupCase{"BadNumberOnTheCard",
                  [](RunFixture& fx) { fx.set_cards({first_card("    2", " ETA", "     5x0.0", "    0")}); }, true,
                  "", 0, ""},
        SetupCase{"MoistureLevelsDiffer",
                  [](RunFixture& fx) {
                    fx.edit(2, [](auto& f) {
                      // Only the moisture file is relabelled, so its level list no longer agrees
                      // with that of the temperature file.
                      for (auto& field : f)
                        if (field.label[3] == 358) field.label[3] = 360;
                    });
                  },
                  true, "NEPHRUN", -19, "0 NEPHRUN: "},
        SetupCase{"TemperatureIsSpectral",
                  [](RunFixture& fx) { fx.edit(1, [](auto& f) { f[0].label[0] = name_word("SPEC"); }); }, true,
                  "NEPHRUN", -2, "0  5 LAYERS AT: "},
        SetupCase{"FilesOfDifferentShapes",
                  [](RunFixture& fx) { fx.edit(2, [](auto& f) { f[0].label[6] = 5; }); }, true, "NEPHRUN", -6,
                  "0  5 LAYERS AT: "},
        SetupCase{"EmptyTemperatureFile", [](RunFixture& fx) { write_file(fx.input(1), ""); }, true, "NEPHRUN", -1,
                  "0** nephrun("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetupEnds, BadCardNumberPrintsTheFieldAndAborts) {
  // A number that is no number, and one beyond the range of a real (which
  // must not end as a floating-point exception).
  for (const char* plid : {"     5x0.0", "     1E999"}) {
    RunFixture fx;
    fx.set_cards({first_card("    2", " ETA", plid, "    0")});
    RunResult r = fx.run();
    EXPECT_TRUE(r.aborted());
    // The error text is the very last line here; no banner follows it.
    EXPECT_EQ(last_line(r.out).rfind("0*** ERROR *** INVALID NUMBER", 0), 0u) << r.out;
    // These are the columns of the plid field, as laid out by first_card.
    EXPECT_NE(last_line(r.out).find("21-30"), std::string::npos) << r.out;
    // Dropping the five leading blanks leaves "5x0.0" or "1E999", which the message must quote.
    EXPECT_NE(last_line(r.out).find(std::string(plid).substr(5)), std::string::npos) << r.out;
  }
}

// Grids the fixed-capacity arrays cannot hold.
class GridCapacity : public ::testing::TestWithParam<std::pair<int, int>> {};

// The pair is row length and number of rows. One field set with few levels is enough, since the
// run has to stop because of the grid alone.
TEST_P(GridCapacity, EndsWithMinus17) {
  sample::HistoryOptions o = RunFixture::small_history();
  o.ilg = GetParam().first;
  o.ilat = GetParam().second;
  o.steps = 1;
  o.levels = 2;
  if (o.ilg < 2) {
    o.ilg = 2;  // written as 2, then relabelled
  }
  RunFixture fx(o);
  if (GetParam().first < 2) {
    for (int u : {1, 2, 3, 7, 8, 9})
      fx.edit(u, [](auto& f) {
        // The row length is halved from 2 to 1 and the number of rows doubled, so 2 by 4 becomes 1
        // by 8. The number of points is unchanged and the data still fit their labels; all six
        // input files are changed so that they keep agreeing.
        for (auto& field : f) field.label[4] = 1, field.label[5] *= 2;
      });
  }
  RunResult r = fx.run();
  EXPECT_TRUE(r.aborted()) << r.out;
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), banner("NEPHRUN", -17)) << r.out;
  EXPECT_EQ(lines[lines.size() - 2].rfind("0 NEPHRUN: ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Grids, GridCapacity,
                         ::testing::Values(std::make_pair(195, 2), std::make_pair(193, 97), std::make_pair(1, 4)));

// The accepting side of the limit: a row of 194 points runs, while 195 in the cases above ends
// with -17.
TEST(GridCapacity, LargestGridIsAccepted) {
  sample::HistoryOptions o = RunFixture::small_history();
  o.ilg = 194;  // 193 points handed to the physics
  o.ilat = 2;
  o.steps = 1;
  o.levels = 3;
  RunFixture fx(o);
  RunResult r = fx.run();
  EXPECT_TRUE(r.exited_normally()) << r.out;
}

// ---- Default layer blocks -------------------------------------------------------

// Relabels every level field of units 1 and 2 with the given codes.
void set_levels(RunFixture& fx, const std::vector<std::int64_t>& codes) {
  // Both files get the same codes, because differing level lists would end the run with -19 before
  // any blocks were chosen.
  for (int u : {1, 2})
    fx.edit(u, [&](auto& f) {
      // The codes repeat for each step, so the list must have as many entries as the history has
      // levels.
      for (std::size_t k = 0; k < f.size(); ++k) f[k].label[3] = codes[k % codes.size()];
    });
}

TEST(DefaultBlocks, TopSigmaDecidesThreeOrFourBlocks) {
  struct Case {
    std::vector<std::int64_t> codes;
    std::string levtop, levbase;
  };
  // A LEVBASE entry is one past the last level of its block, so the final one is 6 for five
  // levels. A top code of 50 gives four blocks, 110 and 200 give three. In the last case the
  // blocks are levels 1-2, 3-4 and 5: code 300 stays in the top block, 340 opens the next, and 849
  // and 850 fall on different sides of the lowest boundary.
  const Case cases[] = {
      {{50, 200, 400, 850, 995}, " LEVTOP =     1    2    3    4", " LEVBASE=     2    3    4    6"},
      {{200, 340, 500, 850, 995}, " LEVTOP =     1    2    4", " LEVBASE=     2    4    6"},
      {{110, 300, 340, 849, 850}, " LEVTOP =     1    3    5", " LEVBASE=     3    5    6"},
  };
  for (const Case& c : cases) {
    RunFixture fx;
    set_levels(fx, c.codes);
    RunResult r = fx.run();
    EXPECT_TRUE(r.exited_normally()) << r.out;
    EXPECT_TRUE(contains_line(r.out, c.levtop)) << r.out;
    EXPECT_TRUE(contains_line(r.out, c.levbase)) << r.out;
  }
}

// ---- Coordinates and the lid -----------------------------------------------------

TEST(Coordinates, SigmaWithLidZeroEndsNormally) {
  sample::HistoryOptions o = RunFixture::small_history();
  o.coord = " SIG";
  o.plid = 0.0;
  RunFixture fx(o);
  RunResult r = fx.run();
  ASSERT_TRUE(r.exited_normally()) << r.out << r.err;
  // The coordinate name and the lid are echoed from the card, with the time step of 1200 printed
  // as 0.120E+04.
  EXPECT_TRUE(contains_line(r.out, "0LAY,ICOORD,PLID,DELT,NBLKS  =     2  SIG     0.000 0.120E+04    4")) << r.out;
}

TEST(Coordinates, EveryEtaFormRuns) {
  // Names fill four columns and the leading blank counts: " ETA" runs, whereas "ETA " ends in
  // COORDAB.
  for (const char* coord : {"ET10", " ETA", "ET15", "ET16"}) {
    sample::HistoryOptions o = RunFixture::small_history();
    o.coord = coord;
    o.steps = 1;
    RunFixture fx(o);
    RunResult r = fx.run();
    EXPECT_TRUE(r.exited_normally()) << coord << "\n" << r.out << r.err;
  }
}

// ---- Floating-point exceptions ----------------------------------------------------

TEST(FloatingPoint, ZeroTemperatureEndsWithTheExceptionLine) {
  RunFixture fx;
  // The data index starts at 0, so 3 is the fourth point. With nine points in a row it lies in row
  // 1, which the message must name.
  fx.edit(1, [](auto& f) { f[5 + 2].set_data_real(3, 0.0); });  // step 2, level 3, point 4
  RunResult r = fx.run();
  EXPECT_TRUE(r.aborted()) << r.out << r.err;
  const std::string last = last_line(r.out);
  EXPECT_EQ(last.rfind("0*** ERROR *** FLOATING-POINT EXCEPTION", 0), 0u) << r.out;
  EXPECT_NE(last.find("STEP 2"), std::string::npos) << last;
  EXPECT_NE(last.find("ROW 1"), std::string::npos) << last;
  // The first step's fields are all there, and nothing of the second.
  EXPECT_EQ(fx.output_fields(11).size(), 1u);
  EXPECT_EQ(fx.output_fields(12).size(), 5u);
  EXPECT_EQ(fx.output_fields(22).size(), 4u);
}

}  // namespace
}  // namespace nephrun::testing

namespace nephrun::testing {
namespace {

// ---- Threads and the overlap path change no bit ------------------------------------

TEST(SameBits, AnyThreadCountAndTheReferenceOverlapGiveIdenticalFiles) {
  // A larger grid than the small history, to give the threads real work to share; 64 threads are
  // still far more than the 12 rows.
  sample::HistoryOptions o = RunFixture::small_history();
  o.ilg = 33;
  o.ilat = 12;
  o.levels = 30;
  o.steps = 2;
  o.density = 4;
  RunFixture fx(o);
  const std::string cards = read_file(fx.path("Input_Cards"));
  struct Config {
    const char* threads;
    const char* overlap;
  };
  // The first entry is the baseline for all the others. The last one changes only the overlap
  // setting and keeps one thread, so a difference there cannot come from threading.
  const Config configs[] = {{"1", "fast"}, {"2", "fast"}, {"3", "fast"}, {"64", "fast"}, {"1", "full"}};
  std::vector<std::string> first_outputs;
  std::string first_log;
  for (const Config& c : configs) {
    // The card file is restored before each run, so that every configuration starts from the same
    // deck.
    write_file(fx.path("Input_Cards"), cards);
    // This string only labels failure messages. The settings that take effect are in args and must
    // be kept in step with it.
    const std::string env = std::string("env OMP_NUM_THREADS=") + c.threads + " NEPHRUN_OVERLAP=" + c.overlap;
    // The env program takes the leading NAME=value arguments as variables and runs what follows,
    // so the assignments have to precede the program path.
    std::vector<std::string> args = {"OMP_NUM_THREADS=" + std::string(c.threads),
                                     "NEPHRUN_OVERLAP=" + std::string(c.overlap), program_path("nephrun")};
    for (const auto& a : sample::command_arguments("", "")) args.push_back(a);
    RunResult r = run_program("/usr/bin/env", args, fx.dir(), "nephrun");
    ASSERT_TRUE(r.exited_normally()) << env << "\n" << r.out << r.err;
    std::vector<std::string> outputs;
    // All runs write to the same paths, so the files are read into memory before the next
    // configuration replaces them.
    for (int u = 11; u <= 22; ++u) outputs.push_back(read_file(fx.output(u)));
    if (first_outputs.empty()) {
      first_outputs = outputs;
      first_log = r.out;
      continue;
    }
    // The log must agree too, so nothing that depends on the thread count or the overlap setting
    // may be printed.
    EXPECT_EQ(r.out, first_log) << env;
    // Comparing inside EXPECT_TRUE keeps a failure from dumping whole binary files into the test
    // output; only the setting and the unit are shown.
    for (int u = 11; u <= 22; ++u) EXPECT_TRUE(outputs[u - 11] == first_outputs[u - 11]) << env << ": unit " << u;
  }
}

}  // namespace
}  // namespace nephrun::testing
