/*
 * Checks sigloc from three sides: the interface values and coefficients it stores, the two lists
 * it prints on unit 6, and the ways it ends a run. Ordinary cases go through run_sigloc, which
 * fills a Coefficients and hands back the captured lines. Calls that must end the process run in
 * the child of a death test, so the parent sees nothing but the exit status and the log file. Most
 * comparisons are exact, so the expected values are computed with the same operations in the same
 * order as the results they are held against.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <string>
#include <vector>

#include "jobctl/xit.h"
#include "log_capture.h"
#include "jobctl/namewords.h"
#include "vcoord/vcoord.h"

namespace nephrun {
namespace {

using testing::TempDir;

// The five output arrays of one sigloc call, n entries each. They start at -9.0, a value none of
// the expected results takes, so an entry that sigloc leaves unwritten fails the comparison.
struct Coefficients {
  std::vector<real> ach, bch, ah, bh, shb;
  explicit Coefficients(std::size_t n) : ach(n, -9.0), bch(n, -9.0), ah(n, -9.0), bh(n, -9.0), shb(n, -9.0) {}
};

// Runs sigloc with the log bound to a file; returns the printed lines.
std::vector<std::string> run_sigloc(const std::vector<real>& sh, integer lay, const char* icoord, real ptoit,
                                    Coefficients& c) {
  TempDir dir;
  return testing::logged_lines(dir, [&] {
    sigloc(c.ach.data(), c.bch.data(), c.ah.data(), c.bh.data(), sh.data(), c.shb.data(),
           static_cast<integer>(sh.size()), lay, nc4to8(icoord), ptoit);
  });
}

// Interfaces for one rule, with a lid of 0 Pa and the " SIG" coordinate. The blank in front
// belongs to the name: the last test expects "SIG" without it to be refused.
std::vector<real> interfaces(const std::vector<real>& sh, integer lay) {
  Coefficients c(sh.size());
  run_sigloc(sh, lay, " SIG", 0.0, c);
  return c.shb;
}

TEST(Sigloc, InterfaceRulesOnTheDocumentedExamples) {
  struct Case {
    std::vector<real> sh;
    integer lay;
    std::vector<real> shb;
  };
  // Rules 1 and 2 take the arithmetic and the geometric mean of neighbouring levels. Rule 3
  // mirrors the interface below about the level, 2 x 0.9 - 1.0 = 0.8, and rules 0 and 4 do so by
  // ratio, 0.9 x 0.9 / 1.0 = 0.81.
  const Case cases[] = {
      {{0.1, 0.3}, 1, {(0.1 + 0.3) * 0.5, 1.0}},
      {{0.1, 0.3}, 2, {std::sqrt(0.1 * 0.3), 1.0}},
      {{0.5, 0.9}, 3, {0.8, 1.0}},
      {{0.5, 0.9}, 0, {0.81, 1.0}},
      {{0.5, 0.9}, 4, {0.81, 1.0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interfaces(c.sh, c.lay), c.shb) << "lay " << c.lay;
  }
  EXPECT_DOUBLE_EQ((0.1 + 0.3) * 0.5, 0.2);
  EXPECT_DOUBLE_EQ(std::sqrt(0.1 * 0.3), std::sqrt(0.03));
}

TEST(Sigloc, OneLevelGivesTheSurfaceInterfaceUnderEveryRule) {
  for (integer lay = 0; lay <= 4; ++lay) {
    EXPECT_EQ(interfaces({0.42}, lay), std::vector<real>{1.0}) << "lay " << lay;
  }
}

// The two recursive rules run from the surface up, each interface from the
// one below it.
TEST(Sigloc, RecursiveRulesBuildUpwardsFromTheSurface) {
  const std::vector<real> sh = {0.02, 0.07, 0.16, 0.29, 0.45, 0.62, 0.78, 0.9, 0.97};
  const std::size_t n = sh.size();
  std::vector<real> geometric(n), arithmetic(n);
  geometric[n - 1] = arithmetic[n - 1] = 1.0;
  // The decrement inside the test makes the first k equal n - 2 and the last 0. Level k + 1 lies
  // between interfaces k and k + 1, so each step needs the interface found just before it.
  for (std::size_t k = n - 1; k-- > 0;) {
    geometric[k] = (sh[k + 1] * sh[k + 1]) / geometric[k + 1];
    arithmetic[k] = 2.0 * sh[k + 1] - arithmetic[k + 1];
  }
  EXPECT_EQ(interfaces(sh, 0), geometric);
  EXPECT_EQ(interfaces(sh, 4), geometric);
  EXPECT_EQ(interfaces(sh, 3), arithmetic);
}

TEST(Sigloc, PrintsBothListsToTheCharacter) {
  const std::vector<real> sh = {0.012, 0.030, 0.060, 0.110, 0.170, 0.240, 0.330, 0.440, 0.560, 0.700, 0.850, 0.990};
  Coefficients c(sh.size());
  const auto lines = run_sigloc(sh, 1, " SIG", 0.0, c);
  // Twelve values show the wrap after ten. Rule 1 gives the second list, for example (0.012 +
  // 0.030) / 2 = 0.021, and the last interface is the surface.
  const std::vector<std::string> expected = {
      "    SH =",
      "             0.012     0.030     0.060     0.110     0.170     0.240     0.330     0.440     0.560     0.700",
      "             0.850     0.990",
      "    SHB=",
      "             0.021     0.045     0.085     0.140     0.205     0.285     0.385     0.500     0.630     0.775",
      "             0.920     1.000",
  };
  EXPECT_EQ(lines, expected);
}

TEST(Sigloc, ListsHoldTenValuesToALine) {
  for (std::size_t n : {1u, 9u, 10u, 11u, 20u, 21u, 100u}) {
    std::vector<real> sh(n);
    for (std::size_t i = 0; i < n; ++i) sh[i] = static_cast<real>(i + 1) / static_cast<real>(n + 1);
    Coefficients c(n);
    const auto lines = run_sigloc(sh, 1, " SIG", 0.0, c);
    const std::size_t per_list = 1 + (n + 9) / 10;  // the heading and the value lines
    ASSERT_EQ(lines.size(), 2 * per_list) << n << " levels";
    for (std::size_t list = 0; list < 2; ++list) {
      EXPECT_EQ(lines[list * per_list], list == 0 ? "    SH =" : "    SHB=");
      for (std::size_t j = 1; j < per_list; ++j) {
        const std::string& line = lines[list * per_list + j];
        // All value lines but the last are full. With n = 21, per_list is 4 and the line j = 3
        // holds 21 - 20 = 1 value; with n = 20 the last line is full too.
        const std::size_t values = j + 1 < per_list ? 10 : n - 10 * (j - 1);
        EXPECT_EQ(line.substr(0, 8), "        ");
        EXPECT_EQ(line.size(), 8 + 10 * values) << n << " levels, line " << j;
      }
    }
    EXPECT_EQ(lines.back().substr(lines.back().size() - 10), "     1.000");
  }
}

TEST(Sigloc, FillsLevelAndInterfaceCoefficients) {
  const std::vector<real> sh = {0.01, 0.05, 0.2, 0.5, 0.8, 0.95, 0.995};
  const real ptoit = 500.0;
  Coefficients c(sh.size());
  run_sigloc(sh, 2, "ET16", ptoit, c);
  // The lid as a fraction of 101320 Pa, here about 0.0049. It stays below the first level, 0.01,
  // so the bases raised to the power 1.6 are positive.
  const real etoit = ptoit / 101320.0;
  for (std::size_t k = 0; k < sh.size(); ++k) {
    const real xl = (sh[k] - etoit) / (1.0 - etoit);
    EXPECT_EQ(c.bch[k], std::pow(xl, 1.6)) << k;
    EXPECT_EQ(c.ach[k], (sh[k] - c.bch[k]) * 101320.0) << k;
    const real xi = (c.shb[k] - etoit) / (1.0 - etoit);
    EXPECT_EQ(c.bh[k], std::pow(xi, 1.6)) << k;
    EXPECT_EQ(c.ah[k], (c.shb[k] - c.bh[k]) * 101320.0) << k;
  }
  // At the surface shb is 1, so the scaled height is exactly 1 and the pressure part cancels to
  // exactly 0.
  EXPECT_EQ(c.bh.back(), 1.0);
  EXPECT_EQ(c.ah.back(), 0.0);
}

// The whole set-up path under the program's floating-point traps: decoding
// codes down to the smallest writable exponent, every rule and every
// coordinate on a plausible column. A trap ends the child with status 4.
TEST(SiglocTrapDeathTest, SetUpPathRaisesNoTrap) {
  TempDir dir;
  const std::string log = dir.file("log");
  auto body = [&] {
    std::signal(SIGFPE, [](int) { std::_Exit(4); });
    feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
    testing::bind_log(log);
    const integer codes[] = {-5, -97999, -97001, 0, 10, 30, 70, 150, 300, 500, 700, 850, 950, 995};
    real sh[14];
    lvdcode(sh, codes, 14);
    // The codes stand for thousandths, so 995 becomes 0.995. The first four entries only exercise
    // the decoder; sigloc gets the ten rising levels from sh + 4 on.
    for (real& v : sh) v *= 0.001;
    real ach[10], bch[10], ah[10], bh[10], shb[10];
    for (const char* icoord : {" SIG", "ET10", " ETA", "ET15", "ET16"}) {
      for (integer lay = 0; lay <= 4; ++lay) sigloc(ach, bch, ah, bh, sh + 4, shb, 10, lay, nc4to8(icoord), 200.0);
    }
    // _Exit skips the normal clean-up, so the log has to be flushed by hand before it. Status 5
    // tells a failed flush from a trap.
    std::_Exit(flush_all_units() ? 0 : 5);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
  // 25 calls, each a heading and a value line for both lists.
  EXPECT_EQ(testing::split_lines(testing::read_file(log)).size(), 100u);
}

// Error ends: the log file is written by the child and read here.
class SiglocDeathTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string log = dir.file("log");
  std::vector<real> sh = {0.1, 0.5, 0.9};
  Coefficients c{3};

  void call(integer lay, const char* icoord) {
    testing::bind_log(log);
    sigloc(c.ach.data(), c.bch.data(), c.ah.data(), c.bh.data(), sh.data(), c.shb.data(), 3, lay, nc4to8(icoord),
           100.0);
  }
  std::vector<std::string> lines() const { return testing::split_lines(testing::read_file(log)); }
};

TEST_F(SiglocDeathTest, LayOutsideTheRulesEndsBeforeTheLists) {
  // Both runs use the same log path, and the exact comparison needs each binding to start the file
  // afresh.
  for (integer lay : {5, -1}) {
    EXPECT_EXIT(call(lay, " ETA"), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(lines(), std::vector<std::string>{xit_banner("SIGLOC", -1)}) << "lay " << lay;
  }
}

TEST_F(SiglocDeathTest, UnknownCoordinateEndsAfterTheLists) {
  // Names without their leading blank, an unknown number and lower case all fail to match. The
  // lists come out first since the coordinate is looked up after the interfaces: 0.9 x 0.9 = 0.81,
  // then 0.5 x 0.5 / 0.81 = 0.309.
  for (const char* icoord : {"ETA", "SIG", "ET17", "et10"}) {
    EXPECT_EXIT(call(0, icoord), ::testing::KilledBySignal(SIGABRT), "");
    const std::vector<std::string> expected = {
        "    SH =",
        "             0.100     0.500     0.900",
        "    SHB=",
        "             0.309     0.810     1.000",
        xit_banner("COORDAB", -1),
    };
    EXPECT_EQ(lines(), expected) << '"' << icoord << '"';
  }
}

}  // namespace
}  // namespace nephrun
