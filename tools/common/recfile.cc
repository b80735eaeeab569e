/*
 * Reads packed record files one field at a time and turns damage, or an end the record library
 * takes, into exceptions. Each read begins in read_head(), which looks at the record at at_ and
 * throws if it is damaged; read_words() then fills buffer_, and took() moves at_ past the field.
 * next() unpacks the words at once, while next_packed() hands them out for unpack_record().
 * start_tool() has to run first, because its hook is what makes a library end arrive here as a
 * LibraryStop.
 */
#include "common/recfile.h"
#include "common/record_index.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "history/units.h"
#include "jobctl/textfmt.h"
#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "jobctl/run_end_hook.h"
#include "jobctl/namewords.h"
#include "recio/recio.h"
#include "vcoord/vcoord.h"

namespace nephrun::tools {

namespace {

[[noreturn]] void stop_instead_of_ending(int status) { throw LibraryStop{status}; }

std::string offset_text(std::uint64_t offset) { return "byte offset " + std::to_string(offset); }

std::string trim(std::string s) {
  const std::size_t first = s.find_first_not_of(' ');
  // Without this return an all-blank text would call substr() with npos, which throws.
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string shortest(real v) {
  // The shortest text of a binary64 value has at most 24 characters, so the buffer cannot run out
  // and res.ec needs no test.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string non_finite(real v) {
  if (std::isnan(v)) return "nan";
  return v < 0 ? "-inf" : "inf";
}

// "0.500000E-05" -> "0.5E-05"; "12.500" -> "12.5"; "3.000" -> "3".
std::string without_trailing_zeros(std::string s) {
  // The exponent is set aside so that its own zeros survive: "1.500E+10" becomes "1.5E+10".
  const std::size_t e = s.find('E');
  std::string mantissa = e == std::string::npos ? s : s.substr(0, e);
  const std::string exponent = e == std::string::npos ? "" : s.substr(e);
  // A mantissa without a point is left alone, or "100" would shrink to "1".
  if (mantissa.find('.') != std::string::npos) {
    while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
    if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
  }
  return mantissa + exponent;
}

}  // namespace

int usage_error(const char* tool, const char* usage, const std::string& message) {
  // Flushed first so that output already printed comes before the error when both streams go to
  // the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n%s", tool, message.c_str(), usage);
  return 2;
}

int tool_main(const char* tool, const char* usage, int argc, char** argv, int (*run)(int, char**)) {
  int status;
  try {
    status = run(argc, argv);
  } catch (const ToolError& e) {
    status = usage_error(tool, usage, e.what());
  } catch (const LibraryStop&) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: the record library stopped\n", tool);
    status = 1;
  }
  std::fflush(stdout);
  return status;
}

void start_tool() {
  // The record library's log lines and ends, on the tool's thread: its
  // workers have no role and never reach them.
  set_this_thread_role(ThreadRole::Committing);
  connect_unit(unit::kLog, "/dev/null", UnitForm::Text);
  set_run_end_hook(stop_instead_of_ending);
}

std::string label_text(const RecordLabel& label) {
  return name4(label.kind()) + " step " + std::to_string(label.step()) + " \"" + name4(label.name()) + "\" level " +
         std::to_string(label.level());
}

bool Field::is_text() const { return is_character_kind(kind()); }

bool Field::is_complex() const { return is_complex_kind(kind()); }

std::string field_damage_message(const std::string& path, const FieldLook& f) {
  const std::string where = path + ": ";
  const std::string what = " (" + label_text(f.label) + ")";
  const std::string label_at = where + "record label at " + offset_text(f.offset) + what + ": ";
  switch (f.damage) {
    // These kinds leave the switch for the general message at the end, which gives the offset but
    // quotes no label.
    case FieldDamage::None:
    case FieldDamage::LabelFrame:
    case FieldDamage::ShortLabel:
      break;
    case FieldDamage::BadDensity:
      return label_at + "packing density " + std::to_string(f.label.pack()) + " is outside 0 ... 32";
    case FieldDamage::BadDimensions:
      return label_at + "dimensions " + std::to_string(f.label.dim1()) + " x " + std::to_string(f.label.dim2()) +
             " describe no record";
    case FieldDamage::NoDataRecord:
      return where + "the file ends after the record label at " + offset_text(f.offset) + what + ": no data record";
    case FieldDamage::DataFrame:
    // The offset is that of the data record, not of the label before it.
    case FieldDamage::ShortData:
      return where + "damaged data record at " + offset_text(f.data_at) + what;
    case FieldDamage::ReadFailed:
      return where + f.reason();
  }
  return where + "damaged record at " + offset_text(f.offset);
}

// Relies on the declaration order of the members: size_ gets its zero before open_regular() fills
// it in, and reader_ is built last from both. With size_ declared after fd_, its zero would
// overwrite the real size.
RecordFile::RecordFile(std::string path)
    : path_(std::move(path)), fd_(open_regular(path_, size_)), reader_(fd_, size_) {
  // The first bytes, to tell what the file is when it is no record file.
  const std::size_t n = static_cast<std::size_t>(min_of(size_, std::uint64_t{512}));
  if (const unsigned char* head = reader_.peek(0, n, n)) head_.assign(reinterpret_cast<const char*>(head), n);
}

RecordFile::~RecordFile() { ::close(fd_); }

void RecordFile::rewind() {
  at_ = 0;
  // With the count back at zero, next_complete() again lets damage in the first field through as
  // an exception.
  fields_ = 0;
}

std::string RecordFile::not_a_record_file_reason() const { return not_a_record_file(head_); }

bool RecordFile::next_complete(Field& field, std::string& damage) {
  damage.clear();
  // No field has been completed yet, so whatever next() throws goes on to the caller.
  if (fields_ == 0) return next(field);
  try {
    return next(field);
  } catch (const ToolError& e) {
    damage = e.what();
    return false;
  }
}

std::string not_a_record_file(std::string_view head) {
  static const char kLabelMarker[4] = {0, 0, 0, 64};
  // A file of fewer than 4 bytes is compared over the bytes it has, so an empty one passes as a
  // possible record file.
  const std::size_t n = min_of(head.size(), std::size_t{4});
  if (head.compare(0, n, std::string_view(kLabelMarker, n)) == 0) return "";
  if (head.starts_with("CDF\x01") || head.starts_with("CDF\x02") || head.starts_with("CDF\x05"))
    return "it is a NetCDF file";
  if (head.starts_with("\x89HDF\r\n\x1a\n")) return "it is a NetCDF-4 (HDF5) file";
  // The length is given because the literal holds zero bytes, at which a plain C string would end.
  if (head.starts_with(std::string_view("\x40\0\0\0", 4)))
    return "its first length is the label's 64 bytes in the wrong byte order (least significant byte first)";
  bool text = true;
  // Bytes from 128 up count as text too, so accented or UTF-8 text is recognised.
  for (unsigned char c : head) text = text && (c >= 32 || c == '\n' || c == '\r' || c == '\t');
  if (text) return "it holds text";
  return "it does not begin with the length of a record label (64 bytes, most significant byte first)";
}

// Leaves fields_ as it is: only rewind() resets the count that next_complete() goes by.
void RecordFile::seek(std::uint64_t offset) { at_ = offset; }

std::uint64_t RecordFile::position() const { return at_; }

FieldLook RecordFile::read_head() {
  // Tested only at the start of the file and before look(), so that a NetCDF or text file is named
  // as such and not reported as a damaged label.
  if (at_ == 0) {
    const std::string why = not_a_record_file(head_);
    if (!why.empty()) throw ToolError(path_ + ": not a packed record file: " + why);
  }
  // A window of 1 MiB: the fields after this one are read with it.
  const FieldLook f = reader_.look(at_, std::size_t{1} << 20);
  if (f.status == ReadStatus::Damaged) {
    if (f.damage == FieldDamage::ReadFailed) throw RecordError(field_damage_message(path_, f));
    throw ToolError(field_damage_message(path_, f));
  }
  return f;
}

void RecordFile::read_words(const FieldLook& f) {
  int error = 0;
  if (!reader_.read(f, buffer_, error)) {
    FieldLook failed = f;
    failed.status = ReadStatus::Damaged;
    // A failed read with error 0 is reported as a bad data frame, any other error as a failed
    // read. The look is copied because f itself must stay as it was.
    failed.damage = error != 0 ? FieldDamage::ReadFailed : FieldDamage::DataFrame;
    failed.error = error;
    throw ToolError(field_damage_message(path_, failed));
  }
}

// next() and next_packed() call this after read_words(), so a throw there leaves at_ on the same
// field. Clearing values and text keeps a reused Field from showing the previous record's
// contents.
void RecordFile::took(Field& field, const FieldLook& f) {
  field.label = f.label;
  field.offset = f.offset;
  field.values.clear();
  field.text.clear();
  at_ = f.end;
  ++fields_;
}

bool RecordFile::next_label(Field& field) {
  const FieldLook f = read_head();
  if (f.status == ReadStatus::EndOfFile) return false;
  took(field, f);
  return true;
}

bool RecordFile::next(Field& field) {
  const FieldLook f = read_head();
  if (f.status == ReadStatus::EndOfFile) return false;
  read_words(f);
  took(field, f);
  if (field.is_text()) {
    // buffer_ begins with the label's own words, which are no part of the text.
    for (std::size_t i = kLabelWords; i < buffer_.size(); ++i) {
      for (char c : word_text(buffer_[i])) field.text.push_back(c >= 32 && c < 127 ? c : '.');
    }
    return true;
  }
  // The payload may hold fewer words than the values (a density above 1).
  field.values.resize(static_cast<std::size_t>(max_of(f.nwds, integer{1})));
  try {
    // took() has already run, so after a stop here at_ is past this field and the next call goes
    // on with the one that follows.
    recup2(field.values.data(), buffer_.data());
  } catch (const LibraryStop&) {
    throw ToolError(path_ + ": the record library stopped reading the field at " + offset_text(f.offset) + " (" +
                    label_text(f.label) + ")");
  }
  // Cuts off the extra element that gave recup2 a place to write when nwds is 0.
  field.values.resize(static_cast<std::size_t>(f.nwds));
  return true;
}

bool RecordFile::next_packed(Field& field, std::vector<integer>& record) {
  const FieldLook f = read_head();
  if (f.status == ReadStatus::EndOfFile) return false;
  if (is_character_kind(f.label.kind()) || is_complex_kind(f.label.kind())) {
    // Read as next() reads it.
    record.clear();
    // at_ has not moved, so next() looks at the same field again. The empty record tells the
    // caller that there is nothing left to unpack.
    return next(field);
  }
  read_words(f);
  // A copy, since the next read overwrites buffer_ while the caller may still be unpacking this
  // record on another thread.
  record = buffer_;
  took(field, f);
  return true;
}

void unpack_record(std::vector<integer>& record, std::vector<real>& values) {
  integer len = 0, nwds = 0, npack = 0;
  // The size is tested first because label_length() needs a whole label to look at.
  if (record.size() < static_cast<std::size_t>(kLabelWords) ||
      label_length(record.data(), len, nwds, npack) != LabelCheck::Good) {
    throw ToolError("a record that is no field was handed to the unpacker");
  }
  // The payload may hold fewer words than the values (a density above 1):
  // the buffer is never read past its record.
  values.resize(static_cast<std::size_t>(max_of(nwds, integer{1})));
  recup2(values.data(), record.data());
  values.resize(static_cast<std::size_t>(nwds));
}

bool FieldChoice::matches(const Field& f) const {
  // A text record never matches, even when its name does; a step or level that was not given
  // accepts every value.
  if (f.is_text() || f.name() != name) return false;
  if (step && *step != f.step()) return false;
  if (level && *level != f.level()) return false;
  return true;
}

std::string FieldChoice::describe() const {
  std::string s = "name \"" + name4(name) + "\"";
  if (step) s += " step " + std::to_string(*step);
  if (level) s += " level " + std::to_string(*level);
  return s;
}

integer name_word(std::string_view typed) {
  if (typed.empty() || typed.size() > 4) {
    throw ToolError("a field name has 1 to 4 characters, not \"" + std::string(typed) + "\"");
  }
  // The length test above keeps 4 - typed.size() from wrapping around.
  return nc4to8(std::string(4 - typed.size(), ' ') + std::string(typed));
}

std::string name4(integer word) {
  std::string s = name_text(word);
  for (char& c : s)
    if (c < 32 || c >= 127) c = '?';
  return s;
}

std::string name_trimmed(integer word) { return trim(name4(word)); }

integer parse_integer(std::string_view text, std::string_view what) {
  integer v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars skips no blanks and takes no plus sign, so " 5" and "+5" fail, as do "5x" and a
  // number too large for the type.
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    throw ToolError(std::string(what) + " must be a whole number, not \"" + std::string(text) + "\"");
  }
  return v;
}

