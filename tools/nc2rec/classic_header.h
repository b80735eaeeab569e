// The length a NetCDF classic file (CDF-1, CDF-2 or CDF-5) must have, read
// from its header, so that a file cut short is refused before the library
// reads what is not there as fill values (it does not report it).
//
// The header is the documented big-endian layout: "CDF" and the version
// byte, the number of records, the dimensions, the global attributes and the
// variables, each variable with its dimensions, attributes, type, size and
// the offset of its data. Every count and length is checked against the
// file's size as it is read, and every product against overflow. The file
// must reach the end of the last value of every variable: a variable of
// fixed size ends at its offset plus its values' bytes, a record variable's
// last record at its offset plus (records - 1) x the record's size plus its
// values' bytes in one record (a file of "streaming" records, whose count is
// not written, is taken to hold none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nephrun::nc2rec {

struct ClassicLength {
  int version = 0;            // 1, 2 or 5
  std::uint64_t header = 0;   // the header's bytes
  std::uint64_t implied = 0;  // the file's least length
  bool overflow = false;      // a variable's end lies beyond 2^64 bytes
};

// The header of the open file fd of `size` bytes; empty when it does not
// begin with a classic file's "CDF" and version byte. A header that is cut
// or damaged is a ToolError naming `path`.
std::optional<ClassicLength> classic_length(int fd, std::uint64_t size, const std::string& path);

// Refuses (ToolError naming `path` and both sizes) a classic file shorter
// than its header implies; nothing for other files.
void check_classic_length(int fd, std::uint64_t size, const std::string& path);

}  // namespace nephrun::nc2rec
