#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "log_capture.h"
#include "vcoord/vcoord.h"

namespace nephrun {
namespace {

using testing::TempDir;

TEST(Lvdcode, DecodesTheDocumentedCodes) {
  struct Case {
    integer code;
    real value;
  };
  const Case cases[] = {
      {995, 995.0}, {0, 0.0},      {-1500, 0.5},        {-5, 0.05},          {-2010, 0.001},
      {-1000, 0.0}, {-999, 9.99},  {-97999, 999e-99},   {-97001, 1e-99},     {1, 1.0},
      {std::numeric_limits<integer>::max(), static_cast<real>(std::numeric_limits<integer>::max())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lvdcode_value(c.code), c.value) << "code " << c.code;
  }
}

// Down to e = -22 the powers of ten are exact doubles, so the read-back value
// is the correctly rounded quotient m / 10^(k+2).
TEST(Lvdcode, SmallCodesEqualTheQuotientByAnExactPowerOfTen) {
  real power = 100.0;
  for (integer k = 0; k + 2 <= 22; ++k, power *= 10.0) {
    for (integer m = 0; m <= 999; ++m) {
      const integer code = -(1000 * k + m);
      ASSERT_EQ(lvdcode_value(code), static_cast<real>(m) / power) << "code " << code;
    }
  }
}

// Every exponent the text form can hold, against a correctly rounded reading
// of the same number written another way ("m" "e-" "k+2").
TEST(Lvdcode, EveryWritableExponentReadsAsTheNearestDouble) {
  const integer ms[] = {0, 1, 7, 10, 99, 123, 500, 999};
  for (integer k = 0; k <= 97; ++k) {
    for (integer m : ms) {
      char text[32];
      std::snprintf(text, sizeof text, "%lde-%ld", static_cast<long>(m), static_cast<long>(k + 2));
      const integer code = -(1000 * k + m);
      ASSERT_EQ(lvdcode_value(code), std::strtod(text, nullptr)) << "code " << code;
    }
  }
}

TEST(Lvdcode, DecodesEachEntryAndNothingBeyond) {
  const integer codes[] = {10, 500, 995, -1500, -5};
  real vc[6] = {-7.0, -7.0, -7.0, -7.0, -7.0, -7.0};
  lvdcode(vc, codes, 5);
  EXPECT_EQ(vc[0], 10.0);
  EXPECT_EQ(vc[1], 500.0);
  EXPECT_EQ(vc[2], 995.0);
  EXPECT_EQ(vc[3], 0.5);
  EXPECT_EQ(vc[4], 0.05);
  EXPECT_EQ(vc[5], -7.0);

  real untouched = -7.0;
  lvdcode(&untouched, codes, 0);
  EXPECT_EQ(untouched, -7.0);
}

// k >= 98: the exponent needs three digits. The run stops at once with one
// error line naming the code, and no end banner.
TEST(LvdcodeDeathTest, ExponentTooWideForItsColumnsIsAFatalConversionError) {
  const integer codes[] = {-98000, -98999, -123456789, std::numeric_limits<integer>::min()};
  for (integer code : codes) {
    TempDir dir;
    const std::string log = dir.file("log");
    const integer list[] = {995, code, 10};
    real vc[3];
    EXPECT_EXIT(
        {
          testing::bind_log(log);
          lvdcode(vc, list, 3);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const auto lines = testing::split_lines(testing::read_file(log));
    ASSERT_EQ(lines.size(), 1u) << "code " << code;
    EXPECT_EQ(lines[0].rfind("0*** ERROR *** ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" " + std::to_string(code) + " "), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace nephrun
