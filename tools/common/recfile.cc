#include "common/recfile.h"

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
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string shortest(real v) {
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
  const std::size_t e = s.find('E');
  std::string mantissa = e == std::string::npos ? s : s.substr(0, e);
  const std::string exponent = e == std::string::npos ? "" : s.substr(e);
  if (mantissa.find('.') != std::string::npos) {
    while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
    if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
  }
  return mantissa + exponent;
}

}  // namespace

int usage_error(const char* tool, const char* usage, const std::string& message) {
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

bool Field::is_text() const {
  static const integer labl = nc4to8("LABL"), chr = nc4to8("CHAR");
  return kind() == labl || kind() == chr;
}

bool Field::is_complex() const {
  static const integer spec = nc4to8("SPEC"), four = nc4to8("FOUR");
  return kind() == spec || kind() == four;
}

RecordFile::RecordFile(std::string path, integer unit) : path_(std::move(path)), unit_(unit) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) throw ToolError(path_ + ": cannot open: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw ToolError(path_ + ": cannot open: it is a directory");
  if (!S_ISREG(st.st_mode)) throw ToolError(path_ + ": cannot open: not a regular file");
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ToolError(path_ + ": cannot open: " + std::strerror(errno));
  char head[512];
  const ssize_t got = ::read(fd, head, sizeof head);
  if (got > 0) head_.assign(head, static_cast<std::size_t>(got));
  ::close(fd);
  try {
    connect_unit(unit_, path_, UnitForm::Binary);
  } catch (const LibraryStop&) {
    throw ToolError(path_ + ": cannot open");
  }
}

RecordFile::~RecordFile() { close_unit(unit_); }

void RecordFile::rewind() {
  rewind_unit(unit_);
  fields_ = 0;
}

std::string RecordFile::not_a_record_file_reason() const { return not_a_record_file(head_); }

bool RecordFile::next_complete(Field& field, std::string& damage) {
  damage.clear();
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
  const std::size_t n = min_of(head.size(), std::size_t{4});
  if (head.compare(0, n, std::string_view(kLabelMarker, n)) == 0) return "";
  if (head.starts_with("CDF\x01") || head.starts_with("CDF\x02") || head.starts_with("CDF\x05"))
    return "it is a NetCDF file";
  if (head.starts_with("\x89HDF\r\n\x1a\n")) return "it is a NetCDF-4 (HDF5) file";
  if (head.starts_with(std::string_view("\x40\0\0\0", 4)))
    return "its first length is the label's 64 bytes in the wrong byte order (least significant byte first)";
  bool text = true;
  for (unsigned char c : head) text = text && (c >= 32 || c == '\n' || c == '\r' || c == '\t');
  if (text) return "it holds text";
  return "it does not begin with the length of a record label (64 bytes, most significant byte first)";
}

void RecordFile::seek(std::uint64_t offset) {
  const UnitFile file_held = unit_file(unit_);
  SeqFile& file = *file_held;
  file.rewind();
  if (!file.skip(offset)) throw ToolError(path_ + ": cannot return to " + offset_text(offset));
}

std::uint64_t RecordFile::position() const { return unit_file(unit_)->position(); }

struct RecordFile::Head {
  std::uint64_t at = 0;       // offset of the label record
  std::uint64_t data_at = 0;  // offset of the data record
  RecordLabel label;
  integer len = 0, nwds = 0, npack = 0;
  std::string what;  // " (GRID step 0 "CLDS" level 1)", for messages
};

bool RecordFile::read_head(Head& h) {
  const UnitFile file_held = unit_file(unit_);
  SeqFile& file = *file_held;
  h.at = file.position();
  const std::string where = path_ + ": ";
  if (h.at == 0) {
    const std::string why = not_a_record_file(head_);
    if (!why.empty()) throw ToolError(where + "not a packed record file: " + why);
  }

  integer length = kLabelWords;
  bool ok = false;
  const ReadStatus status = rdbuf(unit_, h.label.data(), length, ok);
  if (status == ReadStatus::EndOfFile) return false;
  if (status != ReadStatus::Found) throw ToolError(where + "damaged record at " + offset_text(h.at));
  label_from_record(h.label.data());

  h.what = " (" + label_text(h.label) + ")";
  switch (label_length(h.label.data(), h.len, h.nwds, h.npack)) {
    case LabelCheck::Good:
      break;
    case LabelCheck::BadDensity:
      throw ToolError(where + "record label at " + offset_text(h.at) + h.what + ": packing density " +
                      std::to_string(h.label.pack()) + " is outside 0 ... 32");
    case LabelCheck::BadDimensions:
      throw ToolError(where + "record label at " + offset_text(h.at) + h.what + ": dimensions " +
                      std::to_string(h.label.dim1()) + " x " + std::to_string(h.label.dim2()) +
                      " describe no record");
  }

  // The data record must be there, and no larger than the rest of the file:
  // that bounds the buffer however large the label's dimensions are.
  h.data_at = file.position();
  const std::uint64_t size = file.size();
  if (h.data_at >= size) {
    throw ToolError(where + "the file ends after the record label at " + offset_text(h.at) + h.what +
                    ": no data record");
  }
  const integer data_words = h.len - kLabelWords;
  const std::uint64_t room = size - h.data_at;
  if (room < 8 || static_cast<std::uint64_t>(data_words) > (room - 8) / 8) {
    throw ToolError(where + "damaged data record at " + offset_text(h.data_at) + h.what);
  }
  return true;
}

