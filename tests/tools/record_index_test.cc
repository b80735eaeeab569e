// The label index of a record file: the fields and values it finds are those
// RecordFile reads, its damage is where RecordFile stops and says the same,
// and it reads the labels only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "common/recfile.h"
#include "common/record_index.h"
#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

using tools::IndexedFile;
using tools::RecordIndex;

// Three grid fields of 6 x 4 points around a "LABL" record, densities 1 and 4.
struct History {
  TempDir dir;
  std::string path = dir.file("h.rec");
  std::string bytes;
  History() {
    std::vector<FieldSpec> f;
    for (std::int64_t step : {0, 6}) {
      f.push_back({.step = step, .name = "TEMP", .dim1 = 6, .dim2 = 4, .npack = step == 0 ? 1 : 4,
                   .values = grid_values(6, 4, [&](std::int64_t r, std::int64_t i) { return 250.0 + r + 0.5 * i + step; })});
      if (step == 0) f.push_back({.kind = "LABL", .name = "INFO", .dim1 = 1, .dim2 = 1, .text = "a label"});
    }
    f.push_back({.step = 6, .name = "LNSP", .dim1 = 6, .dim2 = 4, .values = std::vector<double>(24, 6.9)});
    write_records(path, f);
    bytes = read_file(path);
  }
};

// What RecordFile reads of a file: the offsets of its whole fields, and the
// message of the damage it stops at ("" at a true end).
struct Reading {
  std::vector<std::uint64_t> offsets;
  std::string damage;
};

Reading read_by_unit(const std::string& path) {
  Reading r;
  try {
    tools::RecordFile file(path);
    tools::Field f;
    while (file.next(f)) r.offsets.push_back(f.offset);
  } catch (const tools::ToolError& e) {
    r.damage = e.what();
  }
  return r;
}

TEST(RecordIndex, FindsTheFieldsAndValuesRecordFileReads) {
  tools::start_tool();
  History h;
  const RecordIndex index = tools::index_record_file(h.path);
  EXPECT_FALSE(index.damage);
  EXPECT_EQ(index.whole_bytes(), h.bytes.size());
  ASSERT_EQ(index.fields.size(), 4u);
  EXPECT_TRUE(index.fields[1].is_text);
  tools::RecordFile file(h.path);
  const IndexedFile reader(h.path);
  tools::Field f;
  for (const tools::IndexedField& at : index.fields) {
    ASSERT_TRUE(file.next(f));
    EXPECT_EQ(at.offset, f.offset);
    EXPECT_EQ(at.label, f.label);
    EXPECT_EQ(index.at(at.offset), &at);
    if (at.is_text) {
      std::vector<integer> record;
      EXPECT_THROW(reader.read_record(at, record), tools::RecordError);
      continue;
    }
    std::vector<real> values;
    reader.read_values(at, values);
    EXPECT_EQ(values, f.values);
  }
  EXPECT_EQ(index.at(1), nullptr);
}

