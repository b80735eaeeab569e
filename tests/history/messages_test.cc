// The step loop's own log lines, which the join of a chunked run also builds
// and recognises: the texts exactly, and the counts read back.
#include "history/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace nephrun {
namespace {

// Checks the printed form of two log lines and the functions that recognise them. The count
// occupies three columns, so 1000 prints as asterisks, and the reader must still tell such a line
// from a foreign one, for which it returns -1.
TEST(Messages, LinesAsPrinted) {
  EXPECT_EQ(records_transferred_line(7), "0   7 RECORDS TRANSFERRED THROUGH NEPHRUN");
  EXPECT_EQ(records_transferred_line(1000), "0 *** RECORDS TRANSFERRED THROUGH NEPHRUN");
  EXPECT_EQ(missing_levels_line(2), "0 NUMBER OF MISSING MOISTURE LEVELS IS:   2");
}

TEST(Messages, TransferredCountsReadBack) {
  for (integer n : {0, 7, 42, 999}) EXPECT_EQ(records_transferred_count(records_transferred_line(n)), n) << n;
  // The asterisks no longer hold the number, so the reader only has to report something above 999.
  EXPECT_GT(records_transferred_count(records_transferred_line(1000)), 999);
  // Near misses: the whole line must match, and a four-digit count is refused because the writer
  // would have printed asterisks.
  const struct {
    const char* what;
    std::string line;
  } others[] = {
      {"empty", ""},
      {"trailing blank", records_transferred_line(7) + " "},
      {"another head", "1   7 RECORDS TRANSFERRED THROUGH NEPHRUN"},
      {"a count of four columns", "0 1000 RECORDS TRANSFERRED THROUGH NEPHRUN"},
      {"the missing-levels line", missing_levels_line(7)},
  };
  for (const auto& o : others) EXPECT_EQ(records_transferred_count(o.line), -1) << o.what;
}

TEST(Messages, MissingLevelsLinesAreKnownWhateverTheirCount) {
  EXPECT_TRUE(is_missing_levels_line(missing_levels_line(0)));
  EXPECT_TRUE(is_missing_levels_line(missing_levels_line(1000)));
  EXPECT_FALSE(is_missing_levels_line(records_transferred_line(0)));
  EXPECT_FALSE(is_missing_levels_line(" " + missing_levels_line(0)));
}

}  // namespace
}  // namespace nephrun
