// Packed record files in tests: raw access for building fixtures (a file as a
// list of fields, label words and data record bytes, edited and written back
// byte by byte in the big-endian framing), and the fields of a file as the
// record library itself reads and unpacks them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nephrun::testing {

struct RawField {
  std::int64_t label[8];     // host values; words 1 and 3 as name words
  std::string data;          // the data record's content bytes
  std::string name() const;  // 4 characters of word 3
  // Data word k (0-based) as a host integer / as an IEEE double (density 1).
  std::int64_t data_word(std::size_t k) const;
  double data_real(std::size_t k) const;
  void set_data_real(std::size_t k, double v);
  std::size_t data_words() const { return data.size() / 8; }
};

// Reads a whole file of complete fields (throws on a damaged file).
std::vector<RawField> read_fields(const std::string& path);
// Writes the fields with correct framing.
void write_fields(const std::string& path, const std::vector<RawField>& fields);
// One record's bytes: marker, content, marker.
std::string frame_record(const std::string& content);
// A 64-bit word and a 4-byte length marker as they lie in a file, most
// significant byte first.
std::string be_word(std::uint64_t word);
std::string be_marker(std::uint32_t length);
// Byte offsets at which each record of a file starts (and the file's size last).
std::vector<std::size_t> record_offsets(const std::string& path);

// Reads the fields of `path` one after the other through the record library
// (getfld2 on a unit of this process), unpacked, and hands each to `each`
// with its label (8 words) and its values. Returns the number of fields when
// the file ends right after a whole field; otherwise -1, with the reason in
// `why` (a damaged record, or the reader ending the run).
long read_fields_through_library(const std::string& path,
                                 const std::function<void(const std::int64_t* label, const double* values,
                                                          long count)>& each,
                                 std::string* why = nullptr);

}  // namespace nephrun::testing
