// reclist: the listing of a known file, the CSV of one field, and damaged or
// unreadable files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

// Four fields and a text record: exact values at density 1, a negative
// (small-value) level code, a code too small to decode, and a packed field.
std::vector<FieldSpec> known_fields() {
  return {
      {.step = 0, .name = "CLDS", .level = 1, .dim1 = 3, .dim2 = 2, .values = {0.25, 0.5, 0.25, 1.0, 0.0, 1.0}},
      {.kind = "LABL", .name = "INFO", .level = 0, .dim1 = 1, .dim2 = 1, .npack = 0,
       .text = "SAMPLE HISTORY, STEP 18"},
      {.step = 18, .name = " RHC", .level = -1500, .dim1 = 3, .dim2 = 2, .values = {1, 2, 3, 4, 5, 6}},
      {.step = 18, .name = "TEMP", .level = -98001, .dim1 = 3, .dim2 = 2, .npack = 4,
       .values = {200, 201.3, 202, 203.7, 204, 205}},
      {.step = 36, .name = "CLDS", .level = 1, .dim1 = 3, .dim2 = 2, .values = {-1.5e-7, 0, 0, 0, 0, 3e20}},
  };
}

TEST(Reclist, ListsAKnownFileExactly) {
  TempDir dir;
  write_records(dir.file("known.rec"), known_fields());
  RunResult r = run_tool("reclist", {"known.rec"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "known.rec\n"
            " kind      step  name     level       value    dim1    dim2   shape  pack             min           max"
            "          mean\n"
            " GRID         0  CLDS         1       0.001       3       2       1     1    0.000000E+00  0.100000E+01"
            "  0.500000E+00\n"
            " LABL         0  INFO         0           0       1       1       1     0  \"SAMPLE HISTORY, STEP 18\"\n"
            " GRID        18   RHC     -1500      0.0005       3       2       1     1    0.100000E+01  0.600000E+01"
            "  0.350000E+01\n"
            " GRID        18  TEMP    -98001           ?       3       2       1     4    0.200000E+03  0.205000E+03"
            "  0.202667E+03\n"
            " GRID        36  CLDS         1       0.001       3       2       1     1   -0.150000E-06  0.300000E+21"
            "  0.500000E+20\n"
            "known.rec: 4 fields, 3 steps (0 ... 36), 3 names (\"CLDS\" \" RHC\" \"TEMP\"), "
            "3 levels (1 -1500 -98001), 1 text record\n");
}

TEST(Reclist, PrintsOneFieldAsCsvThatReadsBackExactly) {
  TempDir dir;
  const auto stored = write_records(dir.file("known.rec"), known_fields());
  // "TEMP" is packed: the CSV holds the values as unpacked, to the last bit.
  RunResult r = run_tool("reclist", {"--csv", "--name", "TEMP", "known.rec"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 2u);  // one line per row
  std::vector<double> got;
  for (const std::string& line : lines) {
    const char* p = line.c_str();
    for (;;) {
      char* end = nullptr;
      got.push_back(std::strtod(p, &end));
      ASSERT_NE(end, p) << line;
      if (*end == '\0') break;
      ASSERT_EQ(*end, ',') << line;
      p = end + 1;
    }
  }
  EXPECT_EQ(got, stored[3]);
  EXPECT_NE(got[1], 201.3);  // the packing did round

  // The choice by name ("RHC" is " RHC"), step and level.
  r = run_tool("reclist", {"--csv", "--name", "RHC", "--step", "18", "--level", "-1500", "known.rec"}, dir.path());
  EXPECT_EQ(r.out, "0.1E+01,0.2E+01,0.3E+01\n0.4E+01,0.5E+01,0.6E+01\n");
  r = run_tool("reclist", {"--csv", "--name", "CLDS", "--step", "36", "known.rec"}, dir.path());
  EXPECT_EQ(r.out, "-0.14999999999999999E-06,0E+00,0E+00\n0E+00,0E+00,0.3E+21\n");

  r = run_tool("reclist", {"--csv", "--name", "CLDS", "--step", "5", "known.rec"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "reclist: no field with name \"CLDS\" step 5 in the files given\n");
}

// Cut at every length, the file lists the fields before the cut and then
// names the damaged record and its offset (or lists in full when the cut
// falls between two fields).
TEST(Reclist, ReportsADamagedRecordAfterTheFieldsBeforeIt) {
  TempDir dir;
  write_records(dir.file("known.rec"), known_fields());
  const std::string whole = read_file(dir.file("known.rec"));
  const RunResult full = run_tool("reclist", {"known.rec"}, dir.path());
  const std::vector<std::string> full_lines = split_lines(full.out);

  // Each field: label record of 72 bytes, then its data record.
  struct Extent {
    std::size_t label, data, end;
    std::string what;
  };
  const std::vector<std::size_t> data_bytes = {56, 88, 56, 40, 56};
  const std::vector<std::string> what = {"(GRID step 0 \"CLDS\" level 1)", "(LABL step 0 \"INFO\" level 0)",
                                         "(GRID step 18 \" RHC\" level -1500)",
                                         "(GRID step 18 \"TEMP\" level -98001)", "(GRID step 36 \"CLDS\" level 1)"};
  std::vector<Extent> fields;
  std::size_t at = 0;
  for (std::size_t k = 0; k < data_bytes.size(); ++k) {
    fields.push_back({at, at + 72, at + 72 + data_bytes[k], what[k]});
    at += 72 + data_bytes[k];
  }
  ASSERT_EQ(at, whole.size());

  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    write_file(dir.file("cut.rec"), whole.substr(0, n));
    const RunResult r = run_tool("reclist", {"cut.rec"}, dir.path());
    std::size_t complete = 0;
    while (complete < fields.size() && fields[complete].end <= n) ++complete;
    std::string expected_err;
    if (complete < fields.size() && n > fields[complete].label) {
      const Extent& e = fields[complete];
      const std::string where = "reclist: cut.rec: ";
      if (n < e.data) {
        expected_err = where + "damaged record at byte offset " + std::to_string(e.label) + "\n";
      } else if (n == e.data) {
        expected_err = where + "the file ends after the record label at byte offset " + std::to_string(e.label) +
                       " " + e.what + ": no data record\n";
      } else {
        expected_err = where + "damaged data record at byte offset " + std::to_string(e.data) + " " + e.what + "\n";
      }
    }
    EXPECT_EQ(r.err, expected_err);
    EXPECT_EQ(r.exit_code, expected_err.empty() ? 0 : 1);
    const std::vector<std::string> lines = split_lines(r.out);
    // The file name, the header, and the lines of the complete fields.
    ASSERT_GE(lines.size(), 2 + complete);
    EXPECT_EQ(lines[0], "cut.rec");
    for (std::size_t k = 1; k < 2 + complete; ++k) EXPECT_EQ(lines[k], full_lines[k]);
    EXPECT_EQ(lines.size(), expected_err.empty() ? 3 + complete : 2 + complete);
  }
}

TEST(Reclist, NamesTheFaultOfABadLabelOrAnUnreadableFile) {
  TempDir dir;
  std::vector<FieldSpec> fields = known_fields();
  write_records(dir.file("known.rec"), fields);
  // Packing density 40 in the second label (byte 4 + 56 of the record at
  // offset 128 is word 8, big-endian).
  std::string bytes = read_file(dir.file("known.rec"));
  bytes[128 + 4 + 63] = 40;
  write_file(dir.file("dense.rec"), bytes);
  write_file(dir.file("empty.rec"), "");

  RunResult r = run_tool("reclist", {"dense.rec", "missing.rec", ".", "empty.rec"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "reclist: dense.rec: record label at byte offset 128 (LABL step 0 \"INFO\" level 0): packing density 40 "
            "is outside 0 ... 32\n"
            "reclist: missing.rec: cannot open: No such file or directory\n"
            "reclist: .: cannot open: it is a directory\n");
  EXPECT_FALSE(file_exists(dir.file("missing.rec")));  // not created
  // The good empty file still gets its summary.
  EXPECT_NE(r.out.find("empty.rec: 0 fields\n"), std::string::npos) << r.out;

  r = run_tool("reclist", {}, dir.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("reclist: no file named\nusage: reclist ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace nephrun::testing
