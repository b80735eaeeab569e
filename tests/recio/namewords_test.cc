// Name words, the word-size group and the byte order of file words.
#include <cstring>

#include "jobctl/layout_ends.h"
#include "recio_fixture.h"

namespace nephrun::testing {
namespace {

std::string memory_bytes(integer w) {
  char b[8];
  std::memcpy(b, &w, 8);
  return std::string(b, 8);
}

class NameWords : public RecioTest {};

TEST_F(NameWords, MemoryBytesAreTheNameAndFourBlanksOnAnyHost) {
  for (const char* name : {"SPEC", "  -1", " TCV", "  GC", "NEXT"}) {
    EXPECT_EQ(memory_bytes(nc4to8(name)), std::string(name) + "    ") << name;
    EXPECT_EQ(name_text(nc4to8(name)), name);
  }
  EXPECT_TRUE(lendian());  // the build machines are little-endian
  EXPECT_EQ(hex(nc4to8("  -1")), "20202020312D2020");
  EXPECT_EQ(hex(nc4to8("SPEC")), "2020202043455053");
  // Leading blanks matter.
  EXPECT_NE(nc4to8(" TCV"), nc4to8("TCV "));
}

TEST_F(NameWords, WordSizeGroupIsSetByTheFirstNameWord) {
  EXPECT_EQ(machtyp.machine, 1);
  EXPECT_EQ(machtyp.intsize, 1);
  EXPECT_EQ(me32o64(0), 1);
  EXPECT_EQ(inteflt(0), 1);
}

TEST_F(NameWords, ReverseEightAndFourBytes) {
  integer w = 0x0102030405060708;
  reverse(w, 8);
  EXPECT_EQ(hex(w), "0807060504030201");
  reverse(w, 8);
  EXPECT_EQ(hex(w), "0102030405060708");

  for (integer start : {integer{0}, integer{-1}, nc4to8("LNSP"), integer{INT64_MIN}}) {
    integer twice = start;
    reverse(twice, 8);
    reverse(twice, 8);
    EXPECT_EQ(twice, start);
  }

  integer low = 0x1122334455667788;
  reverse(low, 4);
  EXPECT_EQ(hex(low), "0000000088776655");
}

TEST_F(NameWords, ReverseWithOtherByteCountsStopsTheRunNormally) {
  EXPECT_EXIT(
      {
        bind_child_log();
        integer w = 1;
        reverse(w, 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(child_log(), std::vector<std::string>{"REVERSE CALLED WITH INVALID NBYTES"});
}

// The layout's reversal gives back what it cannot do; reverse ends the run
// on it (above).
TEST_F(NameWords, ReverseBytesRefusesOtherByteCountsAndLeavesTheWord) {
  const integer start = 0x0102030405060708;
  for (integer nbytes : {integer{0}, integer{1}, integer{2}, integer{3}, integer{5}, integer{7}, integer{16},
                         integer{-8}}) {
    integer w = start;
    EXPECT_FALSE(reverse_bytes(w, nbytes)) << nbytes;
    EXPECT_EQ(w, start) << nbytes;
  }
  for (integer nbytes : {integer{8}, integer{4}}) {
    integer by_layout = start, by_end = start;
    EXPECT_TRUE(reverse_bytes(by_layout, nbytes));
    reverse(by_end, nbytes);
    EXPECT_EQ(by_layout, by_end) << nbytes;
    EXPECT_NE(by_layout, start) << nbytes;
  }
}

TEST_F(NameWords, NumericWordsAreBigEndianAndCharacterWordsKeepTheirBytes) {
  const unsigned char be[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(hex(word_from_be(be)), "0102030405060708");
  unsigned char out[8];
  word_to_be(-2, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8));

  // A name read as a number and then reversed is the name word, which is how
  // the record routines read label words 1 and 3 on this host.
  const unsigned char name[8] = {'T', 'E', 'M', 'P', ' ', ' ', ' ', ' '};
  integer as_number = word_from_be(name);
  reverse(as_number, 8);
  EXPECT_EQ(as_number, nc4to8("TEMP"));
  EXPECT_EQ(charword_from_bytes(name), nc4to8("TEMP"));
  charword_to_bytes(nc4to8("LNSP"), out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "LNSP    ");
}

}  // namespace
}  // namespace nephrun::testing
