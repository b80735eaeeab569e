// Writing records and fields: the bytes on disk, the caller's buffers, and
// write failures.
#include <random>

#include "recio_fixture.h"

namespace nephrun::testing {
namespace {

// Each test fills a label and data, writes them to a unit bound to a file, closes or rewinds the
// unit, and compares the bytes or the words read back with an independent expectation. The shared
// buffer holds the label in its first eight words and the payload behind them, the layout recput
// takes; putfld2 gets its reals separately. The tests of failing writes run in a child process,
// because the library ends the run there, and the parent judges them by the child's log.
class Writing : public RecioTest {
 protected:
  // Eight label words and room for a 193 by 96 field, 18528 words, at one word per value.
  std::vector<integer> ibuf = std::vector<integer>(8 + 18528, 0);
  void set_label(const Label& l) { std::copy(l.begin(), l.end(), ibuf.begin()); }
  Label label() const {
    Label l;
    std::copy(ibuf.begin(), ibuf.begin() + 8, l.begin());
    return l;
  }
};

TEST_F(Writing, FileBytesMatchTheHandBuiltLayout) {
  bind_binary(11, path("out"));
  set_label(make_label("GRID", 6, " TCV", 500, 5, 1, 0, 4));
  std::vector<real> g = {1.0, 2.0, 3.0, 4.0, 5.0};
  putfld2(11, g.data(), ibuf.data(), 18528);
  set_label(make_label("LABL", 0, "INFO", -3, 0, 0, 0, 1));
  const std::string text = "A LABEL RECORD HOLDS EIGHTY CHARACTERS, STORED IN READING ORDER ON EVERY HOST...";
  ASSERT_EQ(text.size(), 80u);
  std::memcpy(ibuf.data() + 8, text.data(), 80);
  // Kept to show that recput hands the buffer back word for word, although the file holds its
  // numbers in big-endian order.
  const std::vector<integer> before = ibuf;
  recput(11, ibuf.data());
  EXPECT_EQ(ibuf, before);
  close_unit(11);

  FileBytes want;
  // Density 4 stores the minimum 1.0 and the maximum 5.0, then four 16-bit values to a word.
  // Scaled to 0..65535, the value 2.0 gives 16383.75, rounded to 0x4000; 3.0 gives 0x8000 and 4.0
  // gives 0xBFFF. The fifth value, 0xFFFF, fills the top of the next word and the rest stays zero.
  want.label("GRID", 6, " TCV", 500, 5, 1, 0, 4)
      .numbers({0x3FF0000000000000, 0x4014000000000000, 0x000040008000BFFF, static_cast<integer>(0xFFFF000000000000)});
  // The text record is 80 bytes long although both dimensions in its label are 0.
  want.label("LABL", 0, "INFO", -3, 0, 0, 0, 1).u32(80).raw(text).u32(80);
  EXPECT_EQ(read_file(path("out")), want.str());
}

TEST_F(Writing, FullSizeFieldAtDensityFour) {
  bind_binary(11, path("out"));
  std::mt19937_64 rng(1);
  std::vector<real> g(18528);
  for (real& v : g) v = 200.0 + static_cast<real>(rng() % 10000) / 100.0;
  set_label(make_label("GRID", 0, "TEMP", 1000, 193, 96, 1, 4));
  putfld2(11, g.data(), ibuf.data(), 18528);
  close_unit(11);
  const std::string bytes = read_file(path("out"));
  // The data record has 2 words for the range and 18528 / 4 = 4632 packed words, so 4634 * 8 =
  // 37072 bytes between its markers.
  ASSERT_EQ(bytes.size(), 4 + 64 + 4 + 4 + 37072 + 4u);
  // The explicit length is needed because the literal starts with zero bytes, which would
  // otherwise end the string at once.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\x40", 4));
  EXPECT_EQ(bytes.substr(68, 4), std::string("\0\0\0\x40", 4));
  EXPECT_EQ(bytes.substr(72, 4), std::string("\0\0\x90\xd0", 4));  // 37072
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\0\0\x90\xd0", 4));
}

TEST_F(Writing, CallersLabelAndDensitySurviveTheClamp) {
  bind_binary(11, path("out"));
  std::vector<real> g = {1.0, 2.0, 3.0};
  const Label caller = make_label("GRID", 6, "TEMP", 500, 3, 1, 0, 7);
  set_label(caller);
  logged_lines(dir_, [&] { putfld2(11, g.data(), ibuf.data(), 18528); });
  EXPECT_EQ(label(), caller);
  close_unit(11);
  FileBytes head;
  // The file gets the density actually used, 4, while the caller's label keeps its 7.
  head.label("GRID", 6, "TEMP", 500, 3, 1, 0, 4);
  EXPECT_EQ(read_file(path("out")).substr(0, head.size()), head.str());
}

TEST_F(Writing, FieldsFollowEachOtherAndReplaceOldContents) {
  // Longer than the 192 bytes the two fields take, so old contents left behind would show up in
  // the comparison of the whole file.
  write_file(path("out"), std::string(5000, 'x'));
  bind_binary(11, path("out"));
  std::vector<real> g = {1.0, 2.0};
  set_label(make_label("GRID", 0, "TEMP", 1, 2, 1, 0, 1));
  putfld2(11, g.data(), ibuf.data(), 18528);
  set_label(make_label("GRID", 0, "TEMP", 2, 2, 1, 0, 1));
  putfld2(11, g.data(), ibuf.data(), 18528);
  close_unit(11);
  FileBytes want;
  want.field("GRID", 0, "TEMP", 1, {1.0, 2.0}).field("GRID", 0, "TEMP", 2, {1.0, 2.0});
  EXPECT_EQ(read_file(path("out")), want.str());
}

TEST_F(Writing, EmptyRecords) {
  bind_binary(11, path("out"));
  bool ok = false;
  wrtbuf(11, ibuf.data(), 0, ok);
  EXPECT_TRUE(ok);
  wrtbuf(11, ibuf.data(), -5, ok);
  EXPECT_TRUE(ok);
  close_unit(11);
  // A length of zero and a negative one each give a record of two zero markers and no data: 8
  // bytes apiece.
  EXPECT_EQ(read_file(path("out")), std::string(16, '\0'));
}

TEST_F(Writing, LabelsAndCharacterRecordsRoundTrip) {
  bind_binary(11, path("out"));
  const std::vector<Label> labels = {
      make_label("GRID", 0, " TCV", -1, 3, 1, 7, 1),       make_label("ZONL", 123456789, "  GC", 2147483647, 3, 1, -7, 0),
      make_label("LABL", -5, "INFO", 0, 99, -99, 0, 1),    make_label("CHAR", 1, "NOTE", 5, 3, 1, 0, 0),
      make_label("CHAR", 1, "NOTE", 5, 3, 1, 0, 1),
  };
  std::vector<std::vector<integer>> payloads;
  for (const Label& l : labels) {
    set_label(l);
    integer len, nwds, npack;
    // The library itself says how many payload words each label calls for, which is what recput
    // will write.
    lblchk(len, nwds, npack, ibuf.data());
    std::vector<integer> payload;
    // The exclusive-or changes the low five bytes with i, so words that were swapped or shifted
    // would be noticed.
    for (integer i = 0; i < nwds; ++i) payload.push_back(nc4to8("ABCD") ^ (i * 0x0101010101));
    std::copy(payload.begin(), payload.end(), ibuf.begin() + 8);
    payloads.push_back(payload);
    recput(11, ibuf.data());
  }
  rewind_unit(11);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Cleared before each read, so the words compared cannot be left over from the record before.
    std::fill(ibuf.begin(), ibuf.end(), 0);
    bool ok = false;
    EXPECT_EQ(recget(11, -1, -1, 0, -1, ibuf.data(), 18528, ok), ReadStatus::Found);
    EXPECT_EQ(label(), labels[i]);
    EXPECT_EQ(std::vector<integer>(ibuf.begin() + 8, ibuf.begin() + 8 + payloads[i].size()), payloads[i]);
  }
}

TEST_F(Writing, WriteFailureOfTheLabelRecord) {
  set_label(make_label("GRID", 0, "TEMP", 1, 2, 1, 0, 1));
  // At 2.4 million bytes the failure shows up in wrtbuf itself, which reports it through ok and
  // lets the run go on. The recput that follows then fails on its label record, code -1.
  std::vector<integer> big(300000, 1);
  EXPECT_EXIT(
      {
        bind_child_log();
        bind_binary(11, "/dev/full");
        bool ok = true;
        wrtbuf(11, big.data(), static_cast<integer>(big.size()), ok);  // too big for the write buffer
        if (ok) std::abort();
        recput(11, ibuf.data());
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // The std::abort above raises the same signal as the expected end, so it is the log that tells
  // the two apart.
  EXPECT_EQ(child_log(),
            (std::vector<std::string>{"0*** ERROR *** WRITE FAILED ON UNIT 11 FILE /dev/full: No space left on device",
                                      xit_banner("RECPUT", -1)}));
}

TEST_F(Writing, WriteFailureOfTheDataRecord) {
  std::vector<integer> big(8 + 600000, 1);
  // Density 0 with 600000 words. The short label record goes into the write buffer without an
  // error, so the failure is met at the data record and the code is -2 instead of -1.
  Label l = make_label("GRID", 0, "TEMP", 1, 600000, 1, 0, 0);
  std::copy(l.begin(), l.end(), big.begin());
  EXPECT_EXIT(
      {
        bind_child_log();
        bind_binary(12, "/dev/full");
        recput(12, big.data());
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(child_log(),
            (std::vector<std::string>{"0*** ERROR *** WRITE FAILED ON UNIT 12 FILE /dev/full: No space left on device",
                                      xit_banner("RECPUT", -2)}));
}

}  // namespace
}  // namespace nephrun::testing
