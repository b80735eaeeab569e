// Reading a field at a byte offset: the framing rules of the record
// library, applied to bytes read with pread(2).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "recio/internal.h"
#include "recio/recio.h"

namespace nephrun {

using namespace recio_detail;

namespace {

// Checks and loads a single field at a given byte offset, leaving the descriptor's own position
// alone. look() frames the label record, derives the field's length from the label, then frames
// the data record, and notes the first fault it meets in a FieldLook. read() takes a Found look
// and fetches the payload by the offsets stored there, without checking the markers again. Both go
// through bytes(), whose window and error_ they share, so a pointer it returns must be used up
// before the next call.
constexpr std::uint64_t kMarker = 4;
constexpr std::uint64_t kLabelBytes = 8 * kLabelWords;

}  // namespace

// Each high byte is widened before its shift, as a byte of 0x80 or more shifted by 24 would not
// fit a signed int. Bytes 00 00 00 40 give 64.
std::uint32_t record_marker(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// A failed read is placed at the label's offset, even when it happened in the data record.
std::uint64_t FieldLook::damage_offset() const {
  switch (damage) {
    case FieldDamage::NoDataRecord:
    case FieldDamage::DataFrame:
    case FieldDamage::ShortData:
      return data_at;
    default:
      return offset;
  }
}

std::string FieldLook::reason() const {
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  // frame counts only for these two damages: a failed read can also leave it at CutMarker, and
  // would otherwise be described as a file that ends early.
  if (damage == FieldDamage::LabelFrame || damage == FieldDamage::DataFrame) {
    switch (frame) {
      case RecordFrame::Whole:
        break;
      case RecordFrame::CutMarker:
        return "the file ends inside a length marker";
      case RecordFrame::BadMarker:
        return "a length marker of " + n(first) + " bytes, not a whole number of 64-bit words below 2 GiB";
      case RecordFrame::CutRecord:
        return "the file ends " + n(first) + " bytes into a record of " + n(second) + " bytes";
      case RecordFrame::MarkersDiffer:
        return "the length markers around the record differ (" + n(first) + " and " + n(second) + " bytes)";
    }
  }
  switch (damage) {
    case FieldDamage::ShortLabel:
      return "a label record of " + n(first) + " words, 8 needed";
    case FieldDamage::BadDensity:
      return "a label of packing density " + std::to_string(label.pack()) + ", outside 0 ... 32";
    case FieldDamage::BadDimensions:
      return "a label of dimensions " + std::to_string(label.dim1()) + " x " + std::to_string(label.dim2()) +
             ", which describe no record";
    case FieldDamage::NoDataRecord:
      return "the file ends after the label record at byte offset " + n(offset) + ": no data record";
    case FieldDamage::ShortData:
      return "a data record of " + n(first) + " words, where the label needs " + n(second);
    case FieldDamage::ReadFailed:
      return std::string("cannot read: ") + std::strerror(error);
    default:
      return "";
  }
}

const unsigned char* RecordReader::bytes(std::uint64_t at, std::size_t n, std::size_t ahead) {
  // Subtracting after the first test keeps a huge n from wrapping at + n round to a small number.
  if (at > size_ || n > size_ - at) return nullptr;
  std::vector<unsigned char>& window = *window_;
  // With 80 bytes held from offset 100, a request for 4 bytes at 168 is served from index 68, with
  // no read.
  if (at >= window_at_ && at - window_at_ <= window.size() && n <= window.size() - (at - window_at_))
    return window.data() + (at - window_at_);
  const std::size_t want = static_cast<std::size_t>(min_of<std::uint64_t>(max_of(n, ahead), size_ - at));
  window.resize(want);
  std::size_t done = 0;
  while (done < want) {
    const ssize_t r = ::pread(fd_, window.data() + done, want - done, static_cast<off_t>(at + done));
    // A signal interrupted the call before any byte arrived, so the same range is asked for again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error_ = errno;
      break;
    }
    // The file is now shorter than size_; what did arrive may still be enough for the caller.
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  if (counted_) counted_->fetch_add(done, std::memory_order_relaxed);
  // Cut to the bytes that really arrived, so that a later hit cannot return unread ones.
  window.resize(done);
  window_at_ = at;
  // Falling short of `want` is no failure as long as n bytes came. An error left in error_ fails
  // every refill, which is why the public entry points clear it first.
  return error_ == 0 && done >= n ? window.data() : nullptr;
}

// The framing of the record at `at`: Whole with its content length, or how
// it fails (the numbers in look.first and look.second).
RecordFrame RecordReader::frame(std::uint64_t at, std::size_t ahead, std::uint32_t& length, FieldLook& look) {
  const unsigned char* head = bytes(at, kMarker, ahead);
  if (!head) return RecordFrame::CutMarker;
  length = record_marker(head);
  if (!marker_frames_words(length)) {
    look.first = length;
    return RecordFrame::BadMarker;
  }
  // The sum is taken in 64 bits. With 50 bytes left and a marker of 72, first is 50 and second is
  // 80, both markers included.
  if (size_ - at < kMarker + length + kMarker) {
    look.first = size_ - at;
    look.second = kMarker + length + kMarker;
    return RecordFrame::CutRecord;
  }
  const unsigned char* tail = bytes(at + kMarker + length, kMarker, ahead);
  if (!tail) {  // the file was cut since its size was taken
    look.first = size_ - at;
    look.second = kMarker + length + kMarker;
    return RecordFrame::CutRecord;
  }
  if (record_marker(tail) != length) {
    look.first = length;
    look.second = record_marker(tail);
    return RecordFrame::MarkersDiffer;
  }
  return RecordFrame::Whole;
}

FieldLook RecordReader::look(std::uint64_t at, std::size_t ahead) {
  FieldLook f;
  f.offset = at;
  error_ = 0;
  // Only the exact end is a normal end; an offset beyond it fails in frame() as CutMarker.
  if (at == size_) return f;
  f.status = ReadStatus::Damaged;
  // A read error takes precedence over the given damage, because bytes() returns nullptr for a
  // failed read and a cut file alike.
  const auto failed = [&](FieldDamage damage) {
    f.damage = error_ != 0 ? FieldDamage::ReadFailed : damage;
    f.error = error_;
    return f;
  };

  std::uint32_t label_bytes = 0;
  f.frame = frame(at, ahead, label_bytes, f);
  if (f.frame != RecordFrame::Whole) return failed(FieldDamage::LabelFrame);
  if (label_bytes < kLabelBytes) {
    f.first = label_bytes / 8;
    return failed(FieldDamage::ShortLabel);
  }
  // Fetched again because checking the trailing marker may have moved the window.
  const unsigned char* words = bytes(at + kMarker, kLabelBytes, ahead);
  if (!words) return failed(FieldDamage::LabelFrame);
  for (int i = 0; i < kLabelWords; ++i) f.label.words[static_cast<std::size_t>(i)] = word_from_be(words + 8 * i);
  label_to_host(f.label.data());
  // Uses the marker's length, so a label record of more than 8 words is accepted and its extra
  // words passed over.
  f.data_at = at + kMarker + label_bytes + kMarker;
  switch (label_length(f.label.data(), f.len, f.nwds, f.npack)) {
    case LabelCheck::Good:
      break;
    case LabelCheck::BadDensity:
      return failed(FieldDamage::BadDensity);
    case LabelCheck::BadDimensions:
      return failed(FieldDamage::BadDimensions);
  }
  if (f.data_at >= size_) return failed(FieldDamage::NoDataRecord);
  std::uint32_t data_bytes = 0;
  f.frame = frame(f.data_at, ahead, data_bytes, f);
  if (f.frame != RecordFrame::Whole) return failed(FieldDamage::DataFrame);
  // Only too few words are damage: with len 108 the label needs 100, so 96 fail and 104 pass.
  if (data_bytes / 8 < static_cast<std::uint64_t>(f.len - kLabelWords)) {
    f.first = data_bytes / 8;
    f.second = static_cast<std::uint64_t>(f.len - kLabelWords);
    return failed(FieldDamage::ShortData);
  }
  f.end = f.data_at + kMarker + data_bytes + kMarker;
  f.status = ReadStatus::Found;
  return f;
}

bool RecordReader::read(const FieldLook& field, std::vector<integer>& record, int& error) {
  error_ = 0;
  const std::size_t data_words = static_cast<std::size_t>(field.len - kLabelWords);
  // Asking for the whole record's length ahead lets one refill cover the payload and its trailing
  // marker.
  const unsigned char* data = bytes(field.data_at + kMarker, 8 * data_words, field.end - field.data_at);
  error = error_;
  // record is left untouched on failure; error stays 0 when the bytes are missing without a failed
  // read.
  if (field.status != ReadStatus::Found || !data) return false;
  record.resize(static_cast<std::size_t>(field.len));
  field.label.copy_to(record.data());
  integer* payload = record.data() + kLabelWords;
  for (std::size_t i = 0; i < data_words; ++i) payload[i] = word_from_be(data + 8 * i);
  // Text words were converted as numbers like the rest, so their bytes are put back in reading
  // order here.
  if (is_char_kind(field.label.kind()))
    for (std::size_t i = 0; i < data_words; ++i) swap_charword(payload[i]);
  return true;
}

}  // namespace nephrun
