/*
 * Works out how long a NetCDF classic file must be by walking its header once from front to back.
 * classic_length checks the magic bytes, then passes one HeaderReader through the lists of
 * dimensions, attributes and variables; the reader's position is the shared state, so every field
 * must be read or skipped in the order of the layout. The sizes gathered for the variables then
 * give the furthest byte that holds data. check_classic_length compares that with the real size
 * and throws when the file is shorter.
 */
#include "nc2rec/classic_header.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/recfile.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

constexpr std::uint32_t kAbsent = 0, kDimensionTag = 0x0A, kVariableTag = 0x0B, kAttributeTag = 0x0C;
constexpr std::uint64_t kLongestName = 256;

// Sequential big-endian reads of the header, none past the file's end.
class HeaderReader {
 public:
  // The path is kept by reference and must outlive the reader. Throughout, at_ stays at or below
  // size_, so size_ - at_ cannot wrap.
  HeaderReader(int fd, std::uint64_t size, const std::string& path) : fd_(fd), size_(size), path_(path) {}
  std::uint64_t at() const { return at_; }
  int version = 1;

  std::uint32_t u32() {
    unsigned char b[4];
    get(b, 4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  std::uint64_t u64() {
    // The high half is read in a statement of its own because the order in which the operands of |
    // are evaluated is not fixed.
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  // A count or a length: 8 bytes in CDF-5, else 4.
  std::uint64_t count() { return version == 5 ? u64() : u32(); }
  void skip(std::uint64_t n) {
    // Comparing with the bytes left, rather than adding n to at_, keeps a huge n from wrapping
    // past the test.
    if (n > size_ - at_) cut();
    at_ += n;
  }
  void name() {
    const std::uint64_t n = count();
    // The limit is tested before padding, so padded cannot wrap here.
    if (n == 0 || n > kLongestName) damaged("a name of " + std::to_string(n) + " bytes");
    skip(padded(n));
  }
  // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8 thanks to the outer remainder. The
  // caller must keep n at or below UINT64_MAX - 3.
  static std::uint64_t padded(std::uint64_t n) { return n + (4 - n % 4) % 4; }
  [[noreturn]] void damaged(const std::string& what) const {
    throw ToolError(path_ + ": its NetCDF header is damaged at byte " + std::to_string(at_) + ": " + what);
  }

 private:
  void get(unsigned char* to, std::size_t n) {
    if (n > size_ - at_) cut();
    std::size_t done = 0;
    while (done < n) {
      // pread leaves the descriptor's own offset alone. It may return fewer bytes than asked for,
      // hence the loop; 0 means that the file ends before the size given.
      const ssize_t r = ::pread(fd_, to + done, n - done, static_cast<off_t>(at_ + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw ToolError(path_ + ": cannot read: " + std::strerror(errno));
      if (r == 0) cut();
      done += static_cast<std::size_t>(r);
    }
    at_ += n;
  }
  [[noreturn]] void cut() const {
    throw ToolError(path_ + ": the file is cut short: its NetCDF header goes on past its " + std::to_string(size_) +
                    " bytes");
  }
  int fd_;
  std::uint64_t size_, at_ = 0;
  const std::string& path_;
};

std::uint64_t type_bytes(std::uint32_t type, int version) {
  switch (type) {
    case 1:  // byte
    case 2:  // char
      return 1;
    case 3:  // short
      return 2;
    case 4:  // int
    case 5:  // float
      return 4;
    case 6:  // double
      return 8;
    default:
      break;
  }
  // The types from 7 on exist only in CDF-5. A result of 0 stands for an unknown type, which the
  // callers report as damage.
  if (version != 5) return 0;
  switch (type) {
    case 7:  // unsigned byte
      return 1;
    case 8:  // unsigned short
      return 2;
    case 9:  // unsigned int
      return 4;
    case 10:  // 64-bit int
    case 11:  // 64-bit unsigned int
      return 8;
    default:
      return 0;
  }
}

// The tag and the number of entries of a list; zero entries when absent.
std::uint64_t list_entries(HeaderReader& in, std::uint32_t tag, const char* what) {
  const std::uint32_t t = in.u32();
  const std::uint64_t n = in.count();
  // An absent list still takes up its tag and its count, so both are read before this test. A zero
  // tag with a count above zero is damage.
  if (t == kAbsent && n == 0) return 0;
  if (t != tag) in.damaged(std::string("no list of ") + what + " where one belongs");
  return n;
}

void skip_attributes(HeaderReader& in) {
  const std::uint64_t n = list_entries(in, kAttributeTag, "attributes");
  for (std::uint64_t a = 0; a < n; ++a) {
    in.name();
    const std::uint32_t type = in.u32();
    const std::uint64_t each = type_bytes(type, in.version);
    if (each == 0) in.damaged("an attribute of the unknown type " + std::to_string(type));
    const std::uint64_t values = in.count();
    std::uint64_t bytes = 0;
    // Three shorts make 6 bytes, skipped as 8. The second test leaves room for the padding.
    if (__builtin_mul_overflow(values, each, &bytes) || bytes > UINT64_MAX - 3) in.damaged("an attribute too long");
    in.skip(HeaderReader::padded(bytes));
  }
}

}  // namespace

std::optional<ClassicLength> classic_length(int fd, std::uint64_t size, const std::string& path) {
  unsigned char magic[4] = {0, 0, 0, 0};
  if (size < 4) return std::nullopt;
  std::size_t got = 0;
  while (got < 4) {
    const ssize_t r = ::pread(fd, magic + got, 4 - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    // A failed read means "not a classic file" here, not an error; HeaderReader would throw
    // instead.
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  if (std::memcmp(magic, "CDF", 3) != 0 || (magic[3] != 1 && magic[3] != 2 && magic[3] != 5)) return std::nullopt;
  ClassicLength out;
  out.version = magic[3];
  HeaderReader in(fd, size, path);
  in.version = out.version;
  in.skip(4);
  std::uint64_t records = in.count();
  // A streaming file has all bits of the count set, in the width of its version.
  const bool streaming = out.version == 5 ? records == UINT64_MAX : records == 0xFFFFFFFFu;
  if (streaming) records = 0;

  const std::uint64_t ndims = list_entries(in, kDimensionTag, "dimensions");
  // Nothing is reserved from ndims: a damaged, huge count runs into the end of the file instead of
  // asking for its memory at once.
  std::vector<std::uint64_t> dims;
  for (std::uint64_t d = 0; d < ndims; ++d) {
    in.name();
    dims.push_back(in.count());  // 0: the record dimension
  }
  skip_attributes(in);

  struct Var {
    std::uint64_t begin, bytes;
    bool record;
  };
  std::vector<Var> vars;
  const std::uint64_t nvars = list_entries(in, kVariableTag, "variables");
  for (std::uint64_t v = 0; v < nvars; ++v) {
    in.name();
    const std::uint64_t rank = in.count();
    // Each dimension of a variable takes 4 bytes of the header at least.
    if (rank > (size - in.at()) / 4) in.damaged("a variable of " + std::to_string(rank) + " dimensions");
    // Starting from 1 gives a variable without dimensions one value. The record dimension is left
    // out of the product, so floats on record x 10 x 20 come to 800 bytes, the share of one
    // record.
    Var var{0, 1, false};
    bool overflow = false;
    for (std::uint64_t a = 0; a < rank; ++a) {
      const std::uint64_t id = in.count();
      if (id >= dims.size()) in.damaged("a variable on the dimension " + std::to_string(id) + ", which is not there");
      if (dims[id] == 0) {
        if (a != 0) in.damaged("a variable whose record dimension is not its first");
        var.record = true;
        continue;
      }
      overflow = overflow || __builtin_mul_overflow(var.bytes, dims[id], &var.bytes);
    }
    skip_attributes(in);
    const std::uint32_t type = in.u32();
    const std::uint64_t each = type_bytes(type, in.version);
    if (each == 0) in.damaged("a variable of the unknown type " + std::to_string(type));
    overflow = overflow || __builtin_mul_overflow(var.bytes, each, &var.bytes);
    in.count();  // the written size, which the dimensions give again
    // Unlike the counts, offsets already take 8 bytes in CDF-2.
    var.begin = out.version == 1 ? in.u32() : in.u64();
    if (overflow) {
      out.overflow = true;
      var.bytes = UINT64_MAX;
    }
    vars.push_back(var);
  }
  out.header = in.at();

  // A record holds every record variable's values padded to 4 bytes, but
  // for a single record variable, whose records follow one another unpadded.
  std::uint64_t record_bytes = 0;
  std::size_t record_vars = 0;
  for (const Var& v : vars) {
    if (!v.record) continue;
    ++record_vars;
    const std::uint64_t padded = v.bytes > UINT64_MAX - 3 ? UINT64_MAX : HeaderReader::padded(v.bytes);
    if (__builtin_add_overflow(record_bytes, padded, &record_bytes)) out.overflow = true;
  }
  // With 3 shorts per record, a lone record variable has records of 6 bytes; two such variables
  // have records of 2 x 8 = 16.
  if (record_vars == 1) {
    for (const Var& v : vars)
      if (v.record) record_bytes = v.bytes;
  }
  out.implied = out.header;
  for (const Var& v : vars) {
    std::uint64_t end = v.begin, last_record = 0;
    bool overflow = false;
    if (v.record) {
      // Without records the variable has no data, and records - 1 below would wrap.
      if (records == 0) continue;
      overflow = __builtin_mul_overflow(records - 1, record_bytes, &last_record) ||
                 __builtin_add_overflow(end, last_record, &end);
    }
    // With an offset of 1000, 3 records of 16 bytes and 6 bytes of its own, a variable ends at
    // 1000 + 32 + 6 = 1038. Padding after the last value is not asked for.
    overflow = overflow || __builtin_add_overflow(end, v.bytes, &end);
    if (overflow) out.overflow = true;
    out.implied = max_of<std::uint64_t>(out.implied, overflow ? UINT64_MAX : end);
  }
  return out;
}

void check_classic_length(int fd, std::uint64_t size, const std::string& path) {
  const std::optional<ClassicLength> c = classic_length(fd, size, path);
  // A file longer than implied passes.
  if (!c || c->implied <= size) return;
  throw ToolError(path + ": the file is cut short: it has " + std::to_string(size) + " bytes, its NetCDF header says " +
                  (c->overflow ? std::string("more than 2^64") : std::to_string(c->implied)) + " bytes");
}

}  // namespace nephrun::nc2rec