real parse_real(std::string_view text, std::string_view what) {
  // strtod needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const real v = std::strtod(s.c_str(), &end);
  // The isfinite test refuses "nan" and "inf" as typed, and also "1e999", which overflows to
  // infinity.
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) {
    throw ToolError(std::string(what) + " must be a number, not \"" + s + "\"");
  }
  return v;
}

bool level_decodable(integer code) {
  real value = 0.0;
  // try_lvdcode_value() returns true when it fails, hence the negation.
  return !try_lvdcode_value(code, value);
}

real level_value(integer code) {
  real value = 0.0;
  if (try_lvdcode_value(code, value)) throw_library_stop();
  return value * 0.001;
}

void throw_library_stop() { stop_instead_of_ending(kRunEndAbort); }

real level_coordinate(integer code) {
  // A code c >= 0 stands for c thousandths: c / 1000.0 is the double
  // nearest to that decimal (both operands exact, one rounding). A negative
  // code -(1000 k + m) stands for m x 10^-(k + 2) thousandths, m x
  // 10^-(k + 5): its decimal text read back is the nearest double.
  if (code >= 0) return static_cast<real>(code) / 1000.0;
  // Division truncates towards zero, so both parts come out non-negative: code -2015 gives m = 15
  // and k = 2, the text "15e-7" and the value 0.0000015.
  const integer m = -(code % 1000), k = -(code / 1000);
  const std::string decimal = std::to_string(m) + "e-" + std::to_string(k + 5);
  return std::strtod(decimal.c_str(), nullptr);
}

