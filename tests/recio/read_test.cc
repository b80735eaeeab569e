// Reading records and finding fields, from files built byte by byte.
#include <fcntl.h>
#include <unistd.h>

#include "recio_fixture.h"

namespace nephrun::testing {
namespace {

// Drives the record library over small big-endian files whose bytes are laid out by hand, so that
// what it reads is checked independently of anything it writes. A test builds the bytes, binds
// them to unit 1, calls a search or a record reader, and compares status, ok flag and buffer
// words. State carries over between calls: the unit keeps its place in the file, and ibuf keeps
// the words of earlier searches, so the order of calls within a test matters. Where a positioned
// reader is opened on the same file, it is stepped field by field and must agree with the
// unit-based search.
class Reading : public RecioTest {
 protected:
  // Room for data words in ibuf, after the 8 label words, and for values in g. Tests set 65
  // against it to go one past the limit.
  static constexpr integer kMaxpk = 64;
  // The filler -99 marks words that no read has touched, so a write past the end of a field shows
  // up. It is set once per test, not before each search.
  std::vector<integer> ibuf = std::vector<integer>(8 + kMaxpk, -99);
  std::vector<real> g = std::vector<real>(kMaxpk, -99.0);

  // Unit 1 holds `bytes`.
  void open_file(const FileBytes& bytes) { bind_file(1, path("in"), bytes.str()); }

