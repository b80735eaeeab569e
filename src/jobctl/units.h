// Numbered I/O units.
//
// The program names no file itself: each unit number is bound to a file named
// on the command line (see jclpnt.h), and every routine reaches its files by
// unit number through the table below.
//
// A unit is either a sequential binary file (the packed record files) or a
// text file (input cards, the printed log). Opening keeps an existing file as
// it is and creates a missing one. Reading and writing are buffered in large
// blocks. A unit positioned anywhere but at the end of its file loses what
// lies beyond its position at its first write: a sequential write always
// leaves the written data at the end of the file.
//
// Unit 6 is the printed log; while no argument binds it, it is standard
// output. Whatever ends the run flushes every unit first (see xit.h), so no
// byte already written is lost on an error end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/numeric.h"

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

// Binds `unit` to the file `path`, positioned at its beginning. A file that
// cannot be opened or created (or is a directory) prints one line beginning
// "0*** ERROR *** " with the unit, the file and the system's reason, and ends
// the run abnormally. A unit already bound is closed first.
void connect_unit(integer unit, const std::string& path, UnitForm form);
// The same, positioned at the end of the file, without any error end: returns
// 0 on success, the system's error number otherwise.
int connect_unit_at_end(integer unit, const std::string& path, UnitForm form);
// Closes the unit (after writing out pending data); nothing when unbound.
void close_unit(integer unit);
bool unit_connected(integer unit);
// The file of a bound unit. Using a unit that no argument bound prints one
// line beginning "0*** ERROR *** " naming the unit and ends the run
// abnormally.
SeqFile& unit_file(integer unit);
// Rewinds a bound unit; does nothing for an unbound one.
void rewind_unit(integer unit);

// Writes out every unit's pending data, the log last. False when a unit fails
// in this flush; `failed_unit` then names the first such unit (0 when only the
// log). A unit that had failed before (and was reported by its writer) does
// not count again.
bool flush_all_units(integer* failed_unit = nullptr);
// Closes every unit (used by in-process drivers between runs).
void close_all_units();

// One line on the printed log (unit 6, standard output while unbound).
void log_line(std::string_view line);
// The log's file when unit 6 is bound, else standard output.
SeqFile& log_file();

// Prints `line` on the log, flushes every unit and aborts the process.
[[noreturn]] void fatal_error(std::string_view line);
// Flushes every unit and aborts the process.
[[noreturn]] void abort_run();
// Async-signal-safe flush of every unit, for the floating-point trap. The
// first thread that calls it owns the end of the run; any other thread that
// traps at the same time waits there for the process to end.
void emergency_flush_all_units();

// In-process drivers (the fuzz targets) may take over the last step of every
// end of the run. When a hook is set, each end (xit, an abort, the stop of
// `reverse`) calls it after the units were flushed, in place of exiting or
// aborting, with the status the process would have ended with: the exit status
// (0) or kRunEndAbort. The hook must not return: it throws or jumps back to
// the driver.
inline constexpr int kRunEndAbort = -1;
using RunEndHook = void (*)(int status);
void set_run_end_hook(RunEndHook hook);
// Ends the process with exit status 0 (or hands over to the hook). A log that
// could not be written makes it an abort instead, with one line on standard
// error: a run whose record is lost has not ended well.
[[noreturn]] void end_run_normally();

}  // namespace nephrun
