// Helpers of the record library tests: hand-built big-endian files, labels,
// and capture of the printed log.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <bit>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "jobctl/namewords.h"
#include "recio/recio.h"
#include "support/exact.h"
#include "support/record_file.h"
#include "support/test_support.h"

namespace nephrun::testing {

using Label = std::array<integer, 8>;

inline Label make_label(const char* kind, integer nstep, const char* name, integer level, integer dim1,
                        integer dim2, integer shape, integer npack) {
  return {nc4to8(kind), nstep, nc4to8(name), level, dim1, dim2, shape, npack};
}

inline std::string hex(integer word) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(word));
  return text;
}

inline integer bits(real x) { return static_cast<integer>(bit_pattern(x)); }
inline real from_bits(integer w) { return std::bit_cast<real>(w); }

// A file built byte by byte in the big-endian layout, not through the
// library: markers, numeric words and character words (the words and markers
// as the shared record-file helpers lay them out).
class FileBytes {
 public:
  FileBytes& u32(std::uint32_t v) {
    bytes_ += be_marker(v);
    return *this;
  }
  FileBytes& number(integer v) {
    bytes_ += be_word(static_cast<std::uint64_t>(v));
    return *this;
  }
  FileBytes& chars(const std::string& eight) {
    std::string t = eight;
    t.resize(8, ' ');
    bytes_ += t;
    return *this;
  }
  FileBytes& raw(const std::string& b) {
    bytes_ += b;
    return *this;
  }
  // A label record: the names as 4 characters and 4 blanks.
  FileBytes& label(const std::string& kind, integer nstep, const std::string& name, integer level, integer dim1,
                   integer dim2, integer shape, integer npack) {
    u32(64).chars(kind).number(nstep).chars(name).number(level).number(dim1).number(dim2).number(shape);
    return number(npack).u32(64);
  }
  // A record of numeric words.
  FileBytes& numbers(const std::vector<integer>& words) {
    u32(static_cast<std::uint32_t>(8 * words.size()));
    for (integer w : words) number(w);
    return u32(static_cast<std::uint32_t>(8 * words.size()));
  }
  // A density-1 field of reals: label and data record.
  FileBytes& field(const std::string& kind, integer nstep, const std::string& name, integer level,
                   const std::vector<real>& values) {
    label(kind, nstep, name, level, static_cast<integer>(values.size()), 1, 0, 1);
    std::vector<integer> words;
    for (real v : values) words.push_back(bits(v));
    return numbers(words);
  }
  const std::string& str() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

// The placement rule of the bit fields written out value by value,
// independent of the packer.
inline std::vector<integer> reference_pack(const std::vector<integer>& j, int nbits) {
  const int npack32 = 32 / nbits, npack64 = 2 * npack32;
  const std::uint64_t mask = (std::uint64_t{1} << (nbits < 31 ? nbits : 31)) - 1;
  std::vector<integer> out((j.size() + npack64 - 1) / npack64, 0);
  for (std::size_t k = 0; k < j.size(); ++k) {
    const std::size_t w = k / npack64;
    const int p = static_cast<int>(k % npack64), h = p / npack32, s = p % npack32;
    const int shift = 32 * (1 - h) + (npack32 - 1 - s) * nbits;
    out[w] = static_cast<integer>(static_cast<std::uint64_t>(out[w]) |
                                  ((static_cast<std::uint64_t>(j[k]) & mask) << shift));
  }
  return out;
}

// Units of the tests: each test binds its files itself.
inline void bind_binary(integer unit, const std::string& path) { connect_unit(unit, path, UnitForm::Binary); }

inline void bind_file(integer unit, const std::string& path, const std::string& bytes) {
  write_file(path, bytes);
  bind_binary(unit, path);
}

// Runs `body` with unit 6 bound to a file of `dir` and returns the lines it
// printed (for bodies that return; run ends belong in death tests).
template <class Body>
std::vector<std::string> logged_lines(const TempDir& dir, Body body) {
  const std::string path = dir.file("log");
  write_file(path, "");
  connect_unit(6, path, UnitForm::Text);
  body();
  close_unit(6);
  return split_lines(read_file(path));
}

// A fixture with a temporary directory, the word-size group set, and every
// unit closed afterwards.
class RecioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nc4to8("    ");
    ipkgt4 = 0;
    ipk3wr = 0;
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
      std::error_code ec;
      std::filesystem::remove(log_path(), ec);
    }
  }
  void TearDown() override {
    close_all_units();
    std::error_code ec;
    std::filesystem::remove(log_path(), ec);
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

  // The log of a death-test child. The child of a "threadsafe" death test
  // runs the test again from the start, with a temporary directory of its
  // own, so the file is named after the test and the parent's process.
  std::string log_path() const {
    const bool in_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const long owner = in_child ? static_cast<long>(getppid()) : static_cast<long>(getpid());
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    return (std::filesystem::temp_directory_path() / ("nephrun-recio-" + std::to_string(owner) + "-" + name + ".log"))
        .string();
  }
  // In a death-test child: the log goes to the file the parent reads.
  void bind_child_log() const { connect_unit(6, log_path(), UnitForm::Text); }
  // Reads the child's log and removes it, for the next death test of the
  // same test.
  std::vector<std::string> child_log() const {
    std::vector<std::string> lines = split_lines(read_file(log_path()));
    std::error_code ec;
    std::filesystem::remove(log_path(), ec);
    return lines;
  }

  TempDir dir_;
};

}  // namespace nephrun::testing