  // A null kind becomes the key -1, which matches any kind. The caller's ok is overwritten, so
  // tests preset it to the opposite of what they expect where that matters.
  ReadStatus find(integer nfl, const char* kind, integer nstep, integer name, integer level, bool& ok) {
    return recget(nfl, kind ? nc4to8(kind) : -1, nstep, name, level, ibuf.data(), kMaxpk, ok);
  }
  // Copies whatever label the last search left in the first 8 words of ibuf. It is also of use
  // after a failed search, to see which label was looked at last.
  Label label() const {
    Label l;
    std::copy(ibuf.begin(), ibuf.begin() + 8, l.begin());
    return l;
  }
};

// Builds three fields per step, at levels 100, 200 and 300 in that order. The two values of a
// field repeat its step and level, so the data itself tells which field was read; the labels
// therefore carry the dimensions 2 and 1.
FileBytes temp_levels(std::vector<integer> steps) {
  FileBytes f;
  for (integer step : steps)
    for (integer level : {100, 200, 300})
      f.field("GRID", step, "TEMP", level, {static_cast<real>(step), static_cast<real>(level)});
  return f;
}

TEST_F(Reading, SearchByLevelMovesForwardOnly) {
  open_file(temp_levels({6}));
  bool ok = false;
  EXPECT_EQ(find(1, "GRID", -1, nc4to8("TEMP"), 300, ok), ReadStatus::Found);
  EXPECT_TRUE(ok);
  EXPECT_EQ(label(), make_label("GRID", 6, "TEMP", 300, 2, 1, 0, 1));
  EXPECT_EQ(from_bits(ibuf[8]), 6.0);
  EXPECT_EQ(from_bits(ibuf[9]), 300.0);
  // Level 100 lies behind: the search runs into the end of the file.
  EXPECT_EQ(find(1, "GRID", -1, nc4to8("TEMP"), 100, ok), ReadStatus::EndOfFile);
  EXPECT_FALSE(ok);

  // Binding a new file starts again at its first field. After step 6, level 300, the next level
  // 100 ahead belongs to step 12, so the same key that failed above now succeeds.
  open_file(temp_levels({6, 12}));
  EXPECT_EQ(find(1, "GRID", -1, nc4to8("TEMP"), 300, ok), ReadStatus::Found);
  EXPECT_EQ(find(1, "GRID", -1, nc4to8("TEMP"), 100, ok), ReadStatus::Found);
  EXPECT_EQ(label(), make_label("GRID", 12, "TEMP", 100, 2, 1, 0, 1));
}

TEST_F(Reading, KeyForms) {
  // File order matters for the expected labels: TEMP at three levels for step 0, then for step 6,
  // then GRID SHUM at level 100, and last the only ZONL field.
  FileBytes f = temp_levels({0, 6});
  f.field("GRID", 6, "SHUM", 100, {1.0});
  f.field("ZONL", 6, "SHUM", 200, {2.0});
  struct Case {
    const char* what;
    const char* kind;
    integer nstep;
    integer name;
    integer level;
    Label expected;
  };
  // Step 99 and level 99 occur in no field, so the first three cases can succeed only if a name of
  // NEXT or 0 makes the search ignore both. The kind still counts: with ZONL, the search passes
  // over seven GRID fields to reach the last one.
  const Case cases[] = {
      {"NEXT with any kind", nullptr, 99, nc4to8("NEXT"), 99, make_label("GRID", 0, "TEMP", 100, 2, 1, 0, 1)},
      {"name 0", nullptr, 99, 0, 99, make_label("GRID", 0, "TEMP", 100, 2, 1, 0, 1)},
      {"NEXT of a kind", "ZONL", 99, nc4to8("NEXT"), 99, make_label("ZONL", 6, "SHUM", 200, 1, 1, 0, 1)},
      {"any name, any level, step 6", "GRID", 6, -1, -1, make_label("GRID", 6, "TEMP", 100, 2, 1, 0, 1)},
      {"name '  -1'", "GRID", 6, nc4to8("  -1"), 200, make_label("GRID", 6, "TEMP", 200, 2, 1, 0, 1)},
      {"any kind", nullptr, -1, nc4to8("SHUM"), 200, make_label("ZONL", 6, "SHUM", 200, 1, 1, 0, 1)},
      {"by name", "GRID", -1, nc4to8("SHUM"), -1, make_label("GRID", 6, "SHUM", 100, 1, 1, 0, 1)},
  };
  for (const Case& c : cases) {
    // Rebinding puts the unit back at the first field. Otherwise a case would start behind the
    // match of the case before it.
    open_file(f);
    bool ok = false;
    EXPECT_EQ(find(1, c.kind, c.nstep, c.name, c.level, ok), ReadStatus::Found) << c.what;
    EXPECT_TRUE(ok) << c.what;
    EXPECT_EQ(label(), c.expected) << c.what;
  }
  open_file(f);
  // Starts as true so that the failing search has to clear it.
  bool ok = true;
  EXPECT_EQ(find(1, "SPEC", -1, -1, -1, ok), ReadStatus::EndOfFile);
  EXPECT_FALSE(ok);
  EXPECT_EQ(label(), make_label("ZONL", 6, "SHUM", 200, 1, 1, 0, 1));  // the last label looked at
}

TEST_F(Reading, NegativeUnitRewindsFirst) {
  open_file(temp_levels({0}));
  bool ok = false;
  // The file has a single level 200, so the second pass finds it only because unit -1 goes back to
  // the start before searching.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(find(-1, "GRID", -1, nc4to8("TEMP"), 200, ok), ReadStatus::Found);
    EXPECT_EQ(label(), make_label("GRID", 0, "TEMP", 200, 2, 1, 0, 1));
  }
  // The positive unit goes on from where the last search stopped, just after level 200, so the
  // next field is level 300.
  EXPECT_EQ(find(1, "GRID", -1, nc4to8("NEXT"), -1, ok), ReadStatus::Found);
  EXPECT_EQ(label()[3], 300);
}

TEST_F(Reading, LevelWordIsReadAsThirtyTwoBits) {
  FileBytes f;
  // Only the low 32 bits of the level count, taken as signed: 4294967295 becomes -1, and
  // 4294967296 + 5 becomes 5. In the next pair, 2147483647 stays as it is, while 2147483648 turns
  // into -2147483648.
  f.field("GRID", 0, "TEMP", 4294967295, {1.0}).field("GRID", 0, "TEMP", 4294967296 + 5, {1.0});
  f.field("GRID", 0, "TEMP", 2147483647, {1.0}).field("GRID", 0, "TEMP", 2147483648, {1.0});
  open_file(f);
  bool ok = false;
  for (integer want : {integer{-1}, integer{5}, integer{2147483647}, integer{-2147483648}}) {
    EXPECT_EQ(find(1, nullptr, -1, 0, -1, ok), ReadStatus::Found);
    EXPECT_EQ(label()[3], want);
  }
  open_file(f);
  EXPECT_EQ(find(1, "GRID", -1, -1, -1, ok), ReadStatus::Found);  // level key -1 matches all, level -1 too
  EXPECT_EQ(find(1, "GRID", -1, -1, 5, ok), ReadStatus::Found);
  EXPECT_EQ(label()[3], 5);
}

TEST_F(Reading, BufferTooSmallEndsTheRun) {
  FileBytes f;
  f.label("GRID", 6, "TEMP", 500, 65, 1, 0, 1).numbers(std::vector<integer>(65, 1));
  open_file(f);
  bool ok = false;
  // The statement runs in a child process, since the run ends with SIGABRT. The log must be bound
  // inside it, so that the printed lines reach the file which the parent reads afterwards.
  EXPECT_EXIT(
      {
        bind_child_log();
        find(1, "GRID", -1, nc4to8("TEMP"), -1, ok);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(child_log(),
            (std::vector<std::string>{"0GRID         6  TEMP   500    65     1     0     1      BUFFER IS TOO SMALL    64",
                                      xit_banner("RECGET", -1)}));

  // The limit itself is allowed: 64 data words fill the buffer exactly, and the search returns as
  // usual.
  FileBytes fits;
  fits.label("GRID", 6, "TEMP", 500, 64, 1, 0, 1).numbers(std::vector<integer>(64, 1));
  open_file(fits);
  EXPECT_EQ(find(1, "GRID", -1, nc4to8("TEMP"), -1, ok), ReadStatus::Found);
  EXPECT_TRUE(ok);
}

// The search that ends nothing goes as getfld2's would, and where getfld2
// ends the run (a field too large, a density outside 0 ... 32) it says
// Damaged instead.
TEST_F(Reading, SearchFieldGoesAsGetfld2AndEndsNothing) {
  FileBytes f;
  f.field("GRID", 6, "SHUM", 500, {1.0});
  // The offset is taken before the field is added, so it is the byte where its label record
  // starts. A label record takes 4 + 64 + 4 = 72 bytes and a data record of one word 16, which
  // gives 88 here and 176 for large_at.
  const std::size_t temp_at = f.size();
  f.field("GRID", 6, "TEMP", 500, {2.0});
  const std::size_t large_at = f.size();
  f.label("GRID", 7, "TEMP", 500, 65, 1, 0, 1).numbers(std::vector<integer>(65, 1));
  f.label("GRID", 8, "TEMP", 500, 1, 1, 0, 33).numbers({1});
  open_file(f);
  const FieldSearch temp{.nf = 1, .kind = nc4to8("GRID"), .nstep = -1, .name = nc4to8("TEMP"), .level = 500};
  SearchPlace place;
  EXPECT_EQ(search_field(temp, ibuf.data(), kMaxpk, place), ReadStatus::Found);
  // The SHUM field in front of the match was passed over.
  EXPECT_TRUE(place.passed_any);
  EXPECT_EQ(place.label_start, temp_at);
  EXPECT_EQ(ibuf[kLabelStep], 6);
  EXPECT_EQ(search_field(temp, ibuf.data(), kMaxpk, place), ReadStatus::Damaged);  // 65 values
  // The flag tells of the latest search alone: the field of 65 values came directly next, so
  // nothing was passed over this time.
  EXPECT_FALSE(place.passed_any);
  EXPECT_EQ(place.label_start, large_at);
  integer skipped = 0;
  bool ok = false;
  // The refused search stops between the label and its data record. Without this skip, the next
  // search would take the 65 data words for a label record.
  rdskip(1, skipped, ok);  // the data record the refused search left
  EXPECT_EQ(search_field(temp, ibuf.data(), kMaxpk, place), ReadStatus::Damaged);  // density 33
  // The label is delivered even when the field is refused, so a caller can tell which field was at
  // fault.
  EXPECT_EQ(ibuf[kLabelStep], 8);

  FileBytes passed;
  passed.field("GRID", 6, "SHUM", 500, {1.0});
  open_file(passed);
  EXPECT_EQ(search_field(temp, ibuf.data(), kMaxpk, place), ReadStatus::EndOfFile);
  EXPECT_TRUE(place.passed_any);
  EXPECT_EQ(ibuf[kLabelName], nc4to8("SHUM"));  // the label passed over last
}

// The positioned reader gives a field's words as getfld2's search leaves
// them (text records' words in memory order, a longer data record's first
// words), and a window lent to readers of two files serves each its own.
TEST_F(Reading, PositionedReadGivesTheWordsTheSearchGives) {
  FileBytes f;
  f.label("CHAR", 0, "NOTE", 1, 2, 1, 0, 1).u32(16).chars("ABCDEFGH").chars("12345678").u32(16);
  // The label promises 2 words but the record holds 3. The extra 77 must not appear among the
  // words read, yet must be counted when moving on to the next field.
  f.label("GRID", 0, "TEMP", 1, 2, 1, 0, 1).numbers({bits(1.5), bits(-2.5), 77});
  write_file(path("a"), f.str());
  FileBytes other;
  other.field("GRID", 3, "SHUM", 9, {4.0, 5.0});
  write_file(path("b"), other.str());

  // Declared outside the loop, so the reader of the second file gets the window with whatever the
  // first one left in it.
  std::vector<unsigned char> window;
  std::vector<integer> record;
  int error = 0;
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    // The file is opened twice, as unit 1 for recget and as a descriptor for the positioned
    // reader. Each keeps its own place, and both advance by one field per pass.
    bind_binary(1, path(name));
    const int fd = ::open(path(name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RecordReader reader(fd, std::filesystem::file_size(path(name)), window);
    std::uint64_t at = 0;
    for (FieldLook look = reader.look(at); look.status == ReadStatus::Found; look = reader.look(at)) {
      bool ok = false;
      ASSERT_EQ(recget(1, -1, -1, 0, -1, ibuf.data(), kMaxpk, ok), ReadStatus::Found);
      ASSERT_TRUE(reader.read(look, record, error));
      // The comparison begins at the first word of ibuf, which is the label, and runs for look.len
      // words.
      EXPECT_EQ(record, std::vector<integer>(ibuf.begin(), ibuf.begin() + look.len));
      at = look.end;
    }
    // The walk ends exactly at the end of the file, so look.end also covers surplus words such as
    // the 77.
    EXPECT_EQ(at, std::filesystem::file_size(path(name)));
    ::close(fd);
  }
}

TEST_F(Reading, Getfld2UnpacksAndNeverOverrunsTheField) {
  // The worked example of the packer, as stored bytes.
  FileBytes f;
  // Density 4 puts four 16-bit codes in a word, after two words holding the least and greatest
  // value, 1.0 and 5.0. A code c stands for 1 + c * 4 / 65535: 0x4000 is 16384 and gives
  // 2.00001525..., 0xBFFF is 49151 and gives 3.99998474..., and 0xFFFF gives 5.0. The cast is
  // needed because the last word exceeds the signed range.
  f.label("GRID", 0, "TEMP", 1, 5, 1, 0, 4)
      .numbers({0x3FF0000000000000, 0x4014000000000000, 0x000040008000BFFF, static_cast<integer>(0xFFFF000000000000)});
  open_file(f);
  bool ok = false;
  EXPECT_EQ(getfld2(1, g.data(), nc4to8("GRID"), -1, nc4to8("TEMP"), 1, ibuf.data(), kMaxpk, ok), ReadStatus::Found);
  EXPECT_TRUE(ok);
  // The last packed word has three unused places after the fifth value. The sixth element must
  // still be -99, so they were not unpacked into the array.
  EXPECT_EQ(std::vector<real>(g.begin(), g.begin() + 6),
            (std::vector<real>{1.0, 2.0000152590218967, 3.0000305180437934, 3.9999847409781033, 5.0, -99.0}));

  // Not found: the field array is not touched.
  std::fill(g.begin(), g.end(), -99.0);
  EXPECT_EQ(getfld2(1, g.data(), nc4to8("GRID"), -1, nc4to8("TEMP"), 1, ibuf.data(), kMaxpk, ok),
            ReadStatus::EndOfFile);
  EXPECT_FALSE(ok);
  EXPECT_EQ(g[0], -99.0);

  // A packed field whose data record fits the buffer but whose values do not
  // fit the field array.
  FileBytes wide;
  // At density 4, 65 values need 2 + 17 = 19 words, well inside the 64 of the buffer. Only the
  // count of unpacked values, 65 against 64, can stop this read.
  wide.label("GRID", 0, "TEMP", 1, 65, 1, 0, 4).numbers(std::vector<integer>(2 + 17, 0));
  open_file(wide);
  EXPECT_EXIT(
      {
        bind_child_log();
        getfld2(1, g.data(), -1, -1, -1, -1, ibuf.data(), kMaxpk, ok);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(child_log(),
            (std::vector<std::string>{"0GRID         0  TEMP     1    65     1     0     4      BUFFER IS TOO SMALL    64",
                                      xit_banner("RECGET", -1)}));
}

TEST_F(Reading, CharacterRecordsKeepTheirBytes) {
  const std::string text = "THIS IS THE TEXT OF A LABL RECORD: EIGHTY CHARACTERS IN READING ORDER...........";
  ASSERT_EQ(text.size(), 80u);
  FileBytes f;
  // The LABL label has zero dimensions, yet its record of 80 bytes, or 10 words, is expected in
  // full. The CHAR field gives its length by its dimensions, 2 words for 16 characters.
  f.label("LABL", 0, "INFO", 0, 0, 0, 0, 0).u32(80).raw(text).u32(80);
  f.label("CHAR", 0, "NOTE", 0, 2, 1, 0, 1).u32(16).raw("ABCDEFGH12345678").u32(16);
  open_file(f);
  bool ok = false;
  EXPECT_EQ(find(1, "LABL", -1, -1, -1, ok), ReadStatus::Found);
  // Looks at the memory of the buffer rather than at word values, since text has to keep its byte
  // order while numeric words are read as big-endian numbers.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ibuf.data() + 8), 80), text);
  EXPECT_EQ(getfld2(1, g.data(), nc4to8("CHAR"), -1, -1, -1, ibuf.data(), kMaxpk, ok), ReadStatus::Found);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g.data()), 16), "ABCDEFGH12345678");
}

TEST_F(Reading, LongerRecordsAreReadByTheirFirstWords) {
  FileBytes f;
  f.u32(80).chars("GRID").number(3).chars("TEMP").number(7).number(2).number(1).number(0).number(1);
  f.number(111).number(222).u32(80);        // a label record of 10 words
  f.numbers({bits(1.5), bits(2.5), 77, 88});  // a data record of 4 words for 2 values
  f.field("GRID", 3, "TEMP", 8, {9.0});
  open_file(f);
  bool ok = false;
  EXPECT_EQ(find(1, "GRID", -1, nc4to8("TEMP"), 7, ok), ReadStatus::Found);
  EXPECT_EQ(label(), make_label("GRID", 3, "TEMP", 7, 2, 1, 0, 1));
  EXPECT_EQ(from_bits(ibuf[8]), 1.5);
  EXPECT_EQ(from_bits(ibuf[9]), 2.5);
  EXPECT_EQ(ibuf[10], -99);  // nothing beyond len
  // Finding level 8 next shows that the surplus words of both longer records were skipped and the
  // unit stands at a record boundary.
  EXPECT_EQ(find(1, "GRID", -1, nc4to8("NEXT"), -1, ok), ReadStatus::Found);
  EXPECT_EQ(label()[3], 8);
}

TEST_F(Reading, RecordLevelReadsAndSkips) {
  FileBytes f;
  f.numbers({1, 2, 3}).numbers({}).numbers({4, 5});
  open_file(f);
  bool ok = false;
  // On entry, length is the number of words wanted. Asking for 2 of the 3 words is allowed, and
  // the rest of the record is passed over.
  integer length = 2;
  EXPECT_EQ(rdbuf(1, ibuf.data(), length, ok), ReadStatus::Found);
  EXPECT_TRUE(ok);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(ibuf[0], 1);
  EXPECT_EQ(ibuf[1], 2);
  EXPECT_EQ(ibuf[2], -99);
  length = 0;
  EXPECT_EQ(rdbuf(1, ibuf.data(), length, ok), ReadStatus::Found);  // the empty record
  length = 3;
  // A record that is too short is still used up: the next call reports the end of the file, not
  // the same record again. The length stays at 3 here and drops to 0 only at the end.
  EXPECT_EQ(rdbuf(1, ibuf.data(), length, ok), ReadStatus::Damaged);  // 2 words, 3 asked for
  EXPECT_FALSE(ok);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(rdbuf(1, ibuf.data(), length, ok), ReadStatus::EndOfFile);
  EXPECT_EQ(length, 0);

  rewind_unit(1);
  length = 5;
  // Three skips pass three records, the empty one included, and leave length alone. The fourth
  // meets the end and sets it to 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rdskip(1, length, ok), ReadStatus::Found);
    EXPECT_EQ(length, 5);
  }
  EXPECT_EQ(rdskip(1, length, ok), ReadStatus::EndOfFile);
  EXPECT_FALSE(ok);
  EXPECT_EQ(length, 0);
}

TEST_F(Reading, NumbersAreMostSignificantByteFirst) {
  FileBytes f;
  // All bytes of the first word differ, so any other byte order would give another number. The
  // second word checks the sign: FF...FE is -2.
  f.u32(16).raw(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\xff\xff\xff\xff\xff\xff\xff\xfe", 16)).u32(16);
  open_file(f);
  bool ok = false;
  integer length = 2;
  rdbuf(1, ibuf.data(), length, ok);
  EXPECT_EQ(hex(ibuf[0]), "0102030405060708");
  EXPECT_EQ(ibuf[1], -2);
}

// Searches to the end of a file of two fields cut at every length: the end
// is clean only at 0 bytes and at a field boundary; every other cut is a
// damaged file, and a search never reads past what the file holds.
TEST_F(Reading, CutAtEveryLengthIsDamagedUnlessAtAFieldBoundary) {
  FileBytes first;
  first.field("GRID", 0, "TEMP", 100, {1.0, 2.0, 3.0});
  FileBytes both = first;
  both.field("GRID", 0, "TEMP", 200, {4.0, 5.0, 6.0});
  const std::string whole = both.str();
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    bind_file(1, path("cut"), whole.substr(0, cut));
    // One field takes 72 bytes of label record and 32 of data record, so the boundaries are 0, 104
    // and 208. A cut at 72 falls between two whole records but still counts as damage, because the
    // label lacks its data.
    const bool boundary = cut == 0 || cut == first.size() || cut == whole.size();
    bool ok = true;
    // No field is called SHUM, so this search must go through everything the file holds.
    const ReadStatus end = find(1, "GRID", -1, nc4to8("SHUM"), -1, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(end, boundary ? ReadStatus::EndOfFile : ReadStatus::Damaged) << "cut at " << cut;

    rewind_unit(1);
    const ReadStatus second = find(1, "GRID", -1, nc4to8("TEMP"), 200, ok);
    EXPECT_EQ(ok, cut == whole.size()) << "cut at " << cut;
    EXPECT_EQ(second, cut == whole.size() ? ReadStatus::Found : boundary ? ReadStatus::EndOfFile : ReadStatus::Damaged)
        << "cut at " << cut;

    // The positioned reader, field after field, ends where the search ends.
    const int fd = ::open(path("cut").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RecordReader reader(fd, cut);
    FieldLook look;
    std::uint64_t at = 0;
    int fields = 0;
    for (look = reader.look(at); look.status == ReadStatus::Found; look = reader.look(at)) {
      // Moves on only after a field was found whole; the look that ends the loop keeps its status
      // for the checks below.
      at = look.end;
      ++fields;
    }
    ::close(fd);
    EXPECT_EQ(look.status, boundary ? ReadStatus::EndOfFile : ReadStatus::Damaged) << "cut at " << cut;
    EXPECT_EQ(fields, cut == whole.size() ? 2 : cut >= first.size() ? 1 : 0) << "cut at " << cut;
  }
}

TEST_F(Reading, DamagedFilesGiveTheDamagedStatus) {
  struct Case {
    const char* what;
    FileBytes bytes;
    const char* kind;  // search key: nullptr for the next field
    FieldDamage damage;  // what the positioned reader finds at the first field
  };
  std::vector<Case> cases;
  {
    FileBytes f;
    // The frame opens with 64 and closes with 63, around a label that is otherwise complete.
    f.u32(64).chars("GRID").number(0).chars("TEMP").number(1).number(1).number(1).number(0).number(1).u32(63);
    cases.push_back({"wrong trailing marker of a label", f, nullptr, FieldDamage::LabelFrame});
  }
  {
    FileBytes f;
    f.label("GRID", 0, "TEMP", 1, 1, 1, 0, 1).u32(8).number(1).u32(16);
    cases.push_back({"wrong trailing marker of a data record", f, nullptr, FieldDamage::DataFrame});
  }
  {
    FileBytes f;
    // The same bytes as in the case before, but with a key that does not match. Passing over a
    // record has to check its trailing marker just as reading it does.
    f.label("GRID", 0, "TEMP", 1, 1, 1, 0, 1).u32(8).number(1).u32(16);
    cases.push_back({"wrong trailing marker of a data record passed over", f, "SPEC", FieldDamage::DataFrame});
  }
  {
    FileBytes f;
    // 0x7FFFFFF8 is a positive multiple of 8, so it passes as a length in whole words. Only a
    // comparison with the size of the file shows that it is wrong.
    f.u32(0x7FFFFFF8).chars("GRID").number(0);
    cases.push_back({"huge label marker", f, nullptr, FieldDamage::LabelFrame});
  }
  {
    FileBytes f;
    f.label("GRID", 0, "TEMP", 1, 2, 1, 0, 1).u32(0x7FFFFFF8).number(1).number(2).number(3);
    cases.push_back({"huge data marker", f, nullptr, FieldDamage::DataFrame});
  }
  {
    FileBytes f;
    f.label("GRID", 0, "TEMP", 1, 2, 1, 0, 1).u32(0x7FFFFFF8).number(1).number(2).number(3);
    cases.push_back({"huge data marker passed over", f, "SPEC", FieldDamage::DataFrame});
  }
  {
    FileBytes f;
    // With the high bit dropped this would be 0x40, or 64, the right length for a label.
    f.u32(0x80000040).chars("GRID");
    cases.push_back({"marker with the high bit set", f, nullptr, FieldDamage::LabelFrame});
  }
  {
    FileBytes f;
    f.u32(0xFFFFFFF8).chars("GRID");
    cases.push_back({"marker of -8", f, nullptr, FieldDamage::LabelFrame});
  }
  {
    FileBytes f;
    // Both markers agree and all the bytes are there; the only fault is that 60 is not a multiple
    // of 8.
    f.u32(60).raw(std::string(60, 'x')).u32(60);
    cases.push_back({"marker not a whole number of words", f, nullptr, FieldDamage::LabelFrame});
  }
  {
    FileBytes f;
    // A well-framed record, one word short of a label.
    f.numbers({1, 2, 3, 4, 5, 6, 7});
    cases.push_back({"label record of 7 words", f, nullptr, FieldDamage::ShortLabel});
  }
  {
    FileBytes f;
    f.label("GRID", 0, "TEMP", 1, 4, 1, 0, 1).numbers({1, 2, 3});
    cases.push_back({"data record shorter than its label", f, nullptr, FieldDamage::ShortData});
  }
  {
    FileBytes f;
    f.label("GRID", 0, "TEMP", 1, 4, 1, 0, 1).numbers({});
    cases.push_back({"empty data record", f, nullptr, FieldDamage::ShortData});
  }
  {
    FileBytes f;
    f.label("GRID", 0, "TEMP", 1, 4, 1, 0, 1);
    cases.push_back({"matching label at the end", f, nullptr, FieldDamage::NoDataRecord});
  }
  {
    FileBytes f;
    f.label("GRID", 0, "TEMP", 1, 4, 1, 0, 1);
    cases.push_back({"other label at the end", f, "SPEC", FieldDamage::NoDataRecord});
  }
  {
    FileBytes f;
    // The data record is empty too, but the expected result is BadDimensions: the label is judged
    // before the length of its data.
    f.label("GRID", 0, "TEMP", 1, -4, 1, 0, 1).numbers({});
    cases.push_back({"negative dimension", f, nullptr, FieldDamage::BadDimensions});
  }
  {
    FileBytes f;
    // The product of the dimensions is 2 to the power 80, which in 64 bits would wrap to 0 and
    // pass for a tiny field.
    f.label("GRID", 0, "TEMP", 1, integer{1} << 40, integer{1} << 40, 0, 2).numbers({});
    cases.push_back({"length rule overflows", f, nullptr, FieldDamage::BadDimensions});
  }
  {
    FileBytes f;
    f.u32(64).raw("GRI");
    cases.push_back({"cut inside a label", f, nullptr, FieldDamage::LabelFrame});
  }
  {
    FileBytes f;
    // The length has to be given, as a plain C string would end at the first zero byte. Two bytes
    // are less than a marker, and unlike an empty file they are no clean end.
    f.raw(std::string("\0\0", 2));
    cases.push_back({"partial marker", f, nullptr, FieldDamage::LabelFrame});
  }
  for (const Case& c : cases) {
    bind_file(1, path("bad"), c.bytes.str());
    bool ok = true;
    // Name 0 asks for the next field of the given kind. With SPEC nothing matches, so the damage
    // must be noticed while passing over.
    EXPECT_EQ(getfld2(1, g.data(), c.kind ? nc4to8(c.kind) : -1, -1, 0, -1, ibuf.data(), kMaxpk, ok),
              ReadStatus::Damaged)
        << c.what;
    EXPECT_FALSE(ok) << c.what;

    // The positioned reader classifies the same bytes alike.
    const int fd = ::open(path("bad").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RecordReader reader(fd, c.bytes.size());
    // The positioned reader takes no key, so it gives the same FieldDamage for a field that the
    // search reads and for one that it passes over.
    const FieldLook look = reader.look(0);
    ::close(fd);
    EXPECT_EQ(look.status, ReadStatus::Damaged) << c.what;
    EXPECT_EQ(look.damage, c.damage) << c.what << ": " << look.reason();
    EXPECT_FALSE(look.reason().empty()) << c.what;
  }
}

TEST_F(Reading, SurveyOfALabelWithoutData) {
  // A file of one label alone, found or not, is damaged, not at its end.
  FileBytes f;
  f.field("GRID", 0, "TEMP", 1, {1.0}).label("GRID", 6, "TEMP", 1, 1, 1, 0, 1);
  open_file(f);
  bool ok = false;
  EXPECT_EQ(find(1, "GRID", -1, nc4to8("TEMP"), 1, ok), ReadStatus::Found);
  EXPECT_EQ(find(1, "GRID", -1, nc4to8("TEMP"), 1, ok), ReadStatus::Damaged);
  EXPECT_FALSE(ok);
  // The label of step 6 had already been delivered when its data record turned out to be absent.
  EXPECT_EQ(label()[1], 6);
}

}  // namespace
}  // namespace nephrun::testing
