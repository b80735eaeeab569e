// The row diagnostics on hand-set columns: each column goes through the row
// routine itself, and every diagnostic it stores is compared bit for bit with
// the table (both paths of the overlap, the fast one and the full matrix).
//
// Every column sits at point 1 of row 2 of a grid of 3 x 3 points, surface
// pressure 100000 Pa, over water; point 2 holds the same column at 90000 Pa
// over land, so that the repeated longitude (point 3) must come from point 1
// and not from its neighbour. Rows 1 and 3 and every slot beyond the column's
// levels and blocks hold a sentinel that must survive.
//
// Vertical coordinate: sigma = ach / ps + bch at the levels, ah / ps + bh at
// the interfaces below them, plid / ps at the lid (plid = 500 Pa, so the lid
// is at 500 / 100000 = 0.005). With ach = ah = 0 the sigma values are bch and
// bh exactly.
//
// Where a column is simple enough the table states the expected value as its
// formula (the functions under "Values derived by hand", with the decimals in
// the comments for a calculator):
//   RHC  of a level at or above 273.16 K: the humidity before any
//        adjustment, q / qs, qs = 0.622 e / (P - 0.378 e),
//        e = exp(21.656 - 5418 / T) hPa, P = sigma * ps * 0.01 hPa; capped at
//        1.0 (a supersaturated level gives 1.0), q = 0 counting as 1e-20; a
//        missing moisture level gives 0.0;
//   ICLD of such a level: (RHC - 0.95) / (1 - 0.95), 0 below 0.001, capped
//        at 0.999 (a saturated level gives 0.999);
//   ZTAC = (ITAC * 10000) / (dsigma * ps), dsigma the level's sigma thickness;
//   ITAC, IEMI, ZTAC and the level's share of TLWC are 0 on a clear level;
//   CLDS and the blocks from the levels' values: maximum overlap inside a run
//        of cloudy levels, random overlap across a clear level, the sum of
//        ITAC over the block's levels, 0 for an empty block;
//   interface temperatures: the lid takes T of level 1, the surface
//        T(nlev) / sigma(nlev)^(2/7), an interface between levels l and l+1
//        (ln(s[l+1] / si) T[l] + ln(si / s[l]) T[l+1]) / ln(s[l+1] / s[l]).
// Everything else (LWCD, RADE, ITAC and IEMI of cloudy levels, TLWC, values of
// levels below freezing) is the value of a reviewed run, pinned as an exact
// double with its decimal beside it.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "main/rows.h"
#include "physics/constants.h"
#include "support/exact.h"

namespace nephrun::testing {
namespace {

constexpr integer kIlg = 3, kIlat = 3, kRow = 2;
constexpr real kPs = 100000.0, kPsNeighbour = 90000.0, kPlid = 500.0;

struct LevelIn {
  real ach, bch, ah, bh;  // coordinate of the level and of the interface below it
  real t, q;              // temperature (K) and specific humidity
};

// The diagnostics of one level, in the order of units 12, 14, 15, 16, 17, 18, 19.
struct LevelOut {
  real icld, iemi, itac, ztac, lwcd, rade, rhc;
};

struct BlockOut {
  real cld, tau, emi;  // units 20, 21, 22
};

struct Block {
  integer levtop, levbase;
};

struct RowCase;
void PrintTo(const RowCase& c, std::ostream* os);

struct RowCase {
  const char* name;
  integer msg;
  std::vector<LevelIn> in;
  std::vector<Block> blocks;
  // Expected at point 1.
  std::vector<LevelOut> out;
  real clds, tlwc;
  std::vector<BlockOut> block_out;
  std::vector<real> tb;  // interface temperatures, lid first (nlev + 1)
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

// The outputs of one point as the row routine left them.
struct PointResult {
  std::vector<LevelOut> out;
  real clds = 0.0, tlwc = 0.0;
  std::vector<BlockOut> block_out;
};

// Fields and row storage of the program, once for the suite (they are large).
class RowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fields_ = std::make_unique<FieldArrays>();
    storage_ = std::make_unique<RowStorage>();
  }
  static void TearDownTestSuite() {
    fields_.reset();
    storage_.reset();
  }
  void SetUp() override { spwcon7(); }

  static RunSettings settings_of(const RowCase& c, bool full_overlap) {
    RunSettings s;
    s.nlev = static_cast<integer>(c.in.size());
    for (integer l = 0; l < s.nlev; ++l) {
      const LevelIn& v = c.in[static_cast<std::size_t>(l)];
      s.lev[l] = l + 1;
      s.ach[l] = v.ach, s.bch[l] = v.bch, s.ah[l] = v.ah, s.bh[l] = v.bh;
    }
    s.plid = kPlid;
    s.nblks = static_cast<integer>(c.blocks.size());
    for (integer n = 0; n < s.nblks; ++n) {
      s.levtop[n] = c.blocks[static_cast<std::size_t>(n)].levtop;
      s.levbase[n] = c.blocks[static_cast<std::size_t>(n)].levbase;
    }
    s.ilg = kIlg, s.ilat = kIlat, s.nwds = kIlg * kIlat, s.il1 = 1, s.il2 = kIlg - 1;
    s.full_overlap = full_overlap;
    return s;
  }

