#include "common/record_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "jobctl/namewords.h"
#include "recio/recio.h"

namespace nephrun::tools {

namespace {

std::atomic<std::uint64_t> bytes_read_total{0};

constexpr std::uint64_t kMarker = 4;
constexpr std::uint64_t kLabelBytes = 8 * kLabelWords;
// What one look at a field's start takes: the label record framed and the
// data record's first marker; the next label follows the data record's last
// marker, so one read serves both.
constexpr std::size_t kLook = kMarker + kMarker + kLabelBytes + kMarker + kMarker;

std::uint32_t marker_value(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The label whose words start at `bytes`, in host form.
RecordLabel label_from_file(const unsigned char* bytes) {
  RecordLabel label;
  for (int i = 0; i < kLabelWords; ++i) label.words[static_cast<std::size_t>(i)] = word_from_be(bytes + 8 * i);
  label_from_record(label.data());
  return label;
}

}  // namespace

// Opens `path` for reading: a regular file only. Without blocking, so that a
// named pipe is refused instead of waiting for a writer (a regular file
// reads the same either way).
int open_regular(const std::string& path, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    const std::string message = path + ": cannot open: " + std::strerror(err);
    if (err == ENOENT) throw MissingFile(message);
    throw RecordError(message);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw RecordError(path + ": cannot open: " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw RecordError(path + ": cannot open: " + (S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file"));
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

namespace {

// n bytes at `at` into `to`; the number read (fewer at the end of the file).
std::size_t read_at(int fd, const std::string& path, unsigned char* to, std::size_t n, std::uint64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, to + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw RecordError(path + ": cannot read: " + std::strerror(errno));
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  bytes_read_total.fetch_add(done, std::memory_order_relaxed);
  return done;
}

// An open file read by positioned reads, with a window of the last bytes read.
class PositionedFile {
 public:
  explicit PositionedFile(const std::string& path) : path_(path), fd_(open_regular(path, size_)) {}
  ~PositionedFile() { ::close(fd_); }
  PositionedFile(const PositionedFile&) = delete;
  PositionedFile& operator=(const PositionedFile&) = delete;

  std::uint64_t size() const { return size_; }

  // The n bytes at `at`, or nullptr when the file ends first. At least
  // `ahead` bytes are read at a time, where the file holds them.
  const unsigned char* bytes(std::uint64_t at, std::size_t n, std::size_t ahead = 0) {
    if (at > size_ || n > size_ - at) return nullptr;
    if (at >= window_at_ && at - window_at_ + n <= window_.size()) return window_.data() + (at - window_at_);
    const std::size_t want = static_cast<std::size_t>(min_of<std::uint64_t>(max_of(n, ahead), size_ - at));
    window_.resize(want);
    const std::size_t done = read_at(fd_, path_, window_.data(), want, at);
    window_.resize(done);
    window_at_ = at;
    return done >= n ? window_.data() : nullptr;
  }

 private:
  std::string path_;
  std::uint64_t size_ = 0;
  int fd_ = -1;
  std::vector<unsigned char> window_;
  std::uint64_t window_at_ = 0;
};

// The framing of the record starting at `at`: its content length, checked
// against the file's size and its trailing marker. An empty optional with
// `why` set when the record is not whole.
std::optional<std::uint64_t> framed_record(PositionedFile& file, std::uint64_t at, std::string& why) {
  const unsigned char* head = file.bytes(at, kMarker, kLook);
  if (!head) {
    why = "the file ends inside a length marker";
    return std::nullopt;
  }
  const std::uint32_t length = marker_value(head);
  if ((length & 0x80000000u) != 0 || length % 8 != 0) {
    why = "a length marker of " + std::to_string(length) + " bytes, not a whole number of 64-bit words below 2 GiB";
    return std::nullopt;
  }
  if (file.size() - at < kMarker + length + kMarker) {
    why = "the file ends " + std::to_string(file.size() - at) + " bytes into a record of " +
          std::to_string(kMarker + length + kMarker) + " bytes";
    return std::nullopt;
  }
  const unsigned char* tail = file.bytes(at + kMarker + length, kMarker, kLook);
  if (marker_value(tail) != length) {
    why = "the length markers around the record differ (" + std::to_string(length) + " and " +
          std::to_string(marker_value(tail)) + " bytes)";
    return std::nullopt;
  }
  return length;
}

}  // namespace

const IndexedField* RecordIndex::at(std::uint64_t offset) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), offset,
                             [](const IndexedField& f, std::uint64_t o) { return f.offset < o; });
  return it == fields.end() || it->offset != offset ? nullptr : &*it;
}

RecordIndex index_record_file(const std::string& path) {
  PositionedFile file(path);
  RecordIndex index;
  index.path = path;
  index.size = file.size();
  static const integer labl = nc4to8("LABL"), chr = nc4to8("CHAR"), spec = nc4to8("SPEC"), four = nc4to8("FOUR");
  const std::string where = path + ": ";

  // A file that does not begin as a record file is told apart by its first
  // bytes (more of them only then, to say what it is).
  if (index.size > 0) {
    const unsigned char* head = file.bytes(0, static_cast<std::size_t>(min_of(index.size, kMarker)), kLook);
    std::string why = not_a_record_file(std::string_view(reinterpret_cast<const char*>(head),
                                                         static_cast<std::size_t>(min_of(index.size, kMarker))));
    if (!why.empty()) {
      const std::size_t n = static_cast<std::size_t>(min_of(index.size, std::uint64_t{512}));
      head = file.bytes(0, n);
      why = not_a_record_file(std::string_view(reinterpret_cast<const char*>(head), n));
      throw NotRecordFile(where + "not a packed record file: " + why);
    }
  }

  std::uint64_t at = 0;
  auto damaged = [&](std::uint64_t offset, std::string why, std::string message) {
    if (index.fields.empty()) throw NotRecordFile(message);
    index.damage = Damage{offset, std::move(why), std::move(message)};
  };
  // The tools' messages: a label record that is not whole, a label that
  // describes no field, a data record that is not whole.
  auto label_damage = [&](std::uint64_t offset) { return where + "damaged record at byte offset " + std::to_string(offset); };
  while (at < index.size) {
    std::string why;
    const std::optional<std::uint64_t> label_length_bytes = framed_record(file, at, why);
    if (!label_length_bytes) {
      damaged(at, why, label_damage(at));
      break;
    }
    if (*label_length_bytes < kLabelBytes) {
      damaged(at, "a label record of " + std::to_string(*label_length_bytes / 8) + " words, 8 needed", label_damage(at));
      break;
    }
    IndexedField f;
    f.offset = at;
    f.label = label_from_file(file.bytes(at + kMarker, kLabelBytes, kLook));
    const std::string what = " (" + label_text(f.label) + ")";
    const std::string label_at = where + "record label at byte offset " + std::to_string(at) + what + ": ";
    integer len = 0, nwds = 0, npack = 0;
    const LabelCheck check = label_length(f.label.data(), len, nwds, npack);
    if (check == LabelCheck::BadDensity) {
      damaged(at, "a label of packing density " + std::to_string(f.label.pack()) + ", outside 0 ... 32",
              label_at + "packing density " + std::to_string(f.label.pack()) + " is outside 0 ... 32");
      break;
    }
    if (check == LabelCheck::BadDimensions) {
      const std::string dims = std::to_string(f.label.dim1()) + " x " + std::to_string(f.label.dim2());
      damaged(at, "a label of dimensions " + dims + ", which describe no record",
              label_at + "dimensions " + dims + " describe no record");
      break;
    }
    const std::uint64_t data_at = at + kMarker + *label_length_bytes + kMarker;
    const std::string data_damage = where + "damaged data record at byte offset " + std::to_string(data_at) + what;
    if (data_at >= index.size) {
      damaged(data_at, "the file ends after the label record at byte offset " + std::to_string(at) + ": no data record",
              where + "the file ends after the record label at byte offset " + std::to_string(at) + what +
                  ": no data record");
      break;
    }
    const std::optional<std::uint64_t> data_bytes = framed_record(file, data_at, why);
    if (!data_bytes) {
      damaged(data_at, why, data_damage);
      break;
    }
    if (*data_bytes / 8 < static_cast<std::uint64_t>(len - kLabelWords)) {
      damaged(data_at, "a data record of " + std::to_string(*data_bytes / 8) + " words, where the label needs " +
                           std::to_string(len - kLabelWords),
              data_damage);
      break;
    }
    f.end = data_at + kMarker + *data_bytes + kMarker;
    f.nwds = nwds;
    const integer kind = f.label.kind();
    f.is_text = kind == labl || kind == chr;
    f.is_complex = kind == spec || kind == four;
    index.fields.push_back(f);
    at = f.end;
  }
  return index;
}

IndexedFile::IndexedFile(std::string path) : path_(std::move(path)) {
  std::uint64_t size = 0;
  fd_ = open_regular(path_, size);
}

IndexedFile::~IndexedFile() { ::close(fd_); }

void IndexedFile::read_record(const IndexedField& field, std::vector<integer>& record) const {
  const std::string& path = path_;
  if (field.is_text) throw RecordError(path + ": the field at byte offset " + std::to_string(field.offset) + " holds text");
  const std::uint64_t total = field.end - field.offset;
  auto changed = [&] {
    return RecordError(path + ": the field at byte offset " + std::to_string(field.offset) +
                       " is not there any more (the file changed)");
  };
  // The field's bytes, in a buffer each thread keeps for its next reads.
  thread_local std::vector<unsigned char> buffer;
  buffer.resize(static_cast<std::size_t>(total));
  if (read_at(fd_, path, buffer.data(), buffer.size(), field.offset) != buffer.size()) throw changed();
  const unsigned char* bytes = buffer.data();
  const std::uint32_t label_bytes = marker_value(bytes);
  if (label_bytes < kLabelBytes || kMarker + label_bytes + 3 * kMarker > total) throw changed();
  const RecordLabel label = label_from_file(bytes + kMarker);
  const unsigned char* data = bytes + kMarker + label_bytes + kMarker;
  const std::uint32_t data_bytes = marker_value(data);
  if (label != field.label || marker_value(bytes + kMarker + label_bytes) != label_bytes ||
      kMarker + label_bytes + 3 * kMarker + data_bytes != total ||
      marker_value(data + kMarker + data_bytes) != data_bytes) {
    throw changed();
  }
  integer len = 0, nwds = 0, npack = 0;
  if (label_length(label.data(), len, nwds, npack) != LabelCheck::Good || nwds != field.nwds ||
      static_cast<integer>(data_bytes / 8) < len - kLabelWords) {
    throw changed();
  }
  record.assign(static_cast<std::size_t>(len), 0);
  label.copy_to(record.data());
  for (integer i = 0; i < len - kLabelWords; ++i) {
    record[static_cast<std::size_t>(kLabelWords + i)] = word_from_be(data + kMarker + 8 * i);
  }
}

void IndexedFile::read_values(const IndexedField& field, std::vector<real>& values) const {
  std::vector<integer> record;
  read_record(field, record);
  unpack_record(record, values);
}

std::uint64_t record_bytes_read() { return bytes_read_total.load(std::memory_order_relaxed); }

}  // namespace nephrun::tools
