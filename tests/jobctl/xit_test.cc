// The end banner and the end of the process, run through the test driver
// (jclpnt with no arguments, then xit with the case's name and number).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "jobctl/driver_run.h"
#include "jobctl/xit.h"

namespace nephrun::testing {
namespace {

// Checks the end banner and the way the process ends for each kind of end number. Every case runs
// the driver as a child process, since xit does not return, and compares its complete output and
// its exit with what the case expects. The expected banner comes from a test helper, so the last
// test compares both that helper and xit_banner with text written out in full.
struct XitCase {
  std::string label;
  std::string name;
  long long n;
  bool aborts;
};

// GoogleTest finds this by argument-dependent lookup and shows the label in its messages; without
// it the parameter would be printed as raw bytes.
void PrintTo(const XitCase& c, std::ostream* os) { *os << c.label; }

class XitRun : public ::testing::TestWithParam<XitCase> {};

TEST_P(XitRun, BannerAndExitStatus) {
  const XitCase& c = GetParam();
  TempDir dir;
  // The driver splits steps at semicolons and their parts at colons, so a case name may contain
  // neither.
  RunResult r = run_driver(dir.path(), {}, "", "xit:" + c.name + ":" + std::to_string(c.n));
  const std::string expected = banner(c.name, c.n);
  EXPECT_EQ(expected.size(), 105u);  // 104 columns and the newline
  EXPECT_EQ(r.out, "0** ./nephrun\n" + expected);
  if (c.aborts) {
    EXPECT_TRUE(r.aborted()) << "exit " << r.exit_code << " signal " << r.signal;
  } else {
    EXPECT_TRUE(r.exited_normally()) << "exit " << r.exit_code << " signal " << r.signal;
  }
}

// Numbers from -1 to -100 abort; zero, positive numbers and those below -100 end normally, so -100
// and -101 test the border. The number has eight columns: -9999999 and 99999999 just fit, while
// one step further gives asterisks. The labels become test names and must therefore be unique and
// free of blanks.
INSTANTIATE_TEST_SUITE_P(Cases, XitRun,
                         ::testing::Values(XitCase{"NormalEnd", "NEPHRUN", 0, false},
                                           XitCase{"PositiveIsNormal", "NEPHRUN", 5, false},
                                           XitCase{"MinusOneAborts", "JCLPNT", -1, true},
                                           XitCase{"MinusHundredAborts", "RECGET", -100, true},
                                           XitCase{"BelowMinusHundredStopsNormally", "RECGET", -101, false},
                                           XitCase{"LongNameIsCut", "ABCDEFGHIJ", -3, true},
                                           XitCase{"WidestNegative", "X", -9999999, false},
                                           XitCase{"NegativeTooWide", "X", -10000000, false},
                                           XitCase{"WidestPositive", "X", 99999999, false},
                                           XitCase{"PositiveTooWide", "X", 100000000, false}),
                         [](const auto& info) { return info.param.label; });

// The two banners written out in full, so the helper above is checked too.
TEST(XitBanner, ExactText) {
  EXPECT_EQ(xit_banner("NEPHRUN", 0),
            "0--------  END  NEPHRUN ------------------------------------------------------------------------"
            "       0");
  EXPECT_EQ(xit_banner("JCLPNT", -2),
            "0********  END  JCLPNT  ************************************************************************"
            "      -2");
  // The name is cut to its eight columns, ABCDEFGH, so the filler follows without a gap, and the
  // nine-digit number turns into asterisks.
  EXPECT_EQ(xit_banner("ABCDEFGHIJ", 100000000),
            "0--------  END  ABCDEFGH------------------------------------------------------------------------"
            "********");
  EXPECT_EQ(xit_banner("NEPHRUN", 0) + "\n", banner("NEPHRUN", 0));
  EXPECT_EQ(xit_banner("ABCDEFGHIJ", -10000000) + "\n", banner("ABCDEFGHIJ", -10000000));
}

}  // namespace
}  // namespace nephrun::testing