  // Sentinels over the whole grid, one level and one block beyond the case,
  // then the inputs of row kRow as the step loop leaves them.
  static void prepare(const RowCase& c) {
    FieldArrays& f = *fields_;
    const integer nlev = static_cast<integer>(c.in.size()), nblks = static_cast<integer>(c.blocks.size());
    for (integer ij = 1; ij <= kIlg * kIlat; ++ij) {
      for (real* a : {f.p, f.wf, f.tc, f.gcover}) a[ij - 1] = kSentinel;
      for (integer l = 1; l <= nlev + 1; ++l)
        for (real* a : {f.tf, f.shum, f.tauz, f.emi, f.lwcd, f.rade, f.rh}) a[fidx(ij, l)] = kSentinel;
      for (integer n = 1; n <= nblks + 1 && n <= maxblocks; ++n)
        for (real* a : {f.xtracld, f.xtratau, f.xtraemi}) a[fidx(ij, n)] = kSentinel;
    }
    const integer istart = (kRow - 1) * kIlg + 1;
    for (integer i = 1; i <= kIlg; ++i) f.wf[istart + i - 2] = 0.0;
    for (integer i = 1; i <= 2; ++i) {
      const integer ij = istart + i - 1;
      f.p[ij - 1] = i == 1 ? kPs : kPsNeighbour;
      f.gcover[ij - 1] = i == 1 ? 0.0 : -1.0;
      for (integer l = 1; l <= nlev; ++l) {
        f.tf[fidx(ij, l)] = c.in[static_cast<std::size_t>(l - 1)].t;
        f.shum[fidx(ij, l)] = c.in[static_cast<std::size_t>(l - 1)].q;
      }
    }
    // The row storage as an earlier row of another grid could leave it: no
    // value of it may reach this row's results.
    static_assert(sizeof(RowStorage) % sizeof(real) == 0);
    real* stale = reinterpret_cast<real*>(storage_.get());
    std::fill(stale, stale + sizeof(RowStorage) / sizeof(real), 0.5);
    init_row_storage(*storage_);
  }

  static PointResult result_at(integer ij, integer nlev, integer nblks) {
    const FieldArrays& f = *fields_;
    PointResult r;
    for (integer l = 1; l <= nlev; ++l) {
      const std::size_t k = fidx(ij, l);
      r.out.push_back({f.shum[k], f.emi[k], f.tf[k], f.tauz[k], f.lwcd[k], f.rade[k], f.rh[k]});
    }
    r.clds = f.tc[ij - 1];
    r.tlwc = f.wf[ij - 1];
    for (integer n = 1; n <= nblks; ++n) {
      const std::size_t k = fidx(ij, n);
      r.block_out.push_back({f.xtracld[k], f.xtratau[k], f.xtraemi[k]});
    }
    return r;
  }

