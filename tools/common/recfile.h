// Shared pieces of the record-file tools (reclist, rec2nc, recplot): reading
// every field of a packed record file with the record library, choosing a
// field by name, step and level, and the number texts the tools print.
//
// The tools read files the program did not necessarily write, so they never
// let the record library end the process. Every label is looked at before the
// library reads its field: a density outside 0 ... 32 or dimensions that
// describe no record are reported by the tool itself, and the field buffer is
// sized from the label, so the library's "buffer too small" end cannot occur.
// Any end the library still takes (xit or an abort) is turned into a
// LibraryStop exception by the run-end hook that start_tool() installs, and
// from there into the tool's one-line error. The library's own log lines go
// to unit 6, which the tools bind to /dev/null: a tool's output is its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/numeric.h"
#include "recio/recio.h"

namespace nephrun::tools {

// A failure the tool reports as "<tool>: <message>" with a non-zero exit.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by the run-end hook in place of an exit or an abort inside the
// record library; `status` is what the process would have ended with.
struct LibraryStop {
  int status;
};
// Throws the LibraryStop of an end that the record library or the
// coordinate routines gave as a value (or held) instead of ending, with the
// status of an abnormal end.
[[noreturn]] void throw_library_stop();

// Binds unit 6 to /dev/null and installs the run-end hook. Call once, first.
void start_tool();

// The frame of a tool's main: runs `run`; a ToolError out of it (a bad
// command line) prints "<tool>: <message>" and the usage, status 2; a stop of
// the record library prints one error line, status 1.
int tool_main(const char* tool, const char* usage, int argc, char** argv, int (*run)(int, char**));
// A tool's arguments, one at a time: next() gives each in turn (false after
// the last); value(option) takes the one after an option, or throws a
// ToolError saying that the option needs a value.
class CommandLine {
 public:
  CommandLine(int argc, char** argv) : argc_(argc), argv_(argv) {}
  bool next(std::string& arg) {
    if (++at_ >= argc_) return false;
    arg = argv_[at_];
    return true;
  }
  std::string value(const std::string& option) {
    if (at_ + 1 >= argc_) throw ToolError(option + " needs a value");
    return argv_[++at_];
  }
  // "--help" or "-h".
  static bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h"; }

 private:
  int argc_;
  char** argv_;
  int at_ = 0;
};

// "<tool>: <message>" and the usage on standard error; returns 2.
int usage_error(const char* tool, const char* usage, const std::string& message);

// One field of a record file: its label in host form and its values.
struct Field {
  RecordLabel label;
  std::vector<real> values;  // the nwds values as unpacked (empty for "LABL" and "CHAR")
  std::string text;          // "LABL" and "CHAR": the characters of the data record
  std::uint64_t offset = 0;  // byte offset of the label record in the file

  integer kind() const { return label.kind(); }
  integer step() const { return label.step(); }
  integer name() const { return label.name(); }
  integer level() const { return label.level(); }
  integer dim1() const { return label.dim1(); }
  integer dim2() const { return label.dim2(); }
  bool is_text() const;     // "LABL" or "CHAR"
  bool is_complex() const;  // "SPEC" or "FOUR": (real, imaginary) pairs
};

// A packed record file read field by field with the record library's
// positioned reader (recio/recio.h), which ends nothing: damage is this
// class's to report. Only an existing regular file is opened, without
// waiting on a named pipe (RecordError naming the file and the reason).
class RecordFile {
 public:
  explicit RecordFile(std::string path);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // The next field; false at the end of the file. A damaged record throws a
  // ToolError naming the file and the byte offset where the damage lies
  // (field_damage_message); a file whose first bytes are no record label's
  // frame (a NetCDF file, a text file) is said to be no packed record file
  // instead.
  bool next(Field& field);
  // The same, but damage after the first field ends the reading like the end
  // of the file: false, with the message next() would throw in `damage`
  // (empty at a true end). A file that is no record file, or damage before
  // any complete field, still throws.
  bool next_complete(Field& field, std::string& damage);
  // Why the file is no packed record file, from its first bytes; "" when it
  // may be one (see not_a_record_file below).
  std::string not_a_record_file_reason() const;
  // The next field's label (and offset) only, its data record passed over
  // unread: the values are left empty. The same checks and messages as
  // next(): the framing of the data record is checked, its words not read.
  bool next_label(Field& field);
  // The next grid field as stored: its label in field.label (values left
  // empty) and its label and packed payload in `record` (label in host form,
  // as the record library's unpacker takes it); a text or complex record is
  // read as next() reads it. unpack_record() turns the words into values on
  // any thread.
  bool next_packed(Field& field, std::vector<integer>& record);
  // Back to the first field.
  void rewind();
  // To the field whose label record starts at byte `offset` (an offset that
  // next() gave in Field::offset).
  void seek(std::uint64_t offset);
  // The byte offset of the next record.
  std::uint64_t position() const;
  const std::string& path() const { return path_; }