bool RecordFile::next_label(Field& field) {
  Head h;
  if (!read_head(h)) return false;
  integer skipped = 0;
  bool ok = false;
  rdskip(unit_, skipped, ok);
  if (!ok) throw ToolError(path_ + ": damaged data record at " + offset_text(h.data_at) + h.what);
  field.label = h.label;
  field.offset = h.at;
  field.values.clear();
  field.text.clear();
  ++fields_;
  return true;
}

bool RecordFile::next(Field& field) {
  Head h;
  if (!read_head(h)) return false;
  const std::string where = path_ + ": ";
  const integer data_words = h.len - kLabelWords;
  const integer capacity = max_of(max_of(data_words, h.nwds), integer{1});
  if (buffer_.size() < static_cast<std::size_t>(kLabelWords + capacity))
    buffer_.resize(static_cast<std::size_t>(kLabelWords + capacity));
  field.values.resize(static_cast<std::size_t>(capacity));
  h.label.copy_to(buffer_.data());
  field.label = h.label;
  field.offset = h.at;
  field.text.clear();

  if (field.is_text()) {
    // The characters through the library's reader, which turns the words
    // of a text record to their memory order: back to the label first.
    const UnitFile file_held = unit_file(unit_);
    SeqFile& file = *file_held;
    file.rewind();
    if (!file.skip(h.at)) throw ToolError(where + "cannot return to " + offset_text(h.at));
    bool ok = false;
    ReadStatus got;
    try {
      got = getfld2({.nf = unit_, .kind = -1, .nstep = -1, .name = 0, .level = -1},
                    {.g = field.values.data(), .ibuf = buffer_.data(), .maxpk = capacity}, ok);
    } catch (const LibraryStop&) {
      throw ToolError(where + "the record library stopped reading the field at " + offset_text(h.at) + h.what);
    }
    if (got != ReadStatus::Found) throw ToolError(where + "damaged data record at " + offset_text(h.data_at) + h.what);
    field.values.clear();
    for (integer i = kLabelWords; i < h.len; ++i) {
      for (char c : word_text(buffer_[static_cast<std::size_t>(i)]))
        field.text.push_back(c >= 32 && c < 127 ? c : '.');
    }
    ++fields_;
    return true;
  }

  if (!read_payload(h)) throw ToolError(where + "damaged data record at " + offset_text(h.data_at) + h.what);
  try {
    recup2(field.values.data(), buffer_.data());
  } catch (const LibraryStop&) {
    throw ToolError(where + "the record library stopped reading the field at " + offset_text(h.at) + h.what);
  }
  field.values.resize(static_cast<std::size_t>(h.nwds));
  ++fields_;
  return true;
}

bool RecordFile::read_payload(const Head& h) {
  integer length = h.len - kLabelWords;
  bool ok = false;
  return rdbuf(unit_, buffer_.data() + kLabelWords, length, ok) == ReadStatus::Found;
}

bool RecordFile::next_packed(Field& field, std::vector<integer>& record) {
  const std::uint64_t at = unit_file(unit_)->position();
  Head h;
  if (!read_head(h)) return false;
  Field probe;
  probe.label = h.label;
  if (probe.is_text() || probe.is_complex()) {
    // Read as next() reads it, from its label.
    seek(at);
    if (!next(field)) return false;
    record.clear();
    return true;
  }
  const integer capacity = max_of(h.len - kLabelWords, integer{1});
  if (buffer_.size() < static_cast<std::size_t>(kLabelWords + capacity))
    buffer_.resize(static_cast<std::size_t>(kLabelWords + capacity));
  h.label.copy_to(buffer_.data());
  if (!read_payload(h)) throw ToolError(path_ + ": damaged data record at " + offset_text(h.data_at) + h.what);
  record.assign(buffer_.begin(), buffer_.begin() + h.len);
  field.label = probe.label;
  field.offset = h.at;
  field.values.clear();
  field.text.clear();
  ++fields_;
  return true;
}

void unpack_record(std::vector<integer>& record, std::vector<real>& values) {
  integer len = 0, nwds = 0, npack = 0;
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
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    throw ToolError(std::string(what) + " must be a whole number, not \"" + std::string(text) + "\"");
  }
  return v;
}

real parse_real(std::string_view text, std::string_view what) {
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const real v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) {
    throw ToolError(std::string(what) + " must be a number, not \"" + s + "\"");
  }
  return v;
}

bool level_decodable(integer code) {
  real value = 0.0;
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
  const integer m = -(code % 1000), k = -(code / 1000);
  const std::string decimal = std::to_string(m) + "e-" + std::to_string(k + 5);
  return std::strtod(decimal.c_str(), nullptr);
}

std::string short_number(real v) {
  if (!std::isfinite(v)) return non_finite(v);
  if (v == 0.0) return "0";
  const real a = std::fabs(v);
  std::string text;
  if (a >= 1.0e-4 && a < 999999.5) {
    const int before = static_cast<int>(std::floor(std::log10(a))) + 1;
    text = fmt_fixed(v, 40, max_of(0, 6 - before));
  } else {
    text = fmt_exp(v, 40, 6);
  }
  text = trim(text);
  if (text.empty() || text[0] == '*') return shortest(v);
  return without_trailing_zeros(text);
}

std::string exact_number(real v) {
  if (!std::isfinite(v)) return non_finite(v);
  std::string text = trim(fmt_exp(v, 30, 17));
  if (text.empty() || text[0] == '*') return shortest(v);
  return without_trailing_zeros(text);
}

}  // namespace nephrun::tools
