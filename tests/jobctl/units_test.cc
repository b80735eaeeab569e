// The unit table and its sequential files, in process (the error ends of
// unbound units and failed opens are run as child processes in
// jclpnt_test.cc).
#include "jobctl/units.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "jobctl/jclpnt.h"
#include "support/test_support.h"

namespace nephrun {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The unit table outlives a single test, so TearDown unbinds everything; otherwise a unit left
// bound would show up in the next test. It runs before dir_ is destroyed, while the files still
// have their folder.
class Units : public ::testing::Test {
 protected:
  void TearDown() override { close_all_units(); }
  TempDir dir_;
};

TEST_F(Units, OpeningKeepsAnExistingFileAndCreatesAMissingOne) {
  write_file(dir_.file("old"), "OLD CONTENT\n");
  // The connection tells which of the two it created.
  EXPECT_FALSE(connect_unit(11, dir_.file("old"), UnitForm::Binary));
  EXPECT_TRUE(connect_unit(12, dir_.file("new"), UnitForm::Binary));
  // Binding the same unit to the same name again finds the file made one line earlier, so the
  // answer turns to false.
  EXPECT_FALSE(connect_unit(12, dir_.file("new"), UnitForm::Binary));
  close_all_units();
  EXPECT_EQ(read_file(dir_.file("old")), "OLD CONTENT\n");
  EXPECT_TRUE(testing::file_exists(dir_.file("new")));
  EXPECT_EQ(read_file(dir_.file("new")), "");
}

TEST_F(Units, FirstWriteCutsTheFileAtTheWritePosition) {
  write_file(dir_.file("f"), "ABCDEFGHIJ");
  connect_unit(11, dir_.file("f"), UnitForm::Binary);
  // The handle is kept in a variable of its own because f is only a reference: once the unit is
  // closed, the handle is what keeps the file object alive.
  const UnitFile f_held = unit_file(11);
  SeqFile& f = *f_held;
  char buf[4];
  ASSERT_EQ(f.read(buf, 4), 4u);
  // Four bytes were read, so the first write lands at offset 4 and drops "EFGHIJ". The second
  // write continues behind it without another cut: "ABCD" + "xy" + "z".
  ASSERT_TRUE(f.write("xy", 2));
  ASSERT_TRUE(f.write("z", 1));
  // f_held is still alive here, so close_unit itself has to bring the written bytes to the file
  // before it is read back.
  close_unit(11);
  EXPECT_EQ(read_file(dir_.file("f")), "ABCDxyz");
}

// A unit closed or bound again by another thread while a holder writes
// through its handle: the holder's file stays open until the handle goes,
// and what it wrote reaches the file.
TEST_F(Units, AHandleKeepsItsFileAfterTheUnitIsClosedOrBoundAgain) {
  connect_unit(11, dir_.file("first"), UnitForm::Binary);
  {
    const UnitFile held = unit_file(11);
    close_unit(11);
    EXPECT_FALSE(unit_connected(11));
    ASSERT_TRUE(held->write("KEPT", 4));
    // Unit 11 now names another file, while the older handle goes on writing to "first" behind
    // "KEPT". Only a new call of unit_file sees "second".
    connect_unit(11, dir_.file("second"), UnitForm::Binary);
    ASSERT_TRUE(held->write("!", 1));
    EXPECT_EQ(held->path(), dir_.file("first"));
    ASSERT_TRUE(held->flush());
  }
  EXPECT_EQ(read_file(dir_.file("first")), "KEPT!");
  EXPECT_EQ(unit_file(11)->path(), dir_.file("second"));
}

TEST_F(Units, RewindAfterWritingReadsBackWhatWasWritten) {
  write_file(dir_.file("f"), std::string(3000000, 'o'));  // longer than one buffer
  connect_unit(11, dir_.file("f"), UnitForm::Binary);
  const UnitFile f_held = unit_file(11);
  SeqFile& f = *f_held;
  std::string big(1500000, 'b');
  ASSERT_TRUE(f.write(big.data(), big.size()));
  ASSERT_TRUE(f.write("END", 3));
  f.rewind();
  // Room for ten bytes more than "END" needs: if the old 3000000 bytes had not been cut by the
  // first write, the read would fill up with 'o' instead of stopping at 1500003.
  std::string back(big.size() + 10, '\0');
  EXPECT_EQ(f.read(back.data(), back.size()), big.size() + 3);
  EXPECT_EQ(back.substr(0, big.size() + 3), big + "END");
  EXPECT_TRUE(f.at_end());
  // A read that comes up short at the end of the file is no failure; at_end and failed report
  // different things.
  EXPECT_FALSE(f.failed());
}

TEST_F(Units, TruncateHereCutsAfterTheLastWrite) {
  write_file(dir_.file("f"), "line one\nline two\nline three\n");
  connect_unit(5, dir_.file("f"), UnitForm::Text);
  const UnitFile f_held = unit_file(5);
  SeqFile& f = *f_held;
  std::string line;
  ASSERT_TRUE(f.read_line(line));
  // Nothing has been written here, so the cut falls where read_line stopped, after the 9 bytes of
  // "line one" and its newline, however much was read ahead.
  EXPECT_TRUE(f.truncate_here());
  f.rewind();
  ASSERT_TRUE(f.read_line(line));
  EXPECT_EQ(line, "line one");
  EXPECT_FALSE(f.read_line(line));
  // The unit is still open, so the cut must already show in the file without a close.
  EXPECT_EQ(read_file(dir_.file("f")), "line one\n");
}

TEST_F(Units, LinesEndAtNewlinesOnly) {
  write_file(dir_.file("cards"), "a\nb\r\n\n  c  \nlast");
  connect_unit(5, dir_.file("cards"), UnitForm::Text);
  const UnitFile f_held = unit_file(5);
  SeqFile& f = *f_held;
  std::string line;
  // The carriage return and the blanks belong to the line, an empty line counts as a line, and the
  // last one is delivered although no newline ends it.
  for (const char* expected : {"a", "b\r", "", "  c  ", "last"}) {
    ASSERT_TRUE(f.read_line(line)) << expected;
    EXPECT_EQ(line, expected);
  }
  // No extra empty line follows "last"; false with failed() unset means the plain end.
  EXPECT_FALSE(f.read_line(line));
  EXPECT_FALSE(f.failed());
}

TEST_F(Units, SkipStopsAtTheEnd) {
  write_file(dir_.file("f"), "0123456789");
  connect_unit(1, dir_.file("f"), UnitForm::Binary);
  const UnitFile f_held = unit_file(1);
  SeqFile& f = *f_held;
  char c;
  ASSERT_EQ(f.read(&c, 1), 1u);
  // The read took '0' and the skip passes '1' to '3', so the next byte is '4'.
  EXPECT_TRUE(f.skip(3));
  ASSERT_EQ(f.read(&c, 1), 1u);
  EXPECT_EQ(c, '4');
  // A skip that is too long still moves to the end, so the read after it gets nothing.
  EXPECT_FALSE(f.skip(6));  // only 5 bytes left
  EXPECT_TRUE(f.at_end());
  EXPECT_EQ(f.read(&c, 1), 0u);
}

TEST_F(Units, RewindingAnUnboundUnitDoesNothing) {
  EXPECT_FALSE(unit_connected(33));
  rewind_unit(33);
  EXPECT_FALSE(unit_connected(33));
}

TEST_F(Units, OfappndAppendsAndNeverEndsTheRun) {
  write_file(dir_.file("log"), "EARLIER\n");
  // Trailing blanks of the name are not part of it.
  EXPECT_EQ(ofappnd(16, dir_.file("log") + "   ", "FORMATTED"), 0);
  ASSERT_TRUE(unit_connected(16));
  // This first write goes behind "EARLIER", where a unit bound by connect_unit would cut the file
  // at its start.
  unit_file(16)->write_line("MORE");
  close_unit(16);
  EXPECT_EQ(read_file(dir_.file("log")), "EARLIER\nMORE\n");

  EXPECT_EQ(ofappnd(17, dir_.file("bin"), "UNFORMATTED"), 0);
  EXPECT_EQ(unit_file(17)->form(), UnitForm::Binary);
  // An unknown form is refused with EINVAL, and each failed call must leave unit 18 unbound.
  EXPECT_EQ(ofappnd(18, dir_.file("x"), "SEQUENTIAL"), EINVAL);
  EXPECT_FALSE(unit_connected(18));
  EXPECT_NE(ofappnd(18, dir_.file("nodir/log"), "FORMATTED"), 0);
  EXPECT_FALSE(unit_connected(18));
  EXPECT_NE(ofappnd(18, dir_.path(), "FORMATTED"), 0);  // a directory
}

}  // namespace
}  // namespace nephrun
