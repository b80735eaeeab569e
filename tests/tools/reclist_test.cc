// reclist: the listing of a known file, the CSV of one field, and damaged or
// unreadable files.
#include <gtest/gtest.h>

#include <cmath>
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
  // The plain mean is over the values as stored; the area mean over the two
  // distinct points of each row, the two Gaussian rows weighing the same
  // ("CLDS" of step 0: rows 0.25 0.5 and 1 0, means 0.375 and 0.5).
  EXPECT_EQ(r.out,
            "known.rec\n"
            " kind      step  name     level       value    dim1    dim2   shape  pack             min           max"
            "    plain mean     area mean\n"
            " GRID         0  CLDS         1      column       3       2       1     1    0.000000E+00  0.100000E+01"
            "  0.500000E+00  0.437500E+00\n"
            " LABL         0  INFO         0           0       1       1       1     0  \"SAMPLE HISTORY, STEP 18\"\n"
            " GRID        18   RHC     -1500      0.0005       3       2       1     1    0.100000E+01  0.600000E+01"
            "  0.350000E+01  0.300000E+01\n"
            " GRID        18  TEMP    -98001           ?       3       2       1     4    0.200000E+03  0.205000E+03"
            "  0.202667E+03  0.202250E+03\n"
            " GRID        36  CLDS         1      column       3       2       1     1   -0.150000E-06  0.300000E+21"
            "  0.500000E+20 -0.375000E-07\n"
            "known.rec: 4 fields, 3 steps (0 ... 36), 3 names (\"CLDS\" \" RHC\" \"TEMP\"), "
            "3 levels (1 -1500 -98001), 1 text record\n");
}

// What a level code stands for depends on all the codes of its name in the
// file: "ICLD" of codes 901 ... 905 only is a file of layer blocks, the same
// name among model levels is not; a name at code 1 alone is a surface field
// (or, for "CLDS" and "TLWC", a column total).
TEST(Reclist, ShowsBlocksSurfaceFieldsAndColumnsByTheirMeaning) {
  TempDir dir;
  auto field = [](const char* name, std::int64_t level) {
    return FieldSpec{.name = name, .level = level, .dim1 = 3, .dim2 = 2, .values = std::vector<double>(6, 0.5)};
  };
  write_records(dir.file("mixed.rec"),
                {field("ICLD", 901), field("ICLD", 905), field("ITAC", 901), field("ITAC", 500), field("LNSP", 1),
                 field("  GC", 1), field("TLWC", 1), field("TEMP", 1), field("TEMP", 995), field("PBLT", 7)});
  const RunResult r = run_tool("reclist", {"mixed.rec"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 13u) << r.out;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ICLD       901", "block 1"}, {"ICLD       905", "block 5"}, {"ITAC       901", "0.901"},
      {"ITAC       500", "0.5"},     {"LNSP         1", "surface"}, {"  GC         1", "surface"},
      {"TLWC         1", "column"},  {"TEMP         1", "0.001"},   {"TEMP       995", "0.995"},
      {"PBLT         7", "0.007"}};
  for (std::size_t k = 0; k < want.size(); ++k) {
    const std::string& line = lines[k + 2];
    EXPECT_EQ(line.substr(17, 14), want[k].first) << line;
    EXPECT_EQ(line.substr(31, 12), std::string(12 - want[k].second.size(), ' ') + want[k].second) << line;
  }
}

