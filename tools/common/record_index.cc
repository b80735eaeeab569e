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

const IndexedField* RecordIndex::at(std::uint64_t offset) const {
  auto it = std::lower_bound(fields.begin(), fields.end(), offset,
                             [](const IndexedField& f, std::uint64_t o) { return f.offset < o; });
  return it == fields.end() || it->offset != offset ? nullptr : &*it;
}

namespace {

// An open regular file and a reader of its fields, whose reads are counted.
struct CountedFile {
  explicit CountedFile(const std::string& path) : fd(open_regular(path, size)), reader(fd, size) {
    reader.count_into(&bytes_read_total);
  }
  ~CountedFile() { ::close(fd); }
  CountedFile(const CountedFile&) = delete;
  CountedFile& operator=(const CountedFile&) = delete;

  std::uint64_t size = 0;
  int fd;
  RecordReader reader;
};

[[noreturn]] void cannot_read(const std::string& path, const FieldLook& f) {
  throw RecordError(path + ": " + f.reason());
}

}  // namespace

RecordIndex index_record_file(const std::string& path) {
  CountedFile file(path);
  RecordIndex index;
  index.path = path;
  index.size = file.size;

  // A file that does not begin as a record file is told apart by its first
  // bytes (more of them only then, to say what it is).
  if (index.size > 0) {
    const auto head = [&](std::uint64_t most) {
      const std::size_t n = static_cast<std::size_t>(min_of(index.size, most));
      const unsigned char* bytes = file.reader.peek(0, n);
      if (!bytes) {
        throw RecordError(path + ": cannot read: " +
                          (file.reader.error() != 0 ? std::strerror(file.reader.error()) : "the file was cut as it was read"));
      }
      return std::string_view(reinterpret_cast<const char*>(bytes), n);
    };
    if (!not_a_record_file(head(4)).empty())
      throw NotRecordFile(path + ": not a packed record file: " + not_a_record_file(head(512)));
  }

  std::uint64_t at = 0;
  while (at < index.size) {
    const FieldLook f = file.reader.look(at);
    if (f.damage == FieldDamage::ReadFailed) cannot_read(path, f);
    if (f.status != ReadStatus::Found) {
      const std::string message = field_damage_message(path, f);
      if (index.fields.empty()) throw NotRecordFile(message);
      index.damage = Damage{f.damage_offset(), f.reason(), message};
      break;
    }
    IndexedField field;
    field.offset = at;
    field.label = f.label;
    field.end = f.end;
    field.nwds = f.nwds;
    field.is_text = is_character_kind(f.label.kind());
    field.is_complex = is_complex_kind(f.label.kind());
    index.fields.push_back(field);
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
  const auto changed = [&] {
    return RecordError(path + ": the field at byte offset " + std::to_string(field.offset) +
                       " is not there any more (the file changed)");
  };
  // The field's bytes in one read, into a window each thread keeps for its
  // next reads; the field must be whole where the index found it, with the
  // label it found.
  thread_local std::vector<unsigned char> window;
  RecordReader reader(fd_, field.end, window);
  reader.count_into(&bytes_read_total);
  const FieldLook f = reader.look(field.offset, static_cast<std::size_t>(field.end - field.offset));
  if (f.damage == FieldDamage::ReadFailed) cannot_read(path, f);
  if (f.status != ReadStatus::Found || f.end != field.end || f.label != field.label || f.nwds != field.nwds)
    throw changed();
  int error = 0;
  if (!reader.read(f, record, error)) {
    if (error != 0) throw RecordError(path + ": cannot read: " + std::strerror(error));
    throw changed();
  }
}

void IndexedFile::read_values(const IndexedField& field, std::vector<real>& values) const {
  std::vector<integer> record;
  read_record(field, record);
  unpack_record(record, values);
}

std::uint64_t record_bytes_read() { return bytes_read_total.load(std::memory_order_relaxed); }

}  // namespace nephrun::tools
