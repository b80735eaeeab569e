// Writing records and fields.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "recio/internal.h"
#include "recio/recio.h"

namespace nephrun {

using namespace recio_detail;

namespace {

enum class WordForm {
  Numbers,     // every word as a number
  Characters,  // every word as 8 characters ("LABL" and "CHAR" data)
  Label,       // words 1 and 3 as characters, the rest as numbers
};

// The largest record a 4-byte marker with its high bit clear can describe.
constexpr integer kMaxRecordWords = 0x7fffffff / 8;

void marker_bytes(std::uint32_t value, unsigned char* b) {
  b[0] = static_cast<unsigned char>(value >> 24);
  b[1] = static_cast<unsigned char>(value >> 16);
  b[2] = static_cast<unsigned char>(value >> 8);
  b[3] = static_cast<unsigned char>(value);
}

// The big-endian bytes of words[0 .. n-1], word by word.
void words_to_be(const integer* words, integer n, unsigned char* out) {
  for (integer i = 0; i < n; ++i) word_to_be(words[i], out + 8 * i);
}

#if defined(__x86_64__)
// The same with AVX2, four words (one byte shuffle) at a time.
__attribute__((target("avx2"))) void words_to_be_avx2(const integer* words, integer n, unsigned char* out) {
  using v32bytes = unsigned char __attribute__((vector_size(32)));
  integer i = 0;
  for (; i + 4 <= n; i += 4) {
    v32bytes b;
    std::memcpy(&b, words + i, sizeof b);
    b = __builtin_shufflevector(b, b, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,  //
                                23, 22, 21, 20, 19, 18, 17, 16, 31, 30, 29, 28, 27, 26, 25, 24);
    std::memcpy(out + 8 * i, &b, sizeof b);
  }
  words_to_be(words + i, n - i, out + 8 * i);
}
#endif

// The bytes of words[0 .. n-1] in file order.
void encode_words(const integer* words, integer n, WordForm form, unsigned char* out) {
  if (form == WordForm::Characters) {
    for (integer i = 0; i < n; ++i) charword_to_bytes(words[i], out + 8 * i);
  } else {
#if defined(__x86_64__)
    if (machine_has_avx2()) {
      words_to_be_avx2(words, n, out);
    } else {
      words_to_be(words, n, out);
    }
#else
    words_to_be(words, n, out);
#endif
  }
  if (form == WordForm::Label) {
    for (integer i : {integer{kLabelKind}, integer{kLabelName}})
      if (i < n) charword_to_bytes(words[i], out + 8 * i);
  }
}

// Writes words[0 .. n-1] as one record, converting them through a fixed
// scratch block so that the caller's words stay as they are. too_long: the
// record was refused for its length, not by the file.
bool write_record(SeqFile& file, const integer* words, integer n, WordForm form, bool& too_long) {
  too_long = false;
  if (n < 0) n = 0;
  if (n > kMaxRecordWords) {
    too_long = true;
    return false;
  }
  unsigned char mark[4];
  marker_bytes(static_cast<std::uint32_t>(n * 8), mark);
  if (!file.write(mark, 4)) return false;

  constexpr integer kChunk = 1024;
  static unsigned char scratch[kChunk * 8];
  for (integer start = 0; start < n; start += kChunk) {
    const integer count = n - start < kChunk ? n - start : kChunk;
    encode_words(words + start, count, start == 0 ? form : (form == WordForm::Label ? WordForm::Numbers : form),
                 scratch);
    if (!file.write(scratch, static_cast<std::size_t>(count) * 8)) return false;
  }
  return file.write(mark, 4);
}

// One whole record (marker, words, marker) into out; its byte count.
std::size_t encode_record(const integer* words, integer n, WordForm form, unsigned char* out) {
  if (n < 0) n = 0;
  marker_bytes(static_cast<std::uint32_t>(n * 8), out);
  encode_words(words, n, form, out + 4);
  marker_bytes(static_cast<std::uint32_t>(n * 8), out + 4 + 8 * n);
  return static_cast<std::size_t>(8 + 8 * n);
}

// A field reaches its file whole or not at all. Each field is written out
// before the next one is written, so that a failure shows at the field that
// met it; whatever part of that field the file took is cut off again, so the
// file ends after its last whole field.

// Bytes of a regular file (0 for anything else, which cannot be cut).
std::uint64_t regular_file_size(const std::string& path, bool& regular) {
  struct stat st;
  regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return regular ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The failure of a field that began at byte `start` of the unit's file, met
// while writing its label record (-1) or its data record (-2); where the file
// shows that the whole label record was stored, the data record failed.
// too_long: a record was refused for its length, not by the file.
[[noreturn]] void write_failed(integer nf, integer code, std::uint64_t start, std::uint64_t label_bytes,
                               bool too_long) {
  const UnitFile file_held = unit_file(nf);
  SeqFile& file = *file_held;
  const std::string reason = too_long ? std::strerror(EFBIG) : file.error_text();
  const std::string path = file.path();
  const std::string unit = fmt_int(nf, static_cast<int>(std::to_string(nf).size()));
  log_line("0*** ERROR *** WRITE FAILED ON UNIT " + unit + " FILE " + path + ": " + reason);
  // The failure is reported: the unit goes, so that the final flush of the
  // run end does not report it a second time under another code.
  close_unit(nf);
  bool regular = false;
  const std::uint64_t size = regular_file_size(path, regular);
  if (regular && size >= start + label_bytes) code = -2;
  if (regular && size > start) ::truncate(path.c_str(), static_cast<off_t>(start));
  xit("RECPUT", code);
}

}  // namespace

void wrtbuf(integer nf, const integer* ibuf, integer length, bool& ok) {
  bool too_long = false;
  ok = write_record(*unit_file(nf), ibuf, length, WordForm::Numbers, too_long);
}

void recput(integer nf, integer* ibuf) {
  integer len = 0, nwds = 0, npack = 0;
  lblchk(len, nwds, npack, ibuf);
  const UnitFile file_held = unit_file(nf);
  SeqFile& file = *file_held;
  const std::uint64_t start = file.position();
  const std::uint64_t label_bytes = 8 + 8 * kLabelWords;
  bool too_long = false;
  if (!write_record(file, ibuf, kLabelWords, WordForm::Label, too_long))
    write_failed(nf, -1, start, label_bytes, too_long);
  const WordForm data = is_char_kind(ibuf[kLabelKind]) ? WordForm::Characters : WordForm::Numbers;
  if (!write_record(file, ibuf + kLabelWords, len - 8, data, too_long))
    write_failed(nf, -2, start, label_bytes, too_long);
  // The field is written out before the next one.
  if (!file.flush()) write_failed(nf, -1, start, label_bytes, too_long);
}

std::size_t encoded_field_bytes(const integer* ibuf) {
  integer len = 0, nwds = 0, npack = 0;
  lblchk(len, nwds, npack, ibuf);
  return static_cast<std::size_t>(8 + 8 * kLabelWords) + static_cast<std::size_t>(8 + 8 * (len - 8 > 0 ? len - 8 : 0));
}

void encode_field(const integer* ibuf, unsigned char* out, std::size_t& label_bytes, std::size_t& total_bytes) {
  integer len = 0, nwds = 0, npack = 0;
  lblchk(len, nwds, npack, ibuf);
  label_bytes = encode_record(ibuf, kLabelWords, WordForm::Label, out);
  const WordForm data = is_char_kind(ibuf[kLabelKind]) ? WordForm::Characters : WordForm::Numbers;
  total_bytes = label_bytes + encode_record(ibuf + kLabelWords, len - 8, data, out + label_bytes);
}

EncodedWrite try_write_encoded_field(integer nf, const unsigned char* bytes, std::size_t label_bytes,
                                     std::size_t total_bytes) {
  const UnitFile file_held = unit_file(nf);
  SeqFile& file = *file_held;
  EncodedWrite w;
  w.start = file.position();
  w.label_bytes = label_bytes;
  w.too_long = total_bytes - label_bytes - 8 > static_cast<std::size_t>(kMaxRecordWords) * 8;
  if (total_bytes <= SeqFile::kBlockBytes && !file.write_pending()) {
    // Both records and the write-out in one: what the buffered writes below
    // and the flush do for a field that fits the unit's buffer, whose one
    // write to the file can fail only as the flush's.
    if (!file.write_and_flush(bytes, total_bytes)) w.code = -1;
  } else if (!file.write(bytes, label_bytes)) {
    w.code = -1;
  } else if (w.too_long || !file.write(bytes + label_bytes, total_bytes - label_bytes)) {
    w.code = -2;
  } else if (!file.flush()) {  // the field is written out before the next one
    w.code = -1;
  }
  return w;
}

void report_write_failure(integer nf, const EncodedWrite& w) {
  write_failed(nf, w.code, w.start, w.label_bytes, w.too_long);
}

void write_encoded_field(integer nf, const unsigned char* bytes, std::size_t label_bytes, std::size_t total_bytes) {
  const EncodedWrite w = try_write_encoded_field(nf, bytes, label_bytes, total_bytes);
  if (w.code != 0) report_write_failure(nf, w);
}

void putfld2(integer nf, real* g, integer* ibuf, integer maxpk) {
  const RecordLabel label = RecordLabel::from(ibuf);
  recpk2(ibuf, maxpk, g);
  recput(nf, ibuf);
  label.copy_to(ibuf);
}

}  // namespace nephrun