  static std::unique_ptr<FieldArrays> fields_;
  static std::unique_ptr<RowStorage> storage_;
};

std::unique_ptr<FieldArrays> RowTest::fields_;
std::unique_ptr<RowStorage> RowTest::storage_;

class RowDiagnostics : public RowTest, public ::testing::WithParamInterface<RowCase> {};

void expect_point(const PointResult& got, const RowCase& c, const std::string& where) {
  for (std::size_t l = 0; l < c.out.size(); ++l) {
    const std::string at = " of level " + std::to_string(l + 1) + where;
    const LevelOut &g = got.out[l], &w = c.out[l];
    expect_same_bits(g.icld, w.icld, "ICLD" + at);
    expect_same_bits(g.iemi, w.iemi, "IEMI" + at);
    expect_same_bits(g.itac, w.itac, "ITAC" + at);
    expect_same_bits(g.ztac, w.ztac, "ZTAC" + at);
    expect_same_bits(g.lwcd, w.lwcd, "LWCD" + at);
    expect_same_bits(g.rade, w.rade, "RADE" + at);
    expect_same_bits(g.rhc, w.rhc, " RHC" + at);
  }
  expect_same_bits(got.clds, c.clds, "CLDS" + where);
  expect_same_bits(got.tlwc, c.tlwc, "TLWC" + where);
  for (std::size_t n = 0; n < c.block_out.size(); ++n) {
    const std::string at = " of block " + std::to_string(n + 1) + where;
    expect_same_bits(got.block_out[n].cld, c.block_out[n].cld, "block ICLD" + at);
    expect_same_bits(got.block_out[n].tau, c.block_out[n].tau, "block ITAC" + at);
    expect_same_bits(got.block_out[n].emi, c.block_out[n].emi, "block IEMI" + at);
  }
}

// The pinned values are reproduced and the repeated longitude is point 1's;
// nothing outside the row's points, levels and blocks is written.
TEST_P(RowDiagnostics, StoreTheTablesValues) {
  const RowCase& c = GetParam();
  const integer nlev = static_cast<integer>(c.in.size()), nblks = static_cast<integer>(c.blocks.size());
  const integer istart = (kRow - 1) * kIlg + 1;
  for (bool full : {false, true}) {
    const std::string path = full ? " (full overlap matrix)" : " (overlap entries)";
    prepare(c);
    {
      ProgramFloatingPoint fp;
      process_row(settings_of(c, full), *fields_, *storage_, {.msg = c.msg, .row = kRow});
    }
    const PointResult first = result_at(istart, nlev, nblks);
    expect_point(first, c, " at point 1" + path);
    // The interface temperatures and the lid, from the row storage.
    for (integer k = 1; k <= nlev + 1; ++k)
      expect_same_bits(storage_->tb[ridx(1, k)], c.tb[static_cast<std::size_t>(k - 1)],
                       "interface temperature " + std::to_string(k) + path);
    expect_same_bits(storage_->shtj[ridx(1, 1)], 0.005, "lid sigma at point 1" + path);
    expect_same_bits(storage_->shtj[ridx(2, 1)], kPlid / kPsNeighbour, "lid sigma at point 2" + path);

    // Point 2 is another column (its water contents at least differ), and
    // point 3 repeats point 1 in every field.
    const PointResult second = result_at(istart + 1, nlev, nblks);
    EXPECT_NE(bit_pattern(second.out.back().lwcd), bit_pattern(first.out.back().lwcd)) << path;
    RowCase repeated = c;
    repeated.out = first.out, repeated.clds = first.clds, repeated.tlwc = first.tlwc;
    repeated.block_out = first.block_out;
    expect_point(result_at(istart + 2, nlev, nblks), repeated, " at point 3" + path);

    const FieldArrays& f = *fields_;
    for (integer ij = 1; ij <= kIlg * kIlat; ++ij) {
      const bool in_row = ij >= istart && ij < istart + kIlg;
      const std::string at = " at point " + std::to_string(ij) + path;
      if (!in_row) {
        for (const real* a : {f.wf, f.tc}) expect_same_bits(a[ij - 1], kSentinel, "TLWC or CLDS" + at);
      }
      for (integer l = 1; l <= nlev + 1; ++l) {
        if (in_row && l <= nlev) continue;
        for (const real* a : {f.tf, f.shum, f.tauz, f.emi, f.lwcd, f.rade, f.rh})
          expect_same_bits(a[fidx(ij, l)], kSentinel, "level " + std::to_string(l) + at);
      }
      for (integer n = 1; n <= nblks + 1 && n <= maxblocks; ++n) {
        if (in_row && n <= nblks) continue;
        for (const real* a : {f.xtracld, f.xtratau, f.xtraemi})
          expect_same_bits(a[fidx(ij, n)], kSentinel, "block " + std::to_string(n) + at);
      }
    }
  }
}

// ---- Values derived by hand ---------------------------------------------------

// Sigma of a level or interface at the surface pressure of point 1.
real sig(real a, real b) { return a / kPs + b; }

// Relative humidity of a level at or above 273.16 K before any adjustment:
// q / qs, qs = 0.622 e / (P - 0.378 e), e = exp(21.656 - 5418 / T) hPa,
// P = sigma ps / 100 hPa; q below 1e-20 counts as 1e-20; at most 1.
real rh_warm(real q, real t, real sigma) {
  const real e = 1.0 * std::exp(21.656 - 5418.0 / t) + (1.0 - 1.0) * std::exp(24.292 - 6141.0 / t);
  const real qs = 0.622 * e / (sigma * kPs * 0.01 - 0.378 * e);
  const real h = (q > 1.0e-20 ? q : 1.0e-20) / qs;
  return h < 1.0 ? h : 1.0;
}

// Cloud amount of a level at or above 273.16 K (all liquid, threshold 0.95):
// (rh - 0.95) / (1 - 0.95), 0 below 0.001, at most 0.999.
real amount_warm(real rh) {
  const real c = (rh - 0.95 > 0.0 ? rh - 0.95 : 0.0) / (1.0 - 0.95);
  return c < 0.001 ? 0.0 : (c < 0.999 ? c : 0.999);
}

// Optical thickness per 100 hPa of a level of sigma thickness dsigma.
real ztac(real itac, real dsigma) { return (itac * 10000.0) / (dsigma * kPs); }

// Interface temperature between a level (sigma sa, temperature ta) and the
// one below it (sb, tb), interpolated in log sigma to the interface si.
real interface_t(real ta, real tb, real sa, real si, real sb) {
  return (std::log(sb / si) * ta + std::log(si / sa) * tb) / std::log(sb / sa);
}

// The lowest level's temperature carried dry-adiabatically to the surface.
real surface_t(real t, real sigma) { return t / std::pow(sigma, 2.0 / 7.0); }

// Cover of a run of layers already met (above) and a cloudy layer below a
// clear one: random overlap, 1 - (1 - c)(1 - above).
real random_overlap(real above, real c) { return 1.0 - (1.0 - c) * (1.0 - above); }

// ---- The columns ---------------------------------------------------------------
//
// Levels at sigma 0.5, 0.7, 0.9 (interfaces 0.6, 0.8, 1.0) unless stated; ps =
// 100000 Pa at point 1, so P = 500, 700, 900 hPa. Decimals in the comments are
// the values to about 17 digits, for a calculator.

// Clear: every relative humidity below 0.95, so no cloud, and nothing that
// scales with the amount (ITAC, IEMI, ZTAC, TLWC, CLDS, the blocks) but 0.
// LWCD and RADE of clear levels are still computed (water content and radius
// at the level's temperature and pressure).
const LevelOut kClear1 = {0.0, 0.0, 0.0, 0.0,
                          -0x1.745ae617bf53fp-1,   // -0.72725600280651992: water content 0.187 g/m3
                          0x1.29b3a87688cbdp+3,    // 9.3031809153675287 micrometres
                          rh_warm(0.0025, 275.0, 0.5)};  // 0.0025 / 0.0088274 = 0.28320809801274632
const LevelOut kClear2 = {0.0, 0.0, 0.0, 0.0,
                          -0x1.23ae5360eb2c9p-1,   // -0.56968937452401136
                          0x1.4ff8f1dfa48ep+3,     // 10.499138771822288
                          rh_warm(0.005, 283.0, 0.7)};   // 0.005 / 0.011019 = 0.45374501617867707
const LevelOut kClear3 = {0.0, 0.0, 0.0, 0.0,
                          -0x1.ba641cd066245p-2,   // -0.43202252408949376
                          0x1.756a6d0e3c317p+3,    // 11.669241454890239
                          rh_warm(0.011, 293.0, 0.9)};   // 0.011 / 0.016528 = 0.66552646197102738
// Interface temperatures of the 275, 283, 293 K column: lid 275; between the
// levels (ln(7/6) 275 + ln(6/5) 283) / ln(7/5) = 279.33489689669 and
// (ln(9/8) 283 + ln(8/7) 293) / ln(9/7) = 288.31331979377126; surface
// 293 / 0.9^(2/7) = 301.95427948820929.
const std::vector<real> kWarmTb = {275.0, interface_t(275.0, 283.0, 0.5, 0.6, 0.7),
                                   interface_t(283.0, 293.0, 0.7, 0.8, 0.9), surface_t(293.0, 0.9)};

// One cloudy layer: level 2 at relative humidity 0.98, cloud amount
// (0.98008923494594258 - 0.95) / 0.05 = 0.60178469891885189; optically thick
// (ITAC 27.6), so IEMI is nearly the amount. Levels 1 and 3 are those of the
// clear column (condensation on level 2 changes nothing above or below it).
const real kCloudyRh = rh_warm(0.0108, 283.0, 0.7);  // 0.0108 / 0.011019 = 0.98008923494594258
const real kCloudyItac = 0x1.b99bc8f24c3bfp+4;      // 27.600533434367886
const LevelOut kCloudy2 = {amount_warm(kCloudyRh),
                           0x1.341d1fc22de99p-1,    // 0.60178469891885122 (emissivity 0.99999999999999889)
                           kCloudyItac,
                           ztac(kCloudyItac, 0.8 - 0.6),  // 27.6005 * 10000 / (0.2 * 100000) = 13.800266717183938
                           -0x1.239cf1658e8bcp-1,   // -0.56955675472934031 (slightly warmer than clear)
                           0x1.5001b337a64dep+3,    // 10.500207527819324
                           kCloudyRh};
const real kCloudyTlwc = 0x1.826a44567be7fp+7;      // 193.20755262625241 g/m2: water path 321 g/m2 x 0.6018

// Saturated: humidity above saturation on every level, so relative humidity
// 1.0, cloud amount (1 - h0) / (1 - h0) = 1, capped at 0.999, and every cover
// 0.999. Layers so thick (ITAC 50 ... 745) that the emissivity is 1 and IEMI
// min(0.999, 0.999) = 0.999. Level 1 is at 255 K, partly ice. The first
// layer reaches up to the lid (sigma thickness 0.6 - 0.005).
const real kSatItac[3] = {0x1.7467ffc23424dp+9,    // 744.8124926333054
                          0x1.9096513936cc7p+6,    // 100.1467942180344
                          0x1.8f9bd65f47b9bp+5};   // 49.951092476250061
const LevelOut kSat[3] = {
    {0.999, 0.999, kSatItac[0], ztac(kSatItac[0], 0.6 - kPlid / kPs),  // 125.17857019047149
     -0x1.a000dad1e168ap-1,   // -0.81250652133958678
     0x1.1c1d0d645247cp+3,    // 8.8785464248087393
     1.0},
    {0.999, 0.999, kSatItac[1], ztac(kSatItac[1], 0.8 - 0.6),           // 50.073397109017186
     -0x1.0de57d07af745p-1,   // -0.52714148253264936
     0x1.5b20148bf9741p+3,    // 10.847666047465852
     1.0},
    {0.999, 0.999, kSatItac[2], ztac(kSatItac[2], 1.0 - 0.8),           // 24.975546238125037
     -0x1.91cc801eb3e4cp-2,   // -0.3923816698779532
     0x1.80f3a17d3c75ap+3,    // 12.029740089990515
     1.0}};

// A single level from sigma 0.9 (290 K, relative humidity 0.9907) to the lid:
// sigma thickness 1 - 0.005, optically opaque (emissivity exactly 1, so IEMI
// is the amount); the lowest layer has the layer factor 0.5.
const real kSingleRh = rh_warm(0.0135, 290.0, 0.9);  // 0.0135 / 0.013627 = 0.99069939816492392
const real kSingleItac = 0x1.a7e77ce64bb1fp+9;      // 847.80849913307236
const LevelOut kSingle = {amount_warm(kSingleRh),    // 0.81398796329847845
                          amount_warm(kSingleRh),
                          kSingleItac,
                          ztac(kSingleItac, 1.0 - kPlid / kPs),  // 85.206884334982149
                          -0x1.cbda0b41d017ep-2,     // -0.44907395924749227
                          0x1.708f7d2b776b2p+3,      // 11.5175157402949
                          kSingleRh};

// Layer blocks on a hybrid coordinate (sigma = a / ps + b): levels at 0.3,
// 0.5, 0.65, 0.8, 0.95, interfaces at 0.4, 0.58, 0.72, 0.88, 1.0. Level 1 is
// clear ice (240 K), level 2 a mixed-phase cloud (262 K, amount 0.40),
// level 3 a liquid cloud (0.60) touching it, level 4 dry (q = 0; it takes up
// rain from level 3), level 5 a liquid cloud (0.69) below the clear level.
const LevelIn kBlockLevels[5] = {{10000.0, 0.2, 11000.0, 0.29, 240.0, 0.0001},
                                 {12000.0, 0.38, 10000.0, 0.48, 262.0, 0.00294},
                                 {8000.0, 0.57, 6000.0, 0.66, 276.0, 0.00714},
                                 {4000.0, 0.76, 2000.0, 0.86, 284.0, 0.0},
                                 {0.0, 0.95, 0.0, 1.0, 294.0, 0.01642}};
const real kB3Rh = rh_warm(0.00714, 276.0, sig(8000.0, 0.57));  // 0.97996521103116141
const real kB5Rh = rh_warm(0.01642, 294.0, 0.95);               // 0.98462929984990932
const real kBItac[5] = {0.0,
                        0x1.2282fdc60ebcdp+4,    // 18.156980298673989
                        0x1.aad410eea94abp+4,    // 26.676773960371673
                        0.0,
                        0x1.2bcecd085531ap+4};   // 18.737988503026919
const LevelOut kB[5] = {
    {0.0, 0.0, 0.0, 0.0,
     -0x1.b51cf8a39d9dbp+0,   // -1.7074733161404001
     0x1.39c9f79311831p+3,    // 9.8059041855268294
     0x1.626b44b6c1e23p-3},   // 0.17305616076213068 (ice and water blended)
    {0x1.9b4f88b792281p-2,    // 0.40167058582714082 (threshold 0.87 for this mix)
     0x1.968514f3d183bp-2,    // 0.39699204195165166
     kBItac[1], ztac(kBItac[1], sig(10000.0, 0.48) - sig(11000.0, 0.29)),  // 10.087211277041106
     -0x1.e2b4de416a0d1p-1,   // -0.94278616474641741
     0x1.186e621ce4d99p+3,    // 8.7634745182356699
     0x1.d848e22fe0805p-1},   // 0.92243105730472108
    {amount_warm(kB3Rh),      // 0.59930422062322852
     0x1.32d800b7dcf12p-1,    // 0.59930422062322664
     kBItac[2], ztac(kBItac[2], sig(6000.0, 0.66) - sig(10000.0, 0.48)),   // 19.054838543122621
     -0x1.4d3af50bcea06p-1,   // -0.65084043282632886
     0x1.3baf3d6f27fdcp+3,    // 9.8651415987987363
     kB3Rh},
    {0.0, 0.0, 0.0, 0.0,
     -0x1.0cee2800b0dd6p-1,   // -0.52525448807176178
     0x1.5ba0e09618c03p+3,    // 10.863388341100295
     rh_warm(0.0, 284.0, sig(4000.0, 0.76))},  // 1e-20 / 0.010310 = 9.6993669788337554e-19
    {amount_warm(kB5Rh),      // 0.69258599699818668
     0x1.629aa1b462e1cp-1,    // 0.6925859959314411
     kBItac[4], ztac(kBItac[4], 1.0 - sig(2000.0, 0.86)),                  // 15.614990419189098
     -0x1.a3b404596fadbp-2,   // -0.40986639781833184
     0x1.7bd1f424f924ep+3,    // 11.869379112447088
     kB5Rh}};
// Cover of levels 2 ... 5 seen from boundary 3: levels 2 and 3 overlap
// maximally, the clear level 4 is overlapped at random with them (which
// changes nothing), level 5 at random with the result.
const real kB23 = max_of(max_of(kB[2].icld, kB[1].icld), random_overlap(kB[1].icld, 0.0));
const real kB23e = max_of(max_of(kB[2].iemi, kB[1].iemi), random_overlap(kB[1].iemi, 0.0));
// Cover from the top: each level met at random with the clear first level.
const real kBTop = max_of(random_overlap(0.0, kB[1].icld), random_overlap(0.0, kB[2].icld));

// clang-format off
const RowCase kCases[] = {
    {"Clear", 0,
     {{0.0, 0.5, 0.0, 0.6, 275.0, 0.0025},
      {0.0, 0.7, 0.0, 0.8, 283.0, 0.005},
      {0.0, 0.9, 0.0, 1.0, 293.0, 0.011}},
     {{1, 3}, {3, 4}},
     {kClear1, kClear2, kClear3}, 0.0, 0.0,
     {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}},
     kWarmTb},
    {"OneCloudyLayer", 0,
     {{0.0, 0.5, 0.0, 0.6, 275.0, 0.0025},
      {0.0, 0.7, 0.0, 0.8, 283.0, 0.0108},
      {0.0, 0.9, 0.0, 1.0, 293.0, 0.011}},
     {{1, 2}, {1, 4}, {2, 3}},  // level 1; all; level 2
     {kClear1, kCloudy2, kClear3},
     random_overlap(0.0, kCloudy2.icld),  // 1 - (1 - c)(1 - 0), below the clear level 1
     kCloudyTlwc,
     {{0.0, 0.0, 0.0},
      {kCloudy2.icld, ((0.0 + 0.0) + kCloudyItac) + 0.0, kCloudy2.iemi},
      {kCloudy2.icld, 0.0 + kCloudyItac, kCloudy2.iemi}},
     kWarmTb},
    {"Saturated", 0,
     {{0.0, 0.5, 0.0, 0.6, 255.0, 0.01},
      {0.0, 0.7, 0.0, 0.8, 275.0, 0.02},
      {0.0, 0.9, 0.0, 1.0, 290.0, 0.03}},
     {{1, 4}, {2, 4}},
     {kSat[0], kSat[1], kSat[2]}, 0.999,
     0x1.47615c4e817p+12,  // 5238.0850358062889 g/m2
     {{0.999, ((0.0 + kSatItac[0]) + kSatItac[1]) + kSatItac[2], 0.999},
      {0.999, (0.0 + kSatItac[1]) + kSatItac[2], 0.999}},
     // (ln(7/6) 255 + ln(6/5) 275) / ln(7/5) = 265.83724224172505, then
     // 282.96997969065683, and 290 / 0.9^(2/7) = 298.86259744566786.
     {255.0, interface_t(255.0, 275.0, 0.5, 0.6, 0.7), interface_t(275.0, 290.0, 0.7, 0.8, 0.9),
      surface_t(290.0, 0.9)}},
    // No moisture at the top level: relative humidity 1e-20 / qs, no cloud,
    // and with nothing falling into it from above its temperature stays.
    {"DryTopLevel", 0,
     {{0.0, 0.5, 0.0, 0.6, 275.0, 0.0},
      {0.0, 0.7, 0.0, 0.8, 283.0, 0.0108},
      {0.0, 0.9, 0.0, 1.0, 293.0, 0.011}},
     {{1, 2}, {2, 4}},
     {{0.0, 0.0, 0.0, 0.0, kClear1.lwcd, kClear1.rade,
       rh_warm(0.0, 275.0, 0.5)},  // 1e-20 / 0.0088274 = 1.1328323920509851e-18
      kCloudy2, kClear3},
     random_overlap(0.0, kCloudy2.icld), kCloudyTlwc,
     {{0.0, 0.0, 0.0}, {kCloudy2.icld, (0.0 + kCloudyItac) + 0.0, kCloudy2.iemi}},
     kWarmTb},
    // The top level counted as missing: relative humidity 0.0 and no cloud,
    // however moist it is (0.05 would be far above saturation); its
    // temperature is left as read.
    {"MissingTopLevel", 1,
     {{0.0, 0.5, 0.0, 0.6, 275.0, 0.05},
      {0.0, 0.7, 0.0, 0.8, 283.0, 0.0108},
      {0.0, 0.9, 0.0, 1.0, 293.0, 0.011}},
     {{1, 2}, {2, 4}},
     {{0.0, 0.0, 0.0, 0.0, kClear1.lwcd, kClear1.rade, 0.0}, kCloudy2, kClear3},
     random_overlap(0.0, kCloudy2.icld), kCloudyTlwc,
     {{0.0, 0.0, 0.0}, {kCloudy2.icld, (0.0 + kCloudyItac) + 0.0, kCloudy2.iemi}},
     kWarmTb},
    {"SingleLevel", 0,
     {{0.0, 0.9, 0.0, 1.0, 290.0, 0.0135}},
     {{1, 2}, {1, 1}},  // the level; an empty block (the diagonal of the overlap matrix)
     {kSingle}, kSingle.icld,
     0x1.96dc3e13e20aep+12,  // 6509.7651556806359 g/m2
     {{kSingle.icld, 0.0 + kSingleItac, kSingle.iemi}, {0.0, 0.0, 0.0}},
     {290.0, surface_t(290.0, 0.9)}},  // 298.86259744566786
    {"LayerBlocks", 0,
     {kBlockLevels[0], kBlockLevels[1], kBlockLevels[2], kBlockLevels[3], kBlockLevels[4]},
     {{1, 1}, {2, 3}, {2, 4}, {2, 6}, {4, 6}},
     {kB[0], kB[1], kB[2], kB[3], kB[4]},
     max_of(kBTop, random_overlap(kBTop, kB[4].icld)),  // 0.87682050647585519
     0x1.8e617f1e6bfffp+8,  // 398.38084592949593 g/m2
     {{0.0, 0.0, 0.0},                                                  // empty
      {kB[1].icld, 0.0 + kBItac[1], kB[1].iemi},                        // level 2
      {max_of(kB[2].icld, kB[1].icld), (0.0 + kBItac[1]) + kBItac[2],   // levels 2, 3: maximum overlap
       max_of(kB[2].iemi, kB[1].iemi)},
      {max_of(kB23, random_overlap(kB23, kB[4].icld)),                  // levels 2 ... 5: 0.87682050647585519
       (((0.0 + kBItac[1]) + kBItac[2]) + 0.0) + kBItac[4],             // 63.571742762072581
       max_of(kB23e, random_overlap(kB23e, kB[4].iemi))},               // 0.87682050604841422
      {kB[4].icld, (0.0 + 0.0) + kBItac[4], kB[4].iemi}},               // levels 4, 5
     // 240, 252.38975748177907, 269.91982885273347, 279.94063425226312,
     // 289.54611796972779, 298.34036355160805
     {240.0,
      interface_t(240.0, 262.0, sig(10000.0, 0.2), sig(11000.0, 0.29), sig(12000.0, 0.38)),
      interface_t(262.0, 276.0, sig(12000.0, 0.38), sig(10000.0, 0.48), sig(8000.0, 0.57)),
      interface_t(276.0, 284.0, sig(8000.0, 0.57), sig(6000.0, 0.66), sig(4000.0, 0.76)),
      interface_t(284.0, 294.0, sig(4000.0, 0.76), sig(2000.0, 0.86), 0.95),
      surface_t(294.0, 0.95)}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Columns, RowDiagnostics, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });


