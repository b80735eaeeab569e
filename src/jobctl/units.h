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

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/numeric.h"
#include "jobctl/seqfile.h"

namespace nephrun {

// How a unit's failure ends the run: the error line it hands over is printed
// and the run ends abnormally. The units end nothing themselves; the ends of
// the run (xit.h) register fatal_error here.
using UnitFailureEnd = void (*)(std::string_view line);
void set_unit_failure_end(UnitFailureEnd end);

// Binds `unit` to the file `path`, positioned at its beginning. A file that
// cannot be opened or created (or is a directory) ends the run through the
// unit failure end with one line beginning "0*** ERROR *** " with the unit,
// the file and the system's reason. A unit already bound is closed first.
// Returns true when no file of that name existed, so that the connection
// created it empty.
bool connect_unit(integer unit, const std::string& path, UnitForm form);
// The same, positioned at the end of the file, without any error end: returns
// 0 on success, the system's error number otherwise.
int connect_unit_at_end(integer unit, const std::string& path, UnitForm form);
// Closes the unit (after writing out pending data); nothing when unbound.
void close_unit(integer unit);
bool unit_connected(integer unit);
// A unit's file, held for as long as the handle lives: a unit closed or bound
// again meanwhile (a failed write closes its unit while another thread reads
// another one) leaves the file in place for the holder, and the file goes with
// its last handle.
class UnitFile {
 public:
  explicit UnitFile(std::shared_ptr<SeqFile> file) : file_(std::move(file)) {}
  SeqFile* operator->() const { return file_.get(); }
  SeqFile& operator*() const { return *file_; }

 private:
  std::shared_ptr<SeqFile> file_;
};

// The file of a bound unit. Using a unit that no argument bound ends the run
// through the unit failure end with one line beginning "0*** ERROR *** "
// naming the unit.
UnitFile unit_file(integer unit);
// Rewinds a bound unit; does nothing for an unbound one.
void rewind_unit(integer unit);

// Writes out every unit's pending data, the log last. False when a unit fails
// in this flush; `failed_unit` then names the first such unit (0 when only the
// log). A unit that had failed before (and was reported by its writer) does
// not count again.
bool flush_all_units(integer* failed_unit = nullptr);
// Closes every unit (used by in-process drivers between runs).
void close_all_units();

// One line on the printed log (unit 6, standard output while unbound), or
// kept in the calling thread's held lines while it has them.
void log_line(std::string_view line);
// Keeps the calling thread's log lines in `lines` instead of writing them
// (nullptr: written again); held_end.h sets it up for its holdings.
void hold_log_lines(std::vector<std::string>* lines);
// The log's file when unit 6 is bound, else standard output.
UnitFile log_file();

// Async-signal-safe flush of every unit, for the floating-point trap. The
// first thread that calls it owns the end of the run; any other thread that
// traps at the same time waits there for the process to end.
void emergency_flush_all_units();

}  // namespace nephrun
