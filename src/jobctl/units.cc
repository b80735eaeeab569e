#include "jobctl/units.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "common/thread_safety.h"
#include "jobctl/thread_role.h"

namespace nephrun {

namespace {

// The table is looked up by the threads that read and write files beside
// each other (a failed write closes its unit while another thread reads), so
// its entries change under a lock; a file itself is used by one thread at a
// time, through a handle that keeps it (UnitFile).
struct UnitTableState {
  Mutex lock;
  std::map<integer, std::shared_ptr<SeqFile>> units GUARDED_BY(lock);
  std::shared_ptr<SeqFile> standard_output GUARDED_BY(lock);
};

UnitTableState& table() {
  static UnitTableState* state = new UnitTableState();  // never destroyed: used up to exit
  return *state;
}

// Opens a file for a unit: read-write if possible, else read-only or
// write-only (so that a read-only input still reads and a write to it fails
// with the system's reason). Returns the descriptor or -1 with errno set.
int open_for_unit(const std::string& path, bool at_end) {
  int extra = at_end ? O_APPEND : 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | extra, 0666);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    int first = errno;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra, 0666);
    if (fd < 0) errno = first;
  }
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

UnitFailureEnd failure_end = nullptr;

[[noreturn]] void unit_failure(const std::string& line) {
  if (failure_end) failure_end(line);
  programming_error("a unit failure with no end of the run registered: " + line);
}

thread_local std::vector<std::string>* held_lines = nullptr;

}  // namespace

namespace {

void bind(integer unit, std::shared_ptr<SeqFile> file) {
  std::shared_ptr<SeqFile> old;
  {
    const MutexLock guard(table().lock);
    auto& units = table().units;
    auto it = units.find(unit);
    if (it != units.end()) {
      old = std::move(it->second);
      units.erase(it);
    }
    units.emplace(unit, std::move(file));
  }
}

std::shared_ptr<SeqFile> find_unit(integer unit) {
  const MutexLock guard(table().lock);
  auto& units = table().units;
  auto it = units.find(unit);
  return it == units.end() ? nullptr : it->second;
}

// Every bound unit, in unit order.
std::vector<std::pair<integer, std::shared_ptr<SeqFile>>> bound_units() {
  const MutexLock guard(table().lock);
  std::vector<std::pair<integer, std::shared_ptr<SeqFile>>> all;
  for (auto& [unit, file] : table().units) all.emplace_back(unit, file);
  return all;
}

}  // namespace

void set_unit_failure_end(UnitFailureEnd end) { failure_end = end; }

bool connect_unit(integer unit, const std::string& path, UnitForm form) {
  close_unit(unit);
  struct stat st;
  const bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  int fd = open_for_unit(path, false);
  if (fd < 0) {
    int err = errno;
    unit_failure("0*** ERROR *** CANNOT OPEN UNIT " + std::to_string(unit) + " FILE " + path + ": " +
                std::strerror(err));
  }
  bind(unit, std::make_shared<SeqFile>(fd, path, form, true, false));
  return missing;
}

int connect_unit_at_end(integer unit, const std::string& path, UnitForm form) {
  close_unit(unit);
  int fd = open_for_unit(path, true);
  if (fd < 0) return errno ? errno : EIO;
  ::lseek(fd, 0, SEEK_END);
  bind(unit, std::make_shared<SeqFile>(fd, path, form, true, true));
  return 0;
}

void close_unit(integer unit) {
  std::shared_ptr<SeqFile> gone;
  {
    const MutexLock guard(table().lock);
    auto& units = table().units;
    auto it = units.find(unit);
    if (it == units.end()) return;
    gone = std::move(it->second);
    units.erase(it);
  }
  gone->flush();
}

bool unit_connected(integer unit) { return find_unit(unit) != nullptr; }

UnitFile unit_file(integer unit) {
  std::shared_ptr<SeqFile> file = find_unit(unit);
  if (!file) {
    unit_failure("0*** ERROR *** UNIT " + std::to_string(unit) +
                 " IS NOT CONNECTED: NO FILE WAS NAMED FOR IT ON THE COMMAND LINE");
  }
  return UnitFile(std::move(file));
}

void rewind_unit(integer unit) {
  if (const std::shared_ptr<SeqFile> file = find_unit(unit)) file->rewind();
}

UnitFile log_file() {
  if (std::shared_ptr<SeqFile> file = find_unit(6)) return UnitFile(std::move(file));
  const MutexLock guard(table().lock);
  auto& out = table().standard_output;
  if (!out) out = std::make_shared<SeqFile>(1, "standard output", UnitForm::Text, false, true);
  return UnitFile(out);
}

void hold_log_lines(std::vector<std::string>* lines) { held_lines = lines; }

void log_line(std::string_view line) {
  if (held_lines) {
    held_lines->emplace_back(line);
  } else {
    check_may_print_or_end("a log line");
    log_file()->write_line(line);
  }
}

bool flush_all_units(integer* failed_unit) {
  bool good = true;
  for (auto& [unit, file] : bound_units()) {
    if (unit == 6) continue;
    const bool failed_before = file->failed();
    if (!file->flush() && good && !failed_before) {
      good = false;
      if (failed_unit) *failed_unit = unit;
    }
  }
  const UnitFile log = log_file();
  const bool log_failed_before = log->failed();
  if (!log->flush() && good && !log_failed_before) {
    good = false;
    if (failed_unit) *failed_unit = 0;
  }
  return good;
}

void close_all_units() {
  flush_all_units();
  std::map<integer, std::shared_ptr<SeqFile>> gone;
  {
    const MutexLock guard(table().lock);
    gone.swap(table().units);
  }
}

// Without the table's lock: the trap's handler may have stopped a thread
// that holds it, and the thread that gets here owns the end of the run.
void emergency_flush_all_units() NO_THREAD_SAFETY_ANALYSIS {
  // The trap can fire in several row threads at once. The first thread here
  // owns the end of the run; any other one waits for the process to end, so
  // that no pending byte is written twice and one error line ends the log.
  static std::atomic<long> owner{0};
  const long self = static_cast<long>(::syscall(SYS_gettid));
  long none = 0;
  if (!owner.compare_exchange_strong(none, self) && none != self) {
    for (;;) ::pause();
  }
  for (auto& [unit, file] : table().units) file->emergency_flush();
  if (table().standard_output) table().standard_output->emergency_flush();
}

}  // namespace nephrun