 private:
  // The next field's look; EndOfFile at the end, damage thrown.
  FieldLook read_head();
  // The field's words into buffer_.
  void read_words(const FieldLook& f);
  // The field's label and offset into `field`, and on to the next.
  void took(Field& field, const FieldLook& f);

  std::string path_;
  std::uint64_t size_ = 0;
  int fd_;
  RecordReader reader_;
  std::uint64_t at_ = 0;
  std::vector<integer> buffer_;
  std::string head_;          // the first bytes of the file, to tell what it is when it is no record file
  std::uint64_t fields_ = 0;  // complete fields read since the last rewind
};

// The tools' message for a field that is not whole, naming the file, the
// byte offset and the label: "<path>: damaged data record at byte offset
// 96 (GRID step 0 "CLDS" level 1)".
std::string field_damage_message(const std::string& path, const FieldLook& f);

// Why bytes that begin a file are no packed record file ("it is a NetCDF
// file", "it holds text", ...), or "" when they may begin one: the 4-byte
// length 64 of a label record first, most significant byte first (or a part
// of it, for a file cut short).
std::string not_a_record_file(std::string_view head);

// The values of a record read by next_packed (nwds values into `values`,
// which is resized). Uses nothing but its arguments: safe on any thread.
void unpack_record(std::vector<integer>& record, std::vector<real>& values);

// A field's label in the tools' messages: GRID step 0 "CLDS" level 1.
std::string label_text(const RecordLabel& label);

// Which field a tool wants: the first one with this name (and this step and
// level code, when given).
struct FieldChoice {
  integer name = 0;
  std::optional<integer> step;
  std::optional<integer> level;
  bool matches(const Field& f) const;
  std::string describe() const;  // "name "CLDS" step 18 level 1", for messages
};

// The name word of a name as typed: shorter names are right-aligned with
// leading blanks, as the files store them ("RHC" is " RHC", "GC" is "  GC").
// Throws ToolError for an empty name or one longer than 4 characters.
integer name_word(std::string_view typed);
// The 4 characters of a name word, and the same without blanks.
std::string name4(integer word);
std::string name_trimmed(integer word);

// Whole number of a command-line value; ToolError naming `what` otherwise.
integer parse_integer(std::string_view text, std::string_view what);
real parse_real(std::string_view text, std::string_view what);

// Level codes: whether lvdcode_value can decode the code; the program's
// value of the level (sigma or eta), the decoded value times 0.001, which
// its coefficients and layer blocks are computed from (a LibraryStop for a
// code that cannot be decoded); and the level's coordinate as a file shows
// it, the double nearest to the decimal the code stands for (code 695:
// 0.695, where 695 x 0.001 is 0.69500000000000006).
bool level_decodable(integer code);
real level_value(integer code);
real level_coordinate(integer code);

// A short text of a value for people: up to 6 significant digits without
// trailing zeros, fixed notation from 0.0001 to 999999, exponent notation
// outside ("0.5E-05"). Non-finite values give "nan", "inf" or "-inf".
std::string short_number(real v);
// The exact text of a value for machines: 17 significant digits, which
// reads back as the same binary64 value.
std::string exact_number(real v);

}  // namespace nephrun::tools
