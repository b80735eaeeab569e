// The overlap matrix on demand against the full matrix of clouds6, bit for
// bit, on columns with clear layers, blocks of cloud, single cloudy layers,
// empty blocks and blocks whose top lies below their base.
#include <gtest/gtest-spi.h>

#include <vector>

#include "physics/physics_fixture.h"

namespace nephrun::testing {
namespace {

constexpr integer kColumns = 9;
constexpr integer kLev = 24;  // 23 model levels

// Relative humidity patterns, one per column: clear, cloudy throughout,
// alternating, single cloudy layers between clear ones, blocks of two and
// three, a column with cloud at the threshold, and two irregular ones.
real humidity(integer column, integer k) {
  switch (column) {
    case 1: return 0.3;
    case 2: return 1.0;
    case 3: return k % 2 == 0 ? 1.0 : 0.4;
    case 4: return k % 4 == 0 ? 0.99 : 0.2;
    case 5: return (k / 3) % 2 == 0 ? 0.97 + 0.001 * k : 0.6;
    case 6: return 0.9505 + 0.00001 * k;  // amounts around the 0.001 threshold
    case 7: return 0.5 + 0.5 * ((k * 7919) % 13) / 12.0;
    default: return 0.6 + 0.4 * ((k * 104729 + column) % 17) / 16.0;
  }
}

class OverlapEntries : public PhysicsTest {
 protected:
  Clouds6Storage full{kColumns, kLev, kLev + 3};
  Clouds6Storage fast{kColumns, kLev, kLev + 3};

  void SetUp() override {
    PhysicsTest::SetUp();
    for (Clouds6Storage* row : {&full, &fast}) {
      for (integer i = 1; i <= kColumns; ++i) {
        row->set_column(i, make_column(kLev - 1, 0.004, 285.0 + 2.0 * i), 99000.0 + 300.0 * i);
        row->gc[static_cast<std::size_t>(i - 1)] = i % 3 == 0 ? -1.0 : 0.0;
        for (integer k = 2; k <= kLev; ++k) row->H(i, k) = humidity(i, k);
      }
    }
    full.run(2, kColumns);
  }

  // The layer passes into bands of their own, not a matrix.
  OverlapBands run_layers(std::vector<real>& amount, std::vector<real>& emitted) {
    amount.assign(static_cast<std::size_t>(kColumns * kLev), kSentinel);
    emitted.assign(static_cast<std::size_t>(kColumns * kLev), kSentinel);
    const OverlapBands bands{amount.data(), emitted.data(), kColumns};
    clouds6_layers(bands, fast.row(), fast.points(2, kColumns), fast.work());
    return bands;
  }

  std::vector<std::vector<real>> scan_work = std::vector<std::vector<real>>(5, std::vector<real>(kColumns));
  OverlapScanWork work() {
    return OverlapScanWork{scan_work[0].data(), scan_work[1].data(), scan_work[2].data(), scan_work[3].data(),
                           scan_work[4].data()};
  }
};

TEST_F(OverlapEntries, EveryEntryMatchesTheFullMatrix) {
  std::vector<real> amount, emitted;
  const OverlapBands bands = run_layers(amount, emitted);
  int cloudy = 0, clear = 0;
  for (integer i = 2; i <= kColumns; ++i)
    for (integer k = 2; k <= kLev; ++k) (bands.amount_at(i, k) > 0.0 ? cloudy : clear) += 1;
  ASSERT_GT(cloudy, 40);
  ASSERT_GT(clear, 40);
  // All entries at once, in an order that mixes starting boundaries.
  const integer levp1 = kLev + 1;
  std::vector<std::vector<real>> outs;
  std::vector<OverlapEntry> entries;
  for (integer b = levp1; b >= 1; --b)
    for (integer a = 1; a <= levp1; ++a) outs.emplace_back(kColumns, kSentinel);
  std::size_t n = 0;
  for (integer b = levp1; b >= 1; --b)
    for (integer a = 1; a <= levp1; ++a) entries.push_back({a, b, outs[n++].data()});
  overlap_entries(bands, entries.data(), static_cast<integer>(entries.size()), work(), 2, kColumns);

  for (const OverlapEntry& e : entries) {
    for (integer i = 2; i <= kColumns; ++i)
      expect_same_bits(e.out[i - 1], full.M(i, e.a, e.b),
                       "cmtx(" + std::to_string(i) + "," + std::to_string(e.a) + "," + std::to_string(e.b) + ")");
    EXPECT_EQ(e.out[0], kSentinel) << "column 1 is outside il1 ... il2";
  }
  // The layer quantities are those of the full scheme.
  expect_same_bits(fast.tac, full.tac, "tac");
  expect_same_bits(fast.radeqv, full.radeqv, "radeqv");
  expect_same_bits(fast.wcl, full.wcl, "wcl");
  expect_same_bits(fast.wcd, full.wcd, "wcd");
  expect_same_bits(fast.cg, full.cg, "cg");
}

TEST_F(OverlapEntries, BlocksOfTheDriverMatchOnTheirOwn) {
  std::vector<real> amount, emitted;
  const OverlapBands bands = run_layers(amount, emitted);
  // Total cover, an ordinary block, a single level, an empty block and one
  // whose top lies below its base, requested as the driver requests them.
  const integer blocks[][2] = {{1, kLev + 1}, {3, 9}, {9, 10}, {12, 12}, {20, 14}};
  std::vector<std::vector<real>> outs(10, std::vector<real>(kColumns, kSentinel));
  std::vector<OverlapEntry> entries;
  for (int n = 0; n < 5; ++n) {
    entries.push_back({blocks[n][0], blocks[n][1], outs[2 * n].data()});
    entries.push_back({blocks[n][1], blocks[n][0], outs[2 * n + 1].data()});
  }
  overlap_entries(bands, entries.data(), 10, work(), 2, kColumns);
  for (const OverlapEntry& e : entries)
    for (integer i = 2; i <= kColumns; ++i) expect_same_bits(e.out[i - 1], full.M(i, e.a, e.b), "block entry");
  // The empty block reads the diagonal.
  EXPECT_EQ(outs[6][3], 0.0);
}

TEST_F(OverlapEntries, ComparisonFailsOnAForcedDifference) {
  std::vector<real> amount, emitted;
  const OverlapBands bands = run_layers(amount, emitted);
  bands.amount_at(5, 7) = std::nextafter(bands.amount_at(5, 7), 2.0);
  std::vector<real> out(kColumns, kSentinel);
  OverlapEntry e{7, 8, out.data()};
  overlap_entries(bands, &e, 1, work(), 2, kColumns);
  EXPECT_NONFATAL_FAILURE(expect_same_bits(out[4], full.M(5, 7, 8), "cloud amount"), "differ in their bits");
}

}  // namespace
}  // namespace nephrun::testing
