#include "jobctl/seqfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nephrun {

namespace {

constexpr std::size_t kReadBlock = 1 << 20;
constexpr std::size_t kWriteBlock = SeqFile::kBlockBytes;

}  // namespace

bool write_all(int fd, const char* p, std::size_t n, int& err) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // A write interrupted by a signal before storing anything leaves p and n correct, so it is
      // simply repeated.
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

SeqFile::SeqFile(int fd, std::string path, UnitForm form, bool owns_fd, bool appending)
    : fd_(fd),
      path_(std::move(path)),
      form_(form),
      owns_fd_(owns_fd),
      appending_(appending),
      rbuf_(nullptr),
      wbuf_(nullptr) {
  struct stat st;
  // Only a regular file is repositioned or cut; for a pipe or terminal file_pos_ merely counts the
  // bytes transferred.
  seekable_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  if (seekable_) {
    off_t here = ::lseek(fd_, 0, SEEK_CUR);
    file_pos_ = here > 0 ? static_cast<std::uint64_t>(here) : 0;
  }
}

SeqFile::~SeqFile() {
  flush();
  if (owns_fd_) ::close(fd_);
  std::free(rbuf_);
  std::free(wbuf_);
}

std::string SeqFile::error_text() const { return errno_ ? std::strerror(errno_) : std::string(); }

std::uint64_t SeqFile::logical_position() const {
  // With 100 bytes fetched from the start and 10 handed out, file_pos_ is 100 and the position is
  // 100 - (100 - 10) = 10.
  if (mode_ == Mode::Reading) return file_pos_ - (rlen_ - rpos_);
  if (mode_ == Mode::Writing) return file_pos_ + wlen_;
  return file_pos_;
}

std::uint64_t SeqFile::size() const {
  struct stat st;
  if (!seekable_ || ::fstat(fd_, &st) != 0) return 0;
  std::uint64_t on_disk = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t end = logical_position();
  // Pending bytes are not on disk yet: 100 bytes stored and 20 buffered at the end give 120.
  return on_disk > end ? on_disk : end;
}

void SeqFile::drop_read_buffer() {
  if (mode_ != Mode::Reading) return;
  std::size_t unread = rlen_ - rpos_;
  if (unread > 0 && seekable_) {
    ::lseek(fd_, -static_cast<off_t>(unread), SEEK_CUR);
    file_pos_ -= unread;
  }
  rlen_ = rpos_ = 0;
  mode_ = Mode::Idle;
}

std::size_t SeqFile::read(void* dst, std::size_t n) {
  if (mode_ == Mode::Writing && !flush()) return 0;
  if (mode_ != Mode::Reading) {
    mode_ = Mode::Reading;
    rlen_ = rpos_ = 0;
  }
  if (!rbuf_) rbuf_ = static_cast<char*>(std::malloc(kReadBlock));
  // Out of memory for the buffer: a failed read, as the caller reports one.
  if (!rbuf_) {
    errno_ = ENOMEM;
    return 0;
  }
  char* out = static_cast<char*>(dst);
  std::size_t done = 0;
  // One read(2) into `to`; false at the end of the file or on a failure.
  auto fill = [&](char* to, std::size_t want, std::size_t& got) {
    for (;;) {
      ssize_t r = ::read(fd_, to, want);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) errno_ = errno;
      if (r <= 0) return false;
      file_pos_ += static_cast<std::uint64_t>(r);
      got = static_cast<std::size_t>(r);
      return true;
    }
  };
  while (done < n) {
    if (rpos_ == rlen_) {
      std::size_t got = 0;
      if (n - done >= kReadBlock) {
        // Large request: straight into the caller's memory.
        if (!fill(out + done, n - done, got)) return done;
        done += got;
        continue;
      }
      if (!fill(rbuf_, kReadBlock, got)) return done;
      rlen_ = got;
      rpos_ = 0;
    }
    std::size_t take = rlen_ - rpos_;
    if (take > n - done) take = n - done;
    std::memcpy(out + done, rbuf_ + rpos_, take);
    rpos_ += take;
    done += take;
  }
  return done;
}

bool SeqFile::skip(std::uint64_t n) {
  if (mode_ == Mode::Writing && !flush()) return false;
  if (mode_ == Mode::Reading) {
    std::size_t buffered = rlen_ - rpos_;
    if (n <= buffered) {
      rpos_ += static_cast<std::size_t>(n);
      return true;
    }
    n -= buffered;
    rpos_ = rlen_ = 0;
  }
  mode_ = Mode::Reading;
  if (seekable_) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      errno_ = errno;
      return false;
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // file_pos_ already lies past the buffered bytes, which were taken off n. At file_pos_ 1000
    // with 100 bytes unread, skipping 250 leaves n = 150 and a target of 1150, which is 900 + 250.
    std::uint64_t target = file_pos_ + n;
    // The first test catches a sum that wrapped around. The second is needed because lseek accepts
    // an offset beyond the end of the file.
    if (target < file_pos_ || target > size) {
      ::lseek(fd_, static_cast<off_t>(size), SEEK_SET);
      file_pos_ = size;
      return false;
    }
    if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) {
      errno_ = errno;
      return false;
    }
    file_pos_ = target;
    return true;
  }
  char scratch[65536];
  while (n > 0) {
    std::size_t want = n < sizeof scratch ? static_cast<std::size_t>(n) : sizeof scratch;
    std::size_t got = read(scratch, want);
    if (got < want) return false;
    n -= got;
  }
  return true;
}