std::string short_number(real v) {
  if (!std::isfinite(v)) return non_finite(v);
  if (v == 0.0) return "0";
  const real a = std::fabs(v);
  std::string text;
  // From 999999.5 on, rounding to six digits would give 1000000, so the exponent form takes over
  // there.
  if (a >= 1.0e-4 && a < 999999.5) {
    // The number of digits before the point, zero or negative for small values: 12.5 gives 2 and
    // so 4 decimals, 0.00123 gives -2 and so 8, which keeps six significant digits in both.
    const int before = static_cast<int>(std::floor(std::log10(a))) + 1;
    text = fmt_fixed(v, 40, max_of(0, 6 - before));
  } else {
    text = fmt_exp(v, 40, 6);
  }
  text = trim(text);
  // A text that is empty or starts with '*' holds no number, so the shortest exact form stands in
  // for it.
  if (text.empty() || text[0] == '*') return shortest(v);
  return without_trailing_zeros(text);
}

std::string exact_number(real v) {
  if (!std::isfinite(v)) return non_finite(v);
  // 17 significant digits identify every binary64 value, and dropping zeros at the end of the
  // mantissa does not change the number.
  std::string text = trim(fmt_exp(v, 30, 17));
  if (text.empty() || text[0] == '*') return shortest(v);
  return without_trailing_zeros(text);
}

}  // namespace nephrun::tools