TEST(RecordIndex, DamageIsWhereRecordFileStopsWithItsMessage) {
  tools::start_tool();
  History h;
  const RecordIndex whole = tools::index_record_file(h.path);
  const std::uint64_t second = whole.fields[1].offset, third = whole.fields[2].offset;
  const std::uint64_t data3 = third + 8 + 64;  // the third field's data record
  auto put_word = [](std::string& b, std::uint64_t at, std::int64_t v) {
    for (int k = 0; k < 8; ++k) b[at + k] = static_cast<char>(static_cast<std::uint64_t>(v) >> (56 - 8 * k));
  };
  auto put_marker = [](std::string& b, std::uint64_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(v >> (24 - 8 * k));
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> spoil;
    std::uint64_t offset;  // where the index says the damage lies
    const char* reason;    // a word of the index's reason
  };
  const std::vector<Case> cases = {
      {"cut in a length marker", [&](std::string& b) { b.resize(third + 2); }, third, "length marker"},
      {"cut in a label", [&](std::string& b) { b.resize(third + 30); }, third, "ends"},
      {"cut after a label", [&](std::string& b) { b.resize(data3); }, data3, "no data record"},
      {"cut in a data record", [&](std::string& b) { b.resize(data3 + 20); }, data3, "ends"},
      {"markers that differ", [&](std::string& b) { put_marker(b, data3, 16); }, data3, "differ"},
      {"a marker of no whole words", [&](std::string& b) { put_marker(b, third, 63); }, third, "whole number"},
      {"a bad density", [&](std::string& b) { put_word(b, third + 4 + 56, 40); }, third, "density"},
      {"bad dimensions", [&](std::string& b) { put_word(b, third + 4 + 32, -6); }, third, "dimensions"},
      {"a short data record", [&](std::string& b) {
         // The data record framed whole but one word short of what the
         // label needs: its markers say 8 bytes less.
         const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(b[data3 + 2])) << 8 |
                                  static_cast<unsigned char>(b[data3 + 3])) - 8;
         b.erase(data3 + 4 + n, 8);
         put_marker(b, data3, n);
         put_marker(b, data3 + 4 + n, n);
       }, data3, "words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = h.bytes;
    c.spoil(bytes);
    const std::string path = h.dir.file("damaged.rec");
    write_file(path, bytes);
    const RecordIndex index = tools::index_record_file(path);
    const Reading unit = read_by_unit(path);
    ASSERT_TRUE(index.damage);
    EXPECT_EQ(index.damage->offset, c.offset);
    EXPECT_NE(index.damage->reason.find(c.reason), std::string::npos) << index.damage->reason;
    EXPECT_EQ(index.damage->message, unit.damage);
    ASSERT_EQ(index.fields.size(), unit.offsets.size());
    EXPECT_EQ(index.fields.back().offset, second);
  }
}

TEST(RecordIndex, RefusesWhatIsNoRecordFileAsRecordFileDoes) {
  tools::start_tool();
  History h;
  const std::vector<std::pair<const char*, std::string>> files = {
      {"text.rec", "a text, not a history\n"},
      {"netcdf.rec", std::string("CDF\x01\0\0\0\0", 8)},
      {"swapped.rec", std::string("\x40\0\0\0", 4) + h.bytes.substr(4)},
      {"cut.rec", h.bytes.substr(0, 50)},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = h.dir.file(name);
    write_file(path, bytes);
    const Reading unit = read_by_unit(path);
    ASSERT_FALSE(unit.damage.empty());
    try {
      tools::index_record_file(path);
      ADD_FAILURE() << "indexed";
    } catch (const tools::NotRecordFile& e) {
      EXPECT_EQ(std::string(e.what()), unit.damage);
    }
  }
  write_file(h.dir.file("empty.rec"), "");
  EXPECT_TRUE(tools::index_record_file(h.dir.file("empty.rec")).fields.empty());
  EXPECT_THROW(tools::index_record_file(h.dir.path()), tools::RecordError);
  EXPECT_THROW(tools::index_record_file(h.dir.file("missing.rec")), tools::RecordError);
  // A named pipe is refused at once, not waited on.
  ASSERT_EQ(::mkfifo(h.dir.file("pipe.rec").c_str(), 0600), 0);
  EXPECT_THROW(tools::index_record_file(h.dir.file("pipe.rec")), tools::RecordError);
}

TEST(RecordIndex, ReadsTheLabelsOnlyAndRefusesAFieldThatChanged) {
  tools::start_tool();
  History h;
  const std::uint64_t before = tools::record_bytes_read();
  const RecordIndex index = tools::index_record_file(h.path);
  // A label record and the data record's two markers a field, and the last
  // marker of the file.
  EXPECT_EQ(tools::record_bytes_read() - before, 80 * index.fields.size() + 4);

  const tools::IndexedField& last = index.fields.back();
  std::string bytes = h.bytes;
  bytes[last.offset + 4 + 15] = 7;  // its step
  write_file(h.path, bytes);
  const IndexedFile reader(h.path);
  std::vector<real> values;
  try {
    reader.read_values(last, values);
    ADD_FAILURE() << "read";
  } catch (const tools::RecordError& e) {
    EXPECT_NE(std::string(e.what()).find("the file changed"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace nephrun::testing