TEST(Reclist, PrintsOneFieldAsCsvWithItsLatitudesAndLongitudes) {
  TempDir dir;
  const auto stored = write_records(dir.file("known.rec"), known_fields());
  // Gaussian latitudes of two rows: -+ asin(1 / sqrt 3).
  const double north = std::asin(1.0 / std::sqrt(3.0)) * 180.0 / 3.14159265358979323846;
  struct Row {
    double lat, lon, value;
  };
  auto parse = [](const std::string& out, std::string& header) {
    std::vector<Row> rows;
    const std::vector<std::string> lines = split_lines(out);
    header = lines.empty() ? "" : lines[0];
    for (std::size_t k = 1; k < lines.size(); ++k) {
      Row row{};
      char* end = nullptr;
      const char* p = lines[k].c_str();
      row.lat = std::strtod(p, &end);
      EXPECT_EQ(*end, ',') << lines[k];
      row.lon = std::strtod(end + 1, &end);
      EXPECT_EQ(*end, ',') << lines[k];
      row.value = std::strtod(end + 1, &end);
      EXPECT_EQ(*end, '\0') << lines[k];
      rows.push_back(row);
    }
    return rows;
  };

  // "TEMP" is packed: the CSV holds the values as unpacked, to the last bit;
  // the repeated last longitude is left out.
  RunResult r = run_tool("reclist", {"--csv", "--name", "TEMP", "known.rec"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string header;
  std::vector<Row> rows = parse(r.out, header);
  EXPECT_EQ(header, "latitude,longitude,TEMP");
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::size_t> index = {0, 1, 3, 4};
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(rows[k].lat, k < 2 ? -north : north, 1e-12);
    EXPECT_EQ(rows[k].lon, k % 2 ? 180.0 : 0.0);
    EXPECT_EQ(rows[k].value, stored[3][index[k]]);
  }
  EXPECT_NE(stored[3][1], 201.3);  // the packing did round

  // With --repeated every point, the last of a row at 360 degrees; the choice
  // by name ("RHC" is " RHC"), step and level; equal latitudes (+-45).
  r = run_tool("reclist",
               {"--csv", "--repeated", "--lat", "equal", "--name", "RHC", "--step", "18", "--level", "-1500", "known.rec"},
               dir.path());
  EXPECT_EQ(r.out,
            "latitude,longitude,RHC\n"
            "-45,0,0.1E+01\n-45,180,0.2E+01\n-45,360,0.3E+01\n"
            "45,0,0.4E+01\n45,180,0.5E+01\n45,360,0.6E+01\n");
  r = run_tool("reclist", {"--csv", "--name", "CLDS", "--step", "36", "known.rec"}, dir.path());
  rows = parse(r.out, header);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].value, -1.5e-7);
  EXPECT_EQ(split_lines(r.out)[1].substr(split_lines(r.out)[1].rfind(',')), ",-0.14999999999999999E-06");
}

// A field that is not there: the files' names, steps and levels follow.
TEST(Reclist, ListsWhatTheFilesHoldWhenTheFieldIsNotThere) {
  TempDir dir;
  write_records(dir.file("known.rec"), known_fields());
  write_records(dir.file("lnsp.rec"),
                {{.step = 0, .name = "LNSP", .dim1 = 3, .dim2 = 2, .values = std::vector<double>(6, 6.9)},
                 {.step = 18, .name = "LNSP", .dim1 = 3, .dim2 = 2, .values = std::vector<double>(6, 6.9)}});
  const RunResult r = run_tool("reclist", {"--csv", "--name", "CLDS", "--step", "5", "known.rec", "lnsp.rec"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "reclist: no field with name \"CLDS\" step 5 in the files given\n"
            "reclist: known.rec holds \"CLDS\": steps 0 36; level 1\n"
            "reclist: known.rec holds \" RHC\": step 18; level -1500\n"
            "reclist: known.rec holds \"TEMP\": step 18; level -98001\n"
            "reclist: lnsp.rec holds \"LNSP\": steps 0 18; level 1\n");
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

// Files that are no record files are named for what they are, before any
// line of a listing; a record file cut inside its first marker is damaged.
TEST(Reclist, SaysWhenAFileIsNoRecordFile) {
  TempDir dir;
  const std::string nc4 = std::string("\x89HDF\r\n\x1a\n", 8) + std::string(100, '\0');
  const std::string little = std::string("\x40\0\0\0", 4) + std::string(64, '\0') + std::string("\x40\0\0\0", 4);
  struct Case {
    std::string file, bytes, reason;
  };
  const std::vector<Case> cases = {
      {"classic.nc", std::string("CDF\x01\0\0\0\x02", 8), "it is a NetCDF file"},
      {"export.nc", nc4, "it is a NetCDF-4 (HDF5) file"},
      {"notes.txt", "TEMP 500 hPa\nmean 251.3\n", "it holds text"},
      {"swapped.rec", little,
       "its first length is the label's 64 bytes in the wrong byte order (least significant byte first)"},
      {"noise.bin", std::string("\x01\x02\x00\x07\xff", 5),
       "it does not begin with the length of a record label (64 bytes, most significant byte first)"},
  };
  for (const Case& c : cases) {
    write_file(dir.file(c.file), c.bytes);
    const RunResult r = run_tool("reclist", {c.file}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "reclist: " + c.file + ": not a packed record file: " + c.reason + "\n");
    const RunResult csv = run_tool("reclist", {"--csv", "--name", "TEMP", c.file}, dir.path());
    EXPECT_EQ(csv.err, "reclist: " + c.file + ": not a packed record file: " + c.reason + "\n");
  }
  // The start of a label's marker, cut short.
  write_file(dir.file("cut.rec"), std::string("\0\0", 2));
  const RunResult r = run_tool("reclist", {"cut.rec"}, dir.path());
  EXPECT_EQ(r.err, "reclist: cut.rec: damaged record at byte offset 0\n");
}

}  // namespace
}  // namespace nephrun::testing
