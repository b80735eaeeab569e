// Bit fields: placement of values in the packed words, widths and errors.
#include <random>

#include "recio_fixture.h"

namespace nephrun::testing {
namespace {

// Integer arrays are packed with sbytesb and unpacked with gbytesb, and the words are compared
// with hand-worked hex strings or with reference_pack, a second statement of the placement rule.
// Buffers start with stale or marker values, so a write outside the range or a bit left uncleared
// shows up. The machine type lives in the global machtyp: a test that changes it does so in a
// child process or puts 1 back, because the other tests count on 1.
class BitFields : public RecioTest {};

TEST_F(BitFields, WorkedExample) {
  const std::vector<integer> j = {0, 16384, 32768, 49151, 65535};
  std::vector<integer> pak(2, -1);
  // At 16 bits a word takes four values, the first in its top bits: 16384 is 4000 and 49151 is
  // BFFF. The fifth value opens the second word, whose other 48 bits must turn from ones to zeros.
  sbytesb(pak.data(), j.data(), 16, 5);
  EXPECT_EQ(hex(pak[0]), "000040008000BFFF");
  EXPECT_EQ(hex(pak[1]), "FFFF000000000000");
  std::vector<integer> back(6, 77);
  gbytesb(pak.data(), back.data(), 16, 5);
  EXPECT_EQ(std::vector<integer>(back.begin(), back.begin() + 5), j);
  EXPECT_EQ(back[5], 77);  // nothing written past idim
}

TEST_F(BitFields, EveryWidthMatchesThePlacementRuleAndRoundTrips) {
  std::mt19937_64 rng(7);
  for (int nbits = 1; nbits <= 32; ++nbits) {
    // A value never crosses the middle of a word, so the count is worked out per half: 5 bits give
    // 2 * 6 = 12 values and 21 bits give 2 * 1 = 2.
    const int npack64 = 2 * (32 / nbits);
    // Width 32 stores 31 bits, so wider random values would not survive the round trip.
    const integer mask = (integer{1} << (nbits < 31 ? nbits : 31)) - 1;
    // The counts lie on both sides of one full word. As npack64 is even, the odd 2881 leaves the
    // last word partly filled at every width.
    for (integer idim : {integer{0}, integer{1}, integer{npack64 - 1}, integer{npack64}, integer{npack64 + 1},
                         integer{3 * npack64 + 2}, integer{2881}}) {
      std::vector<integer> j(static_cast<std::size_t>(idim));
      for (auto& v : j) v = static_cast<integer>(rng() & static_cast<std::uint64_t>(mask));
      const std::vector<integer> want = reference_pack(j, nbits);
      std::vector<integer> pak(want.size() + 1, -1);  // stale bits must be cleared
      sbytesb(pak.data(), j.data(), nbits, idim);
      EXPECT_EQ(std::vector<integer>(pak.begin(), pak.end() - 1), want) << "nbits=" << nbits << " idim=" << idim;
      EXPECT_EQ(pak.back(), -1) << "word past the last one written, nbits=" << nbits;

      std::vector<integer> back(j.size() + 1, 5);
      gbytesb(pak.data(), back.data(), nbits, idim);
      EXPECT_EQ(std::vector<integer>(back.begin(), back.end() - 1), j) << "nbits=" << nbits << " idim=" << idim;
      EXPECT_EQ(back.back(), 5);
    }
  }
}

TEST_F(BitFields, OneValueMoreThanAFullWordSitsAtTheTopOfTheNextWord) {
  const std::vector<integer> j = {1, 2, 3, 4, 5};
  std::vector<integer> pak(2);
  sbytesb(pak.data(), j.data(), 8, 5);  // 8 values per word: one word
  EXPECT_EQ(hex(pak[0]), "0102030405000000");
  sbytesb(pak.data(), j.data(), 32, 3);
  EXPECT_EQ(hex(pak[0]), "0000000100000002");
  EXPECT_EQ(hex(pak[1]), "0000000300000000");
}

TEST_F(BitFields, ThirtyTwoBitsKeepOnlyThirtyOne) {
  // Bit 31 is dropped from each value, so these become 0, 5 and 7FFFFFFF.
  const std::vector<integer> j = {integer{1} << 31, (integer{1} << 31) + 5, -1};
  std::vector<integer> pak(2);
  sbytesb(pak.data(), j.data(), 32, 3);
  EXPECT_EQ(hex(pak[0]), "0000000000000005");
  EXPECT_EQ(hex(pak[1]), "7FFFFFFF00000000");
  // Unpacking masks the same way.
  const integer all_ones = -1;
  integer back[2];
  gbytesb(&all_ones, back, 32, 2);
  EXPECT_EQ(back[0], 2147483647);
  EXPECT_EQ(back[1], 2147483647);
}

TEST_F(BitFields, TwentyOneBitsLeaveTheTopOfEachHalfWordClear) {
  const std::vector<integer> j = {-1, -1};  // all bits set: only 21 of each survive
  integer pak = 0;
  // One value sits at the low end of each 32-bit half, which leaves 32 - 21 = 11 clear bits above
  // it.
  sbytesb(&pak, j.data(), 21, 2);
  EXPECT_EQ(hex(pak), "001FFFFF001FFFFF");
}

TEST_F(BitFields, NoValuesTouchNothing) {
  integer pak = 123;
  integer j = 456;
  sbytesb(&pak, &j, 16, 0);
  EXPECT_EQ(pak, 123);
  gbytesb(&pak, &j, 16, 0);
  EXPECT_EQ(j, 456);
}

TEST_F(BitFields, WidthAndMachineErrorsAbortWithoutBannerOrOutput) {
  struct Case {
    int routine;  // 0 sbytesb, 1 gbytesb
    integer nbits;
    integer machine;
    const char* line;
  };
  const Case cases[] = {
      {0, 33, 1, "0*** ERROR *** SBYTESB: NBITS > 32 IS ILLEGAL."},
      {1, 33, 1, "0*** ERROR *** GBYTESB: NBITS > 32 IS ILLEGAL."},
      {0, -4, 1, "0*** ERROR *** SBYTESB: NBITS > 32 IS ILLEGAL."},
      {0, 0, 1, "0*** ERROR *** SBYTESB: NBITS = 0 IS ILLEGAL."},
      {1, 0, 1, "0*** ERROR *** GBYTESB: NBITS = 0 IS ILLEGAL."},
      {0, 16, 3, "0*** ERROR *** SBYTESB: ILLEGAL MACHINE TYPE."},
      {1, 16, 0, "0*** ERROR *** GBYTESB: ILLEGAL MACHINE TYPE."},
      {0, 40, 3, "0*** ERROR *** SBYTESB: NBITS > 32 IS ILLEGAL."},  // the width is checked first
  };
  for (const Case& c : cases) {
    integer pak[2] = {11, 22};
    integer j[2] = {1, 2};
    // The abort has to happen in a child process; the machine type set there does not reach the
    // parent. The log is read back afterwards and must hold this one line and no banner.
    EXPECT_EXIT(
        {
          bind_child_log();
          machtyp.machine = c.machine;
          if (c.routine == 0) {
            sbytesb(pak, j, c.nbits, 2);
          } else {
            gbytesb(pak, j, c.nbits, 2);
          }
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(child_log(), std::vector<std::string>{c.line});
  }
}

TEST_F(BitFields, MachineTypeTwoStoresOneHalfWordPerElement) {
  const std::vector<integer> j = {0, 16384, 32768, 49151, 65535};
  machtyp.machine = 2;
  std::vector<integer> pak(4, -1);
  sbytesb(pak.data(), j.data(), 16, 5);
  std::vector<integer> back(5);
  gbytesb(pak.data(), back.data(), 16, 5);
  // Restored ahead of the checks so that the tests that follow see machine type 1 again.
  machtyp.machine = 1;
  // Five 16-bit values fill three 32-bit units, each in the low half of its own element. The
  // fourth element started as -1 and must come back cleared.
  EXPECT_EQ(hex(pak[0]), "0000000000004000");
  EXPECT_EQ(hex(pak[1]), "000000008000BFFF");
  EXPECT_EQ(hex(pak[2]), "00000000FFFF0000");
  EXPECT_EQ(hex(pak[3]), "0000000000000000");
  EXPECT_EQ(back, j);
}

}  // namespace
}  // namespace nephrun::testing