// A green table means something: one forced difference of one unit in the
// last place, in any single diagnostic, fails the comparison.
TEST(RowDiagnosticsComparator, FailsOnAForcedDifference) {
  const RowCase& c = kCases[1];
  PointResult got{c.out, c.clds, c.tlwc, c.block_out};
  expect_point(got, c, "");  // as a control: no failure
  got.out[1].ztac = std::nextafter(got.out[1].ztac, 1.0e9);
  EXPECT_NONFATAL_FAILURE(expect_point(got, c, " (forced)"), "ZTAC of level 2 (forced)");
  got = PointResult{c.out, c.clds, c.tlwc, c.block_out};
  got.block_out[1].tau = -0.0 + got.block_out[1].tau * (1.0 + 0x1p-52);
  EXPECT_NONFATAL_FAILURE(expect_point(got, c, " (forced)"), "block ITAC of block 2 (forced)");
  got = PointResult{c.out, c.clds, c.tlwc, c.block_out};
  got.out[0].icld = -0.0;
  EXPECT_NONFATAL_FAILURE(expect_point(got, c, " (forced)"), "ICLD of level 1 (forced)");
}


// A full row of 193 columns and 100 levels, from dry to supersaturated, over
// mountains, land and sea, with the top two moisture levels missing (the
// second far supersaturated): it runs under the traps, both overlap paths
// agree to the bit, every diagnostic lies in its range, and the missing
// levels have no humidity and no cloud.
TEST_F(RowTest, FullRowRunsUnderTrapsWithSoundDiagnostics) {
  constexpr integer ilg = maxi + 1, nlev = maxl, msg = 2;
  RunSettings s;
  s.nlev = nlev;
  // Sigma interfaces stretched towards the surface from 0.01, levels at the
  // geometric mean of their interfaces.
  real shtj[nlev + 1];
  shtj[0] = 0.01;
  for (integer l = 1; l <= nlev; ++l) {
    const real x = static_cast<real>(l) / static_cast<real>(nlev);
    shtj[l] = l == nlev ? 1.0 : 0.01 + 0.99 * (x * x * (3.0 - 2.0 * x) * 0.6 + x * 0.4);
  }
  for (integer l = 0; l < nlev; ++l) {
    s.lev[l] = l + 1;
    s.ach[l] = 0.0, s.bch[l] = std::sqrt(shtj[l] * shtj[l + 1]);
    s.ah[l] = 0.0, s.bh[l] = shtj[l + 1];
  }
  s.plid = kPlid;
  s.nblks = 4;
  const integer top[4] = {1, 20, 50, 80}, base[4] = {20, 50, 80, nlev + 1};
  for (integer n = 0; n < 4; ++n) s.levtop[n] = top[n], s.levbase[n] = base[n];
  s.ilg = ilg, s.ilat = 1, s.nwds = ilg, s.il1 = 1, s.il2 = ilg - 1;

  FieldArrays& f = *fields_;
  for (integer i = 1; i <= ilg - 1; ++i) {
    const real x = static_cast<real>(i) / static_cast<real>(ilg - 1);
    const real ps = 101000.0 - 45000.0 * x * x * (1.0 - x) * 4.0;  // with some mountains
    f.p[i - 1] = ps;
    f.gcover[i - 1] = i % 3 == 0 ? -1.0 : (i % 7 == 0 ? 1.0 : 0.0);
    f.wf[i - 1] = 0.0;
    for (integer l = 1; l <= nlev; ++l) {
      const real sigma = s.bch[l - 1];
      const real tt = (305.0 - 60.0 * x) * std::pow(sigma, 0.19);
      const real t = tt > 210.0 ? tt : 210.0 + (210.0 - tt) * 0.1;
      // Humidity from dry to supersaturated, against a rough saturation value.
      const real tc = t - 273.16;
      const real qs = 0.622 * 6.112 * std::exp(17.67 * tc / (tc + 243.5)) / (sigma * ps * 0.01);
      const real target = static_cast<real>((i * 37 + l * 11) % 100) * 0.012;
      f.tf[fidx(i, l)] = t;
      f.shum[fidx(i, l)] = l == 2 ? 1.0 : (l % 17 == 0 ? 0.0 : target * qs);
    }
  }
  const std::vector<real> inputs_t(f.tf, f.tf + fidx(1, nlev + 1)), inputs_q(f.shum, f.shum + fidx(1, nlev + 1));
  init_row_storage(*storage_);
  {
    ProgramFloatingPoint fp;
    process_row(s, f, *storage_, {.msg = msg, .row = 1});
  }
  const integer nblks = s.nblks;
  std::vector<PointResult> fast;
  for (integer i = 1; i <= ilg; ++i) fast.push_back(result_at(i, nlev, nblks));
  for (integer i = 1; i <= ilg - 1; ++i) expect_same_bits(storage_->q[ridx(i, 3)], 1.0, "q of a missing level");

  // The reference path of the overlap on the same inputs.
  std::copy(inputs_t.begin(), inputs_t.end(), f.tf);
  std::copy(inputs_q.begin(), inputs_q.end(), f.shum);
  for (integer i = 1; i <= ilg; ++i) f.wf[i - 1] = 0.0;
  s.full_overlap = true;
  {
    ProgramFloatingPoint fp;
    process_row(s, f, *storage_, {.msg = msg, .row = 1});
  }

  integer cloudy = 0, clear = 0;
  for (integer i = 1; i <= ilg - 1; ++i) {
    const PointResult& r = fast[static_cast<std::size_t>(i - 1)];
    RowCase same{"", msg, {}, {}, r.out, r.clds, r.tlwc, r.block_out, {}};
    expect_point(result_at(i, nlev, nblks), same, " of the full matrix at point " + std::to_string(i));
    for (integer l = 1; l <= nlev; ++l) {
      const LevelOut& o = r.out[static_cast<std::size_t>(l - 1)];
      const std::string at = " at point " + std::to_string(i) + ", level " + std::to_string(l);
      if (l <= msg) {
        expect_same_bits(o.rhc, 0.0, "RHC of a missing level" + at);
        expect_same_bits(o.icld, 0.0, "ICLD of a missing level" + at);
        expect_same_bits(o.itac, 0.0, "ITAC of a missing level" + at);
      }
      ASSERT_TRUE(o.rhc >= 0.0 && o.rhc <= 1.0) << o.rhc << at;
      ASSERT_TRUE(o.icld >= 0.0 && o.icld <= 0.999) << o.icld << at;
      ASSERT_TRUE(o.iemi >= 0.0 && o.iemi <= o.icld) << o.iemi << at;
      ASSERT_TRUE(o.itac >= 0.0 && std::isfinite(o.itac)) << o.itac << at;
      ASSERT_TRUE(o.ztac >= 0.0 && std::isfinite(o.ztac)) << o.ztac << at;
      ASSERT_GE(o.lwcd, std::log10(1.0e-5)) << at;  // water content at least 1e-5
      ASSERT_GT(o.rade, 0.0) << at;
      ASSERT_LE(o.icld, r.clds) << at;  // no level covers more than the column
      (o.icld > 0.0 ? cloudy : clear) += 1;
    }
    ASSERT_TRUE(r.tlwc >= 0.0 && std::isfinite(r.tlwc)) << r.tlwc;
    for (const BlockOut& b : r.block_out) {
      ASSERT_TRUE(b.cld >= 0.0 && b.cld <= r.clds) << b.cld;
      ASSERT_TRUE(b.emi >= 0.0 && b.emi <= b.cld) << b.emi;
      ASSERT_TRUE(b.tau >= 0.0 && std::isfinite(b.tau)) << b.tau;
    }
  }
  // The row is a real test of both kinds of level.
  EXPECT_GT(cloudy, 1000);
  EXPECT_GT(clear, 1000);
}

// The traps are really on while the rows above run, so that a green result
// means nothing raised one.
TEST(RowDiagnosticsTraps, DivisionByZeroEndsTheTest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  volatile real zero = 0.0;
  // Under a sanitizer the trap is reported by it and the child exits with its
  // error status (1 for AddressSanitizer, TSAN_OPTIONS' exitcode for
  // ThreadSanitizer); otherwise the child dies of SIGFPE.
  auto trapped = [](int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (WIFEXITED(status)) return WEXITSTATUS(status) != 0;
#endif
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGFPE;
  };
  EXPECT_EXIT(
      {
        ProgramFloatingPoint fp;
        volatile real x = 1.0 / zero;
        (void)x;
      },
      trapped, "");
}

}  // namespace
}  // namespace nephrun::testing
