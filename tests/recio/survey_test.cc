// File surveys: levels of the first field, warnings, and label comparison.
#include "recio_fixture.h"

namespace nephrun::testing {
namespace {

// Each test lays down a file as raw bytes, binds it to unit 1 and has the library survey it, then
// compares the level list, the count and the first label with what was laid down. The results land
// in members that the helpers read back, so a second survey in one test replaces those of the
// first. The last tests leave the survey helper aside and call fbuffin, filev and cmplbl directly,
// to pin down status values, the starting position and the label words that matter.
class Survey : public RecioTest {
 protected:
  integer levels[100] = {};
  // Starts at -1, which is no possible count, so a survey that failed to set it could not pass for
  // an empty file. found() needs it to be zero or more.
  integer nlev = -1;
  integer ibuf[8] = {};
  Label label() const {
    Label l;
    std::copy(ibuf, ibuf + 8, l.begin());
    return l;
  }
  // The count may exceed the array: with 105 levels in the file nlev is 105, and the cap keeps the
  // copy inside the 100 stored entries.
  std::vector<integer> found() const { return std::vector<integer>(levels, levels + (nlev < 100 ? nlev : 100)); }
  // Surveys unit 1 holding `bytes`; returns the log lines.
  std::vector<std::string> survey(const FileBytes& bytes, integer nfl = 1) {
    // The file is written anew on each call, so one test can survey several files in turn through
    // the same path and unit.
    bind_file(1, path("in"), bytes.str());
    return logged_lines(dir_, [&] { filev(levels, nlev, ibuf, nfl); });
  }
};

// The level runs fastest: steps {0, 6} with levels {100, 200} give 0/100, 0/200, 6/100, 6/200.
// Each field has two reals, hence dimensions 2 and 1 in its label.
FileBytes temp_steps(std::vector<integer> steps, std::vector<integer> levs) {
  FileBytes f;
  for (integer s : steps)
    for (integer l : levs) f.field("GRID", s, "TEMP", l, {1.0, 2.0});
  return f;
}

TEST_F(Survey, LevelsOfTheFirstFieldAndTheFileRewound) {
  EXPECT_TRUE(survey(temp_steps({0, 6}, {100, 200, 300})).empty());
  EXPECT_EQ(nlev, 3);
  EXPECT_EQ(found(), (std::vector<integer>{100, 200, 300}));
  EXPECT_EQ(label(), make_label("GRID", 0, "TEMP", 100, 2, 1, 0, 1));
  // The next read gets the first record of the file.
  integer buf[8];
  integer length = 8;
  bool ok = false;
  rdbuf(1, buf, length, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[3], 100);
}

TEST_F(Survey, CharacterRecordsInFrontAreNotCounted) {
  // The survey must step over an 80-byte and an 8-byte text record, and the label it returns is
  // that of the first numeric field, level 500, not that of the text in front.
  FileBytes f;
  f.label("LABL", 0, "INFO", 0, 0, 0, 0, 1).u32(80).raw(std::string(80, 'T')).u32(80);
  f.label("CHAR", 0, "NOTE", 0, 1, 1, 0, 1).u32(8).raw("NOTE    ").u32(8);
  f.raw(temp_steps({0}, {500, 850}).str());
  survey(f);
  EXPECT_EQ(found(), (std::vector<integer>{500, 850}));
  EXPECT_EQ(label()[3], 500);

  // A character record after the first field ends the survey too.
  FileBytes g = temp_steps({0}, {500, 850});
  g.label("LABL", 0, "INFO", 0, 0, 0, 0, 1).u32(80).raw(std::string(80, 'T')).u32(80);
  g.raw(temp_steps({0}, {925}).str());
  survey(g);
  EXPECT_EQ(found(), (std::vector<integer>{500, 850}));
}

TEST_F(Survey, OneLevelPerStep) {
  FileBytes f;
  // The same level at three steps counts once.
  for (integer s : {0, 6, 12}) f.field("GRID", s, "LNSP", 1, {1.0});
  survey(f);
  EXPECT_EQ(nlev, 1);
  EXPECT_EQ(found(), std::vector<integer>{1});
}

TEST_F(Survey, LevelsAreCountedWhateverTheirNames) {
  FileBytes f;
  f.field("GRID", 0, "TEMP", 100, {1.0}).field("ZONL", 9, "SHUM", 200, {1.0}).field("GRID", 0, "TEMP", 100, {1.0});
  survey(f);
  EXPECT_EQ(found(), (std::vector<integer>{100, 200}));
}

TEST_F(Survey, MoreThanTheCapacityIsCountedButNotStored) {
  std::vector<integer> levs;
  for (integer l = 1; l <= 105; ++l) levs.push_back(l);
  survey(temp_steps({0, 6}, levs));
  EXPECT_EQ(nlev, 105);
  // Level l sits at index l - 1, so the last entry of the array holds 100; levels 101 to 105 add
  // to the count alone.
  EXPECT_EQ(levels[99], 100);
}

TEST_F(Survey, EmptyAndCharacterOnlyFiles) {
  EXPECT_TRUE(survey(FileBytes()).empty());
  EXPECT_EQ(nlev, 0);
  FileBytes f;
  f.label("LABL", 0, "INFO", 0, 0, 0, 0, 1).u32(80).raw(std::string(80, 'T')).u32(80);
  EXPECT_TRUE(survey(f).empty());
  EXPECT_EQ(nlev, 0);
}

TEST_F(Survey, EndsAndFailuresInsideAField) {
  const FileBytes two = temp_steps({0}, {100, 200});
  struct Case {
    const char* what;
    FileBytes bytes;
    std::vector<integer> levels;
    std::vector<std::string> log;
  };
  // Here the file ends cleanly where a data record is due, which gives the end-of-file warning.
  // The next two stop inside a record, after a marker that promises more bytes than follow (16
  // against 8, 64 against 8), and give the read-error warning instead.
  FileBytes after_label = two;
  after_label.label("GRID", 0, "TEMP", 300, 2, 1, 0, 1);
  FileBytes cut_data = two;
  cut_data.label("GRID", 0, "TEMP", 300, 2, 1, 0, 1).u32(16).number(1);
  FileBytes cut_label = two;
  cut_label.u32(64).chars("GRID");
  FileBytes first_label_only;
  first_label_only.label("GRID", 0, "TEMP", 300, 2, 1, 0, 1);
  const Case cases[] = {
      {"a label without its data record", after_label, {100, 200}, {"WARNING: UNEXPECTED END OF FILE"}},
      {"a data record cut short", cut_data, {100, 200}, {"WARNING: ERROR OCCURRED DURING READ"}},
      {"a label cut short", cut_label, {100, 200}, {"WARNING: ERROR OCCURRED DURING READ"}},
      {"nothing but a label", first_label_only, {}, {"WARNING: UNEXPECTED END OF FILE"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(survey(c.bytes), c.log) << c.what;
    EXPECT_EQ(found(), c.levels) << c.what;
    // Rewound in every case.
    integer buf[8];
    integer length = 8;
    bool ok = false;
    rdbuf(1, buf, length, ok);
    EXPECT_TRUE(ok) << c.what;
    // Level 300 is the first label when nothing stands before it, though it was not counted for
    // want of its data record.
    EXPECT_EQ(buf[3], c.levels.empty() ? 300 : 100) << c.what;
  }
}

TEST_F(Survey, FbuffinStatusesAndLengths) {
  FileBytes f;
  // The level 4294967295 is 0xFFFFFFFF; it comes back as -1, its low 32 bits read as a signed
  // number. The second label has no data record, so the three calls meet a whole field, a broken
  // one and the end of the file.
  f.field("GRID", 0, "TEMP", 4294967295, {1.0}).label("GRID", 0, "TEMP", 2, 1, 1, 0, 1);
  bind_file(1, path("in"), f.str());
  integer k = 9, len = 77;
  const std::vector<std::string> log = logged_lines(dir_, [&] {
    fbuffin(1, ibuf, -8, k, len);
    EXPECT_EQ(k, -2);
    EXPECT_EQ(len, 77);
    EXPECT_EQ(label(), make_label("GRID", 0, "TEMP", -1, 1, 1, 0, 1));
    fbuffin(1, ibuf, -8, k, len);
    EXPECT_EQ(k, 2);
    EXPECT_EQ(len, 77);
    fbuffin(1, ibuf, -8, k, len);
    EXPECT_EQ(k, 0);
    EXPECT_EQ(len, 0);
  });
  // Three calls give one warning: the plain end of the file, with status 0, adds none.
  EXPECT_EQ(log, std::vector<std::string>{"WARNING: UNEXPECTED END OF FILE"});

  EXPECT_EXIT(
      {
        bind_child_log();
        fbuffin(0, ibuf, -8, k, len);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(child_log(), std::vector<std::string>{xit_banner("FBUFFIN", -1)});
}

TEST_F(Survey, NegativeUnitIsNotRewoundFirst) {
  FileBytes f = temp_steps({0}, {100, 200});
  f.raw(temp_steps({6}, {300, 400}).str());
  bind_file(1, path("in"), f.str());
  integer k, len;
  logged_lines(dir_, [&] {
    // Two calls pass the two fields of step 0. The survey of unit -1 then starts where they
    // stopped, and so finds the levels of step 6.
    fbuffin(1, ibuf, -8, k, len);
    fbuffin(1, ibuf, -8, k, len);
    filev(levels, nlev, ibuf, -1);
  });
  EXPECT_EQ(found(), (std::vector<integer>{300, 400}));
  EXPECT_EQ(label()[1], 6);
}

TEST_F(Survey, CmplblComparesKindAndShape) {
  const Label a = make_label("GRID", 0, "TEMP", 100, 193, 96, 1, 4);
  struct Case {
    Label b;
    bool ok;
  };
  // The first label differs in step, name, level and density and still matches. Each of the others
  // changes a single word: shape, kind, first or second dimension.
  const Case cases[] = {
      {make_label("GRID", 6, "SHUM", 500, 193, 96, 1, 2), true},
      {make_label("GRID", 0, "TEMP", 100, 193, 96, 2, 4), false},
      {make_label("ZONL", 0, "TEMP", 100, 193, 96, 1, 4), false},
      {make_label("GRID", 0, "TEMP", 100, 192, 96, 1, 4), false},
      {make_label("GRID", 0, "TEMP", 100, 193, 48, 1, 4), false},
  };
  for (const Case& c : cases) {
    // Preset to the wrong answer, so a call that left it alone would fail.
    bool ok = !c.ok;
    cmplbl(0, a.data(), 0, c.b.data(), ok);
    EXPECT_EQ(ok, c.ok);
  }
}

}  // namespace
}  // namespace nephrun::testing
