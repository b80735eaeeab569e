#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "jobctl/xit.h"
#include "log_capture.h"
#include "jobctl/namewords.h"
#include "vcoord/vcoord.h"

namespace nephrun {
namespace {

using testing::TempDir;

struct Result {
  std::vector<real> a, b;
};

Result run_coordab(const std::vector<real>& eta, const char* icoord, real ptoit) {
  Result r{std::vector<real>(eta.size(), -9.0), std::vector<real>(eta.size(), -9.0)};
  coordab(r.a.data(), r.b.data(), static_cast<integer>(eta.size()), eta.data(), nc4to8(icoord), ptoit);
  return r;
}

TEST(Coordab, SigmaIgnoresTheLid) {
  const std::vector<real> eta = {0.0, 0.003, 0.25, 0.7, 1.0};
  for (real ptoit : {0.0, 1.0e-10, 1000.0, 101320.0, 250000.0}) {
    const Result r = run_coordab(eta, " SIG", ptoit);
    EXPECT_EQ(r.b, eta) << ptoit;
    for (real a : r.a) EXPECT_EQ(a, 0.0) << ptoit;
  }
}

// B runs from 1 at the surface to 0 at the lid, where A carries the lid
// pressure (through one division and one multiplication by 101320).
TEST(Coordab, EtaFormsSpanSurfaceToLid) {
  for (const char* icoord : {"ET10", " ETA", "ET15", "ET16"}) {
    for (real ptoit : {1.0e-10, 50.0, 1000.0, 5000.0}) {
      const real etoit = ptoit / 101320.0;
      const Result r = run_coordab({1.0, etoit}, icoord, ptoit);
      EXPECT_EQ(r.b[0], 1.0) << icoord << " " << ptoit;
      EXPECT_EQ(r.a[0], 0.0) << icoord << " " << ptoit;
      EXPECT_EQ(r.b[1], 0.0) << icoord << " " << ptoit;
      EXPECT_EQ(r.a[1], etoit * 101320.0) << icoord << " " << ptoit;
      EXPECT_DOUBLE_EQ(r.a[1], ptoit) << icoord;
    }
  }
}

TEST(Coordab, EtaFormsFollowTheirExponent) {
  const std::vector<real> eta = {0.0123, 0.1, 0.333, 0.5, 0.77, 0.9, 0.999};
  const real ptoit = 720.0;
  const real etoit = ptoit / 101320.0;
  const Result linear = run_coordab(eta, "ET10", ptoit);
  const Result square = run_coordab(eta, " ETA", ptoit);
  const Result p15 = run_coordab(eta, "ET15", ptoit);
  const Result p16 = run_coordab(eta, "ET16", ptoit);
  for (std::size_t k = 0; k < eta.size(); ++k) {
    const real x = (eta[k] - etoit) / (1.0 - etoit);
    EXPECT_EQ(linear.b[k], x) << k;
    EXPECT_EQ(square.b[k], x * x) << k;
    EXPECT_EQ(p15.b[k], std::pow(x, 1.5)) << k;
    EXPECT_EQ(p16.b[k], std::pow(x, 1.6)) << k;
    for (const Result* r : {&linear, &square, &p15, &p16}) {
      EXPECT_EQ(r->a[k], (eta[k] - r->b[k]) * 101320.0) << k;
    }
  }
  // The exponent orders the forms: a higher power gives a smaller B inside.
  EXPECT_GT(linear.b[3], p15.b[3]);
  EXPECT_GT(p15.b[3], p16.b[3]);
  EXPECT_GT(p16.b[3], square.b[3]);
}

TEST(CoordabDeathTest, UnknownCoordinateEndsTheRun) {
  for (const char* icoord : {"ETA", "SIG ", "ET1", "    "}) {
    TempDir dir;
    const std::string log = dir.file("log");
    EXPECT_EXIT(
        {
          testing::bind_log(log);
          run_coordab({0.5, 1.0}, icoord, 100.0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(testing::split_lines(testing::read_file(log)), std::vector<std::string>{xit_banner("COORDAB", -1)})
        << '"' << icoord << '"';
  }
}

// The program runs with traps on overflow, division by zero and invalid
// operations. A lid at the reference pressure makes 1 - etoit zero: harmless
// for sigma, which never forms x, fatal for an eta form (the control case
// that shows the traps are armed in the child). A trap ends the child with
// status 4 (its own handler, so that a sanitizer's does not take over).
constexpr int kTrapped = 4;
void with_traps(const char* icoord) {
  std::signal(SIGFPE, [](int) { std::_Exit(kTrapped); });
  feenableexcept(FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW);
  const Result r = run_coordab({0.2, 0.6, 1.0}, icoord, 101320.0);
  std::_Exit(r.b[2] == 1.0 ? 0 : 3);
}

TEST(CoordabDeathTest, SigmaWithTheLidAtTheReferencePressureRaisesNoTrap) {
  EXPECT_EXIT(with_traps(" SIG"), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(with_traps("ET10"), ::testing::ExitedWithCode(kTrapped), "");
}

}  // namespace
}  // namespace nephrun
