/*
 * Handles packed record files in two ways. The raw way cuts the bytes into records framed by their
 * big-endian length on both sides, pairs them as label and data, and writes edited pairs back with
 * fresh markers. The other way lets the record library read the file on a unit of this process and
 * turns a run end inside it into an exception. That second way uses static buffers and
 * process-wide settings, so two such reads must not overlap.
 */
#include "support/record_file.h"

#include <cstring>
#include <stdexcept>

#include "jobctl/units.h"
#include "jobctl/run_end_hook.h"
#include "recio/recio.h"
#include "support/test_support.h"

namespace nephrun::testing {

namespace {

std::uint64_t be64(const unsigned char* b) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | b[i];
  return u;
}

void put_be64(std::uint64_t u, char* b) {
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
}

// The unit the library reader uses in this process.
constexpr integer kReaderUnit = 41;

struct ReaderEnded {};
// The exception unwinds out of the reader to the catch in read_fields_through_library, so control
// never returns to the code that asked for the run end.
void throw_reader_end(int) { throw ReaderEnded{}; }

std::uint32_t be32(const unsigned char* b) {
  // The bytes are widened to unsigned before the shift; a first byte of 0x80 or more would
  // otherwise be shifted into the sign bit of an int.
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Words 0 and 2 hold characters and keep their file byte order; swapping them as integers would
// reverse the names on a little-endian host.
bool is_char_word(int k) { return k == 0 || k == 2; }

std::vector<std::string> records_of(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (pos + 4 > bytes.size()) throw std::runtime_error("cut marker");
    auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::uint32_t n = be32(b + pos);
    // A record takes n + 8 bytes, so 72 for a 64-byte label. Checking this first keeps the read of
    // the trailing marker inside the buffer.
    if (pos + 8 + n > bytes.size()) throw std::runtime_error("cut record");
    if (be32(b + pos + 4 + n) != n) throw std::runtime_error("bad trailing marker");
    out.push_back(bytes.substr(pos + 4, n));
    pos += 8 + n;
  }
  return out;
}

}  // namespace

std::string RawField::name() const {
  char c[8];
  // The name is the first half of the word; the other four characters are dropped.
  std::memcpy(c, &label[2], 8);
  return std::string(c, 4);
}

std::int64_t RawField::data_word(std::size_t k) const {
  return static_cast<std::int64_t>(be64(reinterpret_cast<const unsigned char*>(data.data()) + 8 * k));
}

double RawField::data_real(std::size_t k) const {
  std::int64_t w = data_word(k);
  double v;
  std::memcpy(&v, &w, 8);
  return v;
}

void RawField::set_data_real(std::size_t k, double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  // Overwrites eight bytes in place, so the record's length is unchanged; k must be below
  // data_words().
  put_be64(u, data.data() + 8 * k);
}

std::vector<RawField> read_fields(const std::string& path) {
  std::vector<std::string> recs = records_of(read_file(path));
  if (recs.size() % 2 != 0) throw std::runtime_error("label without data record in " + path);
  std::vector<RawField> fields;
  for (std::size_t r = 0; r < recs.size(); r += 2) {
    // Eight words of 8 bytes. A data record standing where a label belongs is caught here too,
    // unless it also has 64 bytes.
    if (recs[r].size() != 64) throw std::runtime_error("label record of wrong length in " + path);
    RawField f;
    auto* b = reinterpret_cast<const unsigned char*>(recs[r].data());
    for (int k = 0; k < 8; ++k) {
      if (is_char_word(k))
        std::memcpy(&f.label[k], b + 8 * k, 8);
      else
        f.label[k] = static_cast<std::int64_t>(be64(b + 8 * k));
    }
    f.data = recs[r + 1];
    fields.push_back(std::move(f));
  }
  return fields;
}

std::string be_word(std::uint64_t word) {
  std::string b(8, '\0');
  put_be64(word, b.data());
  return b;
}

std::string be_marker(std::uint32_t length) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return b;
}

std::string frame_record(const std::string& content) {
  const std::string marker = be_marker(static_cast<std::uint32_t>(content.size()));
  return marker + content + marker;
}

void write_fields(const std::string& path, const std::vector<RawField>& fields) {
  std::string bytes;
  for (const auto& f : fields) {
    std::string label(64, '\0');
    // Mirrors the conversion in read_fields, so a field that was not edited goes back to the same
    // bytes.
    for (int k = 0; k < 8; ++k) {
      if (is_char_word(k))
        std::memcpy(label.data() + 8 * k, &f.label[k], 8);
      else
        put_be64(static_cast<std::uint64_t>(f.label[k]), label.data() + 8 * k);
    }
    bytes += frame_record(label) + frame_record(f.data);
  }
  write_file(path, bytes);
}

std::vector<std::size_t> record_offsets(const std::string& path) {
  std::string bytes = read_file(path);
  std::vector<std::size_t> offsets;
  std::size_t pos = 0;
  auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  // Follows the leading markers only and does not compare the trailing ones. A 64-byte label and a
  // 16-byte data record give 0, 72 and 96.
  while (pos + 4 <= bytes.size()) {
    offsets.push_back(pos);
    pos += 8 + be32(b + pos);
  }
  offsets.push_back(bytes.size());
  return offsets;
}

long read_fields_through_library(const std::string& path,
                                 const std::function<void(const std::int64_t*, const double*, long)>& each,
                                 std::string* why) {
  // A run end inside the reader returns here; its messages go nowhere.
  static const bool ready = [] {
    // Done on the first call only, and nothing here restores the hook or unit 6 afterwards.
    set_run_end_hook(throw_reader_end);
    connect_unit(6, "/dev/null", UnitForm::Text);
    return true;
  }();
  (void)ready;
  // Each field overwrites the one before, so the callback must copy whatever it wants to keep.
  static integer buf[8 + maxx];
  static real values[maxx];
  long fields = 0;
  long result = -1;
  try {
    connect_unit(kReaderUnit, path, UnitForm::Binary);
    for (;;) {
      bool ok = false;
      ReadStatus status = getfld2(kReaderUnit, values, -1, -1, 0, -1, buf, maxx, ok);
      if (status == ReadStatus::Found) {
        ++fields;
        integer len = 0, nwds = 0, npack = 0;
        lblchk(len, nwds, npack, buf);
        each(buf, values, static_cast<long>(nwds));
        continue;
      }
      if (status == ReadStatus::EndOfFile) {
        result = fields;
      } else if (why) {
        *why = "damaged after " + std::to_string(fields) + " whole fields";
      }
      break;
    }
  } catch (const ReaderEnded&) {
    if (why) *why = "the reader ended the run after " + std::to_string(fields) + " fields";
  }
  // Reached after the normal loop exit and after a caught run end, so the unit is closed before
  // the next file is connected to it.
  close_unit(kReaderUnit);
  return result;
}

}  // namespace nephrun::testing
