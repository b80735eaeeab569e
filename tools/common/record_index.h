// The fields of a packed record file found by their labels alone, and one
// field read by its place in the index, from any thread.
//
// Why positioned reads. The numbered units of the record library read in
// blocks of 1 MiB, so passing over a data record of 16 KiB still moves it
// into memory: a survey through a unit reads the whole file. An index of a
// large history must cost its labels only, so index_record_file reads the
// fields with the record library's positioned reader (RecordReader,
// recio/recio.h), which reads the framing and the label of every field at
// the offsets the length markers give, and nothing of the data records but
// their two markers. Its rules of a good record are the library's ("Short
// reads and damage"), and a field's values are unpacked by the library's
// recup2, so the values are exactly those every other reader of the project
// gets.
//
// Damage. Indexing stops at the first record that is not whole: the fields
// before it are kept, and the index names the byte offset of the damaged
// record, the reader's reason, and the message the tools print for it
// (field_damage_message, recfile.h, which RecordFile::next throws). A file whose first bytes are no record
// label's frame, or whose very first record is damaged, is not taken for a
// record file at all: NotRecordFile.
//
// Reads are counted (record_bytes_read), so that a caller can show what an
// operation cost in bytes. index_record_file opens the file itself and keeps
// no state but the counter; an IndexedFile reads with pread only: any thread
// may call any of them at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/recfile.h"

namespace nephrun::tools {

// A file that cannot be opened or read, or a field that is no longer where
// the index found it.
class RecordError : public ToolError {
 public:
  using ToolError::ToolError;
};

// The file named is not there.
class MissingFile : public RecordError {
 public:
  using RecordError::RecordError;
};

// The file is no packed record file, or its first record is not whole.
class NotRecordFile : public RecordError {
 public:
  using RecordError::RecordError;
};

// One whole field: its label in host form (words 1 and 3 as name words, the
// level as a 32-bit signed code) and where it lies.
struct IndexedField {
  RecordLabel label;
  std::uint64_t offset = 0;  // the label record's first byte
  std::uint64_t end = 0;     // the byte after the data record
  integer nwds = 0;          // values of the field
  bool is_text = false;      // "LABL" or "CHAR"
  bool is_complex = false;   // "SPEC" or "FOUR"
};

struct Damage {
  std::uint64_t offset = 0;  // the first byte of the record that is not whole
  std::string reason;        // what is wrong with it
  std::string message;       // "<path>: damaged data record at byte offset ... (GRID step ...)"
};

struct RecordIndex {
  std::string path;
  std::uint64_t size = 0;
  std::vector<IndexedField> fields;
  std::optional<Damage> damage;
  // The byte after the last whole field: the part of the file a reader of
  // whole fields can take.
  std::uint64_t whole_bytes() const { return fields.empty() ? 0 : fields.back().end; }
  // The field whose label record starts at `offset`, or nullptr.
  const IndexedField* at(std::uint64_t offset) const;
};

// Reads the labels of every field of `path`. RecordError when the file cannot
// be opened or is not a regular file; NotRecordFile when it is no record file
// or its first record is damaged.
RecordIndex index_record_file(const std::string& path);

// A file open for positioned reads of its indexed fields.
class IndexedFile {
 public:
  // RecordError when the file cannot be opened or is not a regular file.
  explicit IndexedFile(std::string path);
  ~IndexedFile();
  IndexedFile(const IndexedFile&) = delete;
  IndexedFile& operator=(const IndexedFile&) = delete;

  // The field as stored into `record`: its label (host form, as the record
  // library's unpacker takes it) and its packed payload, in one read of the
  // field's bytes. RecordError when those bytes are no longer a whole field
  // with the label the index found; for a text field too.
  void read_record(const IndexedField& field, std::vector<integer>& record) const;
  // Its nwds values into `values` (resized), unpacked by the record library.
  void read_values(const IndexedField& field, std::vector<real>& values) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Opens `path` for reading, without blocking: a regular file only (a named
// pipe or a device is refused, not waited on or read). Its descriptor, and
// its size in `size`; the descriptor is the caller's to close.
// RecordError naming the file and the reason.
int open_regular(const std::string& path, std::uint64_t& size);

// Bytes read from record files by this process's indexes and IndexedFiles.
std::uint64_t record_bytes_read();

}  // namespace nephrun::tools