bool SeqFile::at_end() {
  if (mode_ == Mode::Reading && rpos_ < rlen_) return false;
  char c;
  // A one-byte request goes through the read buffer, so the byte can be given back even on a pipe.
  // A failed read also counts as the end here.
  if (read(&c, 1) == 0) return true;
  --rpos_;  // a byte was buffered: give it back
  return false;
}

bool SeqFile::read_line(std::string& line) {
  line.clear();
  bool any = false;
  char c;
  while (read(&c, 1) == 1) {
    any = true;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return any;
}

bool SeqFile::begin_write() {
  if (errno_ != 0) return false;
  if (mode_ == Mode::Writing) return true;
  // A file that could be opened for reading only: the reason it cannot be
  // written is the one the system gives for opening it to write.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
    const int probe = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    errno_ = probe < 0 ? errno : EBADF;
    if (probe >= 0) ::close(probe);
    return false;
  }
  drop_read_buffer();
  if (!wbuf_) wbuf_ = static_cast<char*>(std::malloc(kWriteBlock));
  if (!wbuf_) {
    errno_ = ENOMEM;
    return false;
  }
  if (seekable_ && !appending_) {
    // A sequential write leaves the written record last in the file. A file
    // that already ends here is left alone: ext4 marks a file cut to length
    // 0 for writing out in full when it is closed (its guard for files
    // replaced by truncation), which a new output would otherwise pay at
    // the end of every run.
    struct stat st;
    const bool ends_here = ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == file_pos_;
    if (!ends_here && ::ftruncate(fd_, static_cast<off_t>(file_pos_)) != 0) {
      errno_ = errno;
      return false;
    }
  }
  mode_ = Mode::Writing;
  wlen_ = 0;
  return true;
}

bool SeqFile::write(const void* src, std::size_t n) {
  if (!begin_write()) return false;
  const char* p = static_cast<const char*>(src);
  // With 1048000 bytes pending, 1000 more would pass 1048576, so the pending bytes go out first
  // and the new ones start an empty buffer.
  if (wlen_ + n > kWriteBlock) {
    if (!flush()) return false;
    mode_ = Mode::Writing;
    if (n >= kWriteBlock) {
      if (!write_all(fd_, p, n, errno_)) return false;
      file_pos_ += n;
      return true;
    }
  }
  std::memcpy(wbuf_ + wlen_, p, n);
  wlen_ += n;
  return true;
}

bool SeqFile::write_and_flush(const void* src, std::size_t n) {
  if (!begin_write()) return false;
  if (wlen_ != 0 || n > kWriteBlock) return write(src, n) && flush();
  // What the copy into the empty buffer and its flush would write, in the
  // same one write_all.
  if (!write_all(fd_, static_cast<const char*>(src), n, errno_)) return false;
  file_pos_ += n;
  return true;
}

bool SeqFile::write_line(std::string_view line) {
  if (!write(line.data(), line.size())) return false;
  return write("\n", 1);
}

bool SeqFile::flush() {
  if (mode_ != Mode::Writing) return errno_ == 0;
  bool good = errno_ == 0;
  if (good && wlen_ > 0) good = write_all(fd_, wbuf_, wlen_, errno_);
  if (good) file_pos_ += wlen_;
  // The pending bytes are dropped even after a failure, so the destructor does not try them again.
  // The mode stays Writing, so following writes skip the cut in begin_write.
  wlen_ = 0;
  return good;
}

void SeqFile::emergency_flush() {
  if (mode_ != Mode::Writing || wlen_ == 0 || errno_ != 0) return;
  // The error goes to a local variable, leaving errno_ as it was; clearing wlen_ afterwards keeps
  // a later flush from writing the same bytes twice.
  int err = 0;
  if (write_all(fd_, wbuf_, wlen_, err)) file_pos_ += wlen_;
  wlen_ = 0;
}

void SeqFile::rewind() {
  flush();
  rlen_ = rpos_ = 0;
  // Idle sends the next write through begin_write, which cuts a regular file that is not appending
  // to length 0. An earlier error stays set.
  mode_ = Mode::Idle;
  if (seekable_) {
    ::lseek(fd_, 0, SEEK_SET);
    file_pos_ = 0;
  }
}

bool SeqFile::truncate_here() {
  if (!flush()) return false;
  // Together with the flush this makes file_pos_ the caller's position; it has to precede the
  // change to Idle, as it acts only in Reading mode.
  drop_read_buffer();
  mode_ = Mode::Idle;
  if (seekable_ && ::ftruncate(fd_, static_cast<off_t>(file_pos_)) != 0) {
    errno_ = errno;
    return false;
  }
  return true;
}

}  // namespace nephrun
