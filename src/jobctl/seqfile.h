// A buffered sequential file: one open file with a large read buffer and a
// large write buffer, the storage behind every numbered unit (see units.h).
//
// A file positioned anywhere but at its end loses what lies beyond its
// position at its first write: a sequential write always leaves the written
// data at the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nephrun {

enum class UnitForm { Binary, Text };

// One open file with a read buffer and a write buffer.
class SeqFile {
 public:
  SeqFile(int fd, std::string path, UnitForm form, bool owns_fd, bool appending);
  ~SeqFile();
  SeqFile(const SeqFile&) = delete;
  SeqFile& operator=(const SeqFile&) = delete;

  const std::string& path() const { return path_; }
  UnitForm form() const { return form_; }
  // Whether the file is a regular file (not a pipe, terminal or device).
  bool regular_file() const { return seekable_; }

  // Reads up to n bytes; returns how many were read, fewer than n only at the
  // end of the file or on a read failure (failed() tells which).
  std::size_t read(void* dst, std::size_t n);
  // Passes over n bytes without transferring them (by seeking where the file
  // allows it). False when the file ends first: the file is then left at its
  // end.
  bool skip(std::uint64_t n);
  // True when no byte is left to read (never blocks past the file's end).
  bool at_end();
  // Reads one text line without its newline; a last line without a newline is
  // still a line. False at the end of the file.
  bool read_line(std::string& line);

  // Buffered write. False when the data could not be stored (the reason is in
  // error_text()); the unit then stays failed.
  bool write(const void* src, std::size_t n);
  bool write_line(std::string_view line);  // text and a newline
  // Writes out the write buffer. False on a write failure.
  bool flush();
  // write(src, n) and then flush(), with the same result and the same
  // failures; bytes that fit a block, with nothing waiting in the buffer,
  // go to the file straight from src instead of through the buffer.
  bool write_and_flush(const void* src, std::size_t n);
  // The size of the write buffer, and whether written bytes wait in it.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  bool write_pending() const { return mode_ == Mode::Writing && wlen_ != 0; }
  // Back to the beginning of the file (after writing out pending data).
  void rewind();
  // Cuts the file at the current position.
  bool truncate_here();

  bool failed() const { return errno_ != 0; }
  // Byte offset of the next byte to read or write, and the file's size (0 for
  // a file that is not a regular file).
  std::uint64_t position() const { return logical_position(); }
  std::uint64_t size() const;
  std::string error_text() const;

  // Flush usable from a signal handler: only write(2) on the pending bytes.
  void emergency_flush();

 private:
  enum class Mode { Idle, Reading, Writing };
  bool begin_write();
  void drop_read_buffer();
  std::uint64_t logical_position() const;

  int fd_;
  std::string path_;
  UnitForm form_;
  bool owns_fd_;
  bool appending_;
  Mode mode_ = Mode::Idle;
  int errno_ = 0;
  std::uint64_t file_pos_ = 0;  // offset of the descriptor
  char* rbuf_;
  std::size_t rlen_ = 0, rpos_ = 0;
  char* wbuf_;
  std::size_t wlen_ = 0;
  bool seekable_;
};

// Writes all n bytes to the descriptor, retrying short writes; false with the
// system's error number in err on a failure.
bool write_all(int fd, const char* p, std::size_t n, int& err);

}  // namespace nephrun
