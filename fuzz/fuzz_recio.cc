// libFuzzer target: arbitrary bytes opened as a record file, surveyed,
// searched with several key forms, unpacked, written back and read again.
//
// The library's own error ends (a density out of range, a buffer too small,
// a failed write) are specified behaviour, not findings: the run-end hook
// turns each of them into an exception that the entry point catches.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "jobctl/run_end_hook.h"
#include "jobctl/namewords.h"
#include "recio/recio.h"

namespace {

using nephrun::integer;
using nephrun::real;

struct RunEnded {
  int status;
};

void throw_run_end(int status) { throw RunEnded{status}; }

// Small enough that ordinary fields and damaged labels reach the
// buffer-too-small end.
constexpr integer kMaxpk = 700;

// A directory of this process for the two files, removed at exit. Kept in a
// plain array: it must outlive every destructor that runs at exit.
char work_dir_name[] = "/tmp/nephrun-fuzz-XXXXXX";

std::string work_dir() {
  static const bool made = [] {
    if (!mkdtemp(work_dir_name)) std::abort();
    std::atexit([] { std::filesystem::remove_all(work_dir_name); });
    return true;
  }();
  (void)made;
  return work_dir_name;
}

void write_input(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void exercise(const std::string& in, const std::string& out) {
  using namespace nephrun;
  connect_unit(6, "/dev/null", UnitForm::Text);
  connect_unit(1, in, UnitForm::Binary);
  connect_unit(2, out, UnitForm::Binary);

  // Exact sizes, so that any access past the caller's arrays is caught.
  std::vector<integer> ibuf(8 + kMaxpk);
  std::vector<real> g(kMaxpk);
  std::vector<integer> levels(maxl);
  integer nlev = 0;
  filev(levels.data(), nlev, ibuf.data(), 1);

  bool ok = false;
  const integer temp = nc4to8("TEMP");
  recget(1, -1, -1, nc4to8("NEXT"), -1, ibuf.data(), kMaxpk, ok);
  recget(-1, nc4to8("GRID"), -1, temp, -1, ibuf.data(), kMaxpk, ok);
  recget(-1, -1, 0, -1, 500, ibuf.data(), kMaxpk, ok);
  recget(-1, nc4to8("SPEC"), -1, nc4to8("  -1"), -1, ibuf.data(), kMaxpk, ok);
  recget(-1, nc4to8("LABL"), -1, 0, -1, ibuf.data(), kMaxpk, ok);

  std::vector<integer> first(8);
  std::vector<integer> wbuf(8 + kMaxpk);
  rewind_unit(1);
  for (int i = 0; i < 8; ++i) {
    getfld2(1, g.data(), -1, -1, 0, -1, ibuf.data(), kMaxpk, ok);
    if (!ok) break;
    bool same = false;
    if (i == 0) std::copy(ibuf.begin(), ibuf.begin() + 8, first.begin());
    cmplbl(0, first.data(), 0, ibuf.data(), same);
    std::copy(ibuf.begin(), ibuf.begin() + 8, wbuf.begin());
    putfld2(2, g.data(), wbuf.data(), kMaxpk);
  }
  getfld2(-1, g.data(), nc4to8("GRID"), -1, temp, 500, ibuf.data(), kMaxpk, ok);

  // What was written reads back as whole fields.
  rewind_unit(2);
  for (int i = 0; i < 8; ++i) {
    ReadStatus status = getfld2(2, g.data(), -1, -1, 0, -1, ibuf.data(), kMaxpk, ok);
    if (status == ReadStatus::Damaged) std::abort();
    if (!ok) break;
  }
}

// The positioned reader walks the file field by field and finds what the
// search that ends nothing finds on a unit, with the same words.
void walk_positioned(const std::string& in, std::size_t size) {
  using namespace nephrun;
  const int fd = ::open(in.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  connect_unit(3, in, UnitForm::Binary);
  RecordReader reader(fd, size);
  std::vector<integer> record, sbuf(8 + kMaxpk);
  std::uint64_t at = 0;
  for (int i = 0; i < 64; ++i) {
    const FieldLook look = reader.look(at);
    SearchPlace place;
    const ReadStatus searched =
        search_field({.nf = 3, .kind = -1, .nstep = -1, .name = 0, .level = -1}, sbuf.data(), kMaxpk, place);
    if (look.status == ReadStatus::Found && (look.len - 8 > kMaxpk || look.nwds > kMaxpk)) {
      if (searched != ReadStatus::Damaged) std::abort();  // refused by the search, too large for its buffer
      break;
    }
    if (searched != look.status) std::abort();
    if (look.status != ReadStatus::Found) {
      if (look.status == ReadStatus::Damaged && look.reason().empty()) std::abort();
      break;
    }
    int error = 0;
    if (!reader.read(look, record, error) || place.label_start != at || look.end <= at || look.end > size) std::abort();
    if (!std::equal(record.begin(), record.end(), sbuf.begin())) std::abort();
    at = look.end;
  }
  ::close(fd);
  close_unit(3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    nephrun::set_this_thread_role(nephrun::ThreadRole::Committing);
    nephrun::set_run_end_hook(throw_run_end);
    nephrun::nc4to8("    ");
    return true;
  }();
  (void)ready;
  const std::string in = work_dir() + "/in";
  const std::string out = work_dir() + "/out";
  write_input(in, data, size);
  try {
    walk_positioned(in, size);
    exercise(in, out);
  } catch (const RunEnded&) {
  }
  nephrun::close_all_units();
  return 0;
}
