/*
 * Writes a group of files into a marked folder so that they appear together or, when a step fails,
 * the earlier entries are put back. A FileSet claims the folder, locks it, clears dead temporaries
 * and checks its targets before it makes its temporary folder; commit() then checks again, moves
 * old entries aside, rewrites the mark and moves the new ones in. The mark is the only record of
 * which entries may be replaced, so it is read before each decision. The signal handler works from
 * global tables, filled and disarmed while the signals are blocked.
 */
#include "common/file_set.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/lock_file.h"
#include "common/numeric.h"
#include "common/owned_folder.h"

namespace nephrun {

namespace fs = std::filesystem;

namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// "host H, process P" from the lock file's "host=" and "pid=" lines.
std::string holder_of(const std::string& text, std::string* tool) {
  std::string host = "(unknown)", pid = "(unknown)";
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Lines may come in any order, and a missing one leaves its default: "(unknown)" here, or the
    // caller's own text in *tool.
    if (line.rfind("host=", 0) == 0) host = line.substr(5);
    else if (line.rfind("pid=", 0) == 0) pid = line.substr(4);
    else if (line.rfind("tool=", 0) == 0) *tool = line.substr(5);
  }
  return "host " + host + ", process " + pid;
}

// lstat looks at a link itself, so even a dangling link counts as a taken name and its target is
// never judged in its place.
bool exists_at(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string mark_header(const std::string& who) {
  return "made by " + who + "; it replaces only the entries listed below (what it made) when it writes here again\n";
}

// Writes the mark of `dir` listing `names`, through a file in `scratch`
// renamed over it.
void write_mark(const std::string& dir, const std::string& mark, const std::string& who,
                const std::vector<std::string>& names, const std::string& scratch) {
  std::string text = mark_header(who);
  for (const std::string& n : names) text += n + "\n";
  const std::string tmp = scratch + "/" + mark;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  // The rename swaps the mark in one step, so a reader finds the old list or the new one, never
  // half of one. The inner block above has closed the stream by then.
  if (std::rename(tmp.c_str(), (dir + "/" + mark).c_str()) != 0)
    throw std::runtime_error(system_error("cannot write " + dir + "/" + mark));
}

void check_name(const std::string& mark, const std::string& name) {
  // A line break would split one name into two lines of the mark. With the mark "M", the names "M"
  // and "M.lock" are refused while "M2" passes.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\n') != std::string::npos || name == mark || name.rfind(mark + ".", 0) == 0)
    throw std::invalid_argument("\"" + name + "\" cannot be the name of a file of a set");
}

// Removes the temporary folder of a set, whatever is in it.
void remove_tree(const std::string& path) {
  // The error code keeps a failed removal from throwing, since this runs on clean-up paths where
  // another exception may already be under way.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// What SIGINT, SIGTERM and SIGHUP remove: fixed storage written while the
// signals are blocked, read by the handler (unlink and rmdir are
// async-signal-safe).
constexpr std::size_t kMaxFiles = 16, kMaxPath = 4096;
char g_files[kMaxFiles + 2][kMaxPath];  // the set's temporaries, then the mark and the lock file it made
std::size_t g_file_count = 0;
char g_folders[2][kMaxPath];  // the temporary folder, then the folder it made
volatile std::sig_atomic_t g_armed = 0;

void on_signal(int sig) {
  // Files go before folders because rmdir takes only an empty folder, and the temporary folder
  // goes before the one that holds it. A file not yet written merely makes unlink fail. When
  // disarmed, the handler skips all this and just ends the process by the signal.
  if (g_armed) {
    for (std::size_t k = 0; k < g_file_count; ++k) ::unlink(g_files[k]);
    for (const char* d : g_folders)
      if (d[0]) ::rmdir(d);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void copy_path(char* to, const std::string& from) {
  std::strncpy(to, from.c_str(), kMaxPath - 1);
  // strncpy writes no terminator when the source fills the space, so the last byte is set by hand.
  to[kMaxPath - 1] = '\0';
}

// Blocks the signals the set handles while it lives.
struct BlockSignals {
  sigset_t old;
  BlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  // Putting back the saved mask, rather than unblocking, lets discard() run inside commit() or the
  // constructor without letting signals in before the outer block ends.
  ~BlockSignals() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

}  // namespace

std::string lock_file_of(const std::string& dir, const std::string& mark) { return dir + "/" + mark + ".lock"; }

std::string temporary_folder_of(const std::string& dir, const std::string& mark, const std::string& who, long pid) {
  std::string tool = who;
  // Each replaced character becomes one '_', so the length stays the same and a '/' cannot add a
  // folder level: "join run/2" with pid 41 gives "M.tmp-join_run_2-41" for the mark "M". The cast
  // is needed because isalnum is undefined for negative char values.
  for (char& c : tool)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  return dir + "/" + mark + ".tmp-" + tool + "-" + std::to_string(pid);
}

std::vector<std::string> marked_names(const std::string& dir, const std::string& mark) {
  std::vector<std::string> names;
  std::ifstream in(dir + "/" + mark, std::ios::binary);
  std::string line;
  // A missing or empty mark ends here with no names, which makes check_targets refuse every name
  // already taken in the folder.
  if (!std::getline(in, line)) return names;  // the first line says what made the folder
  while (std::getline(in, line))
    if (!line.empty()) names.push_back(line);
  return names;
}

bool claim_folder(const std::string& dir, const std::string& mark, const std::string& who, bool* made_mark) {
  const FolderState state = folder_state(dir, mark);
  if (state == FolderState::Foreign || state == FolderState::NotAFolder)
    throw FolderRefused(refusal_reason(dir, mark, state, who));
  if (made_mark) *made_mark = false;
  // A folder already marked is used as it is; both results stay false, so a later discard() keeps
  // the folder and its mark.
  if (state == FolderState::Marked) return false;
  bool made = false;
  if (state == FolderState::Absent) {
    std::error_code ec;
    made = fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot make the folder " + dir + ": " + ec.message());
  }
  // O_EXCL: of two writers of one new folder, one writes the mark.
  const std::string file = dir + "/" + mark;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Another writer marked the folder first. That is no error here, because the lock decides
    // which of the two goes on, but *made_mark stays false.
    if (errno == EEXIST) return made;
    // The message is built before rmdir, which could change errno.
    const std::string why = system_error("cannot write " + file);
    if (made) ::rmdir(dir.c_str());
    throw std::runtime_error(why);
  }
  const bool ok = write_lock_text(fd, mark_header(who));
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    if (made) ::rmdir(dir.c_str());
    throw std::runtime_error("cannot write " + file);
  }
  if (made_mark) *made_mark = true;
  return made;
}

FolderLock::FolderLock(const std::string& dir, const std::string& mark, const std::string& who, int fd,
                       long holder_pid) {
  const std::string file = lock_file_of(dir, mark);
  // An flock belongs to the open file description, so closing a descriptor of our own releases it.
  // A descriptor passed in is never closed here, and its lock outlives this object.
  own_fd_ = fd < 0;
  for (int attempt = 0;; ++attempt) {
    fd_ = own_fd_ ? ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666) : fd;
    if (fd_ < 0) throw std::runtime_error(system_error("cannot open the lock " + file));
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other run
    // to end.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // errno is saved because reading the lock text and sleeping may overwrite it.
      const int why = errno;
      // The holder writes its name just after taking the lock.
      std::string tool = "another run", text = read_lock_text(fd_);
      // Waits at most 20 times 10 ms, about 0.2 s, for the holder's pid to appear; after that the
      // message says "(unknown)".
      for (int i = 0; i < 20 && text.find("pid=") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = read_lock_text(fd_);
      }
      if (own_fd_) ::close(fd_);
      fd_ = -1;
      if (why != EWOULDBLOCK) throw std::runtime_error("cannot lock " + file + ": " + std::strerror(why));
      const std::string holder = holder_of(text, &tool);
      throw FolderRefused("the folder " + dir + " is in use by " + tool + " on " + holder +
                          "; nothing in it was changed: wait for it to end or name another folder");
    }
    // A lock file removed and made again while this one waited is not the
    // folder's lock any more.
    struct stat held, now;
    // Equal inode and device numbers show that the path still leads to the locked file. Without
    // this, two runs could each hold a lock on a different file of the same name.
    if (::fstat(fd_, &held) == 0 && ::stat(file.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev)
      break;
    // A descriptor of our own is reopened for up to six tries, attempts 0 to 5. One passed in
    // would be the same stale file each time, so it fails at the first mismatch.
    if (!own_fd_ || attempt == 5) {
      if (own_fd_) ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("the lock " + file + " is not the file the lock was taken on");
    }
    ::close(fd_);
  }
  const long pid = holder_pid > 0 ? holder_pid : static_cast<long>(::getpid());
  if (!write_lock_text(fd_, "host=" + host_name() + "\npid=" + std::to_string(pid) + "\ntool=" + who + "\n")) {
    const std::string why = system_error("cannot write the lock " + file);
    if (own_fd_) ::close(fd_);
    throw std::runtime_error(why);
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0 && own_fd_) ::close(fd_);
}

void remove_dead_temporaries(const std::string& dir, const std::string& mark, const std::string& keep) {
  const std::string prefix = mark + ".tmp-";
  std::error_code ec;
  std::vector<std::string> dead;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const std::size_t dash = name.rfind('-');
    // The last dash must lie beyond the prefix and be followed by digits only. For the mark "M"
    // the prefix "M.tmp-" has 6 characters: "M.tmp-sort-812" has its last dash at 10 and is taken,
    // while "M.tmp-812" has it at 5 and is left.
    if (name.rfind(prefix, 0) != 0 || dash + 1 >= name.size() || dash < prefix.size() ||
        name.find_first_not_of("0123456789", dash + 1) != std::string::npos)
      continue;
    struct stat st;
    const std::string path = dir + "/" + name;
    // `keep` is compared as text, so it must be spelled as `dir`, a slash and the name. Paths are
    // collected first, so that nothing is removed while the folder is being listed.
    if (path != keep && exists_at(path, &st) && S_ISDIR(st.st_mode)) dead.push_back(path);
  }
  for (const std::string& d : dead) remove_tree(d);
}

void check_targets(const std::string& dir, const std::string& mark, const std::string& who,
                   const std::vector<std::string>& names, const std::string& temporary, bool files) {
  const std::vector<std::string> owned = marked_names(dir, mark);
  for (const std::string& n : names) {
    check_name(mark, n);
    struct stat st, made;
    const std::string target = dir + "/" + n;
    if (!exists_at(target, &st)) continue;
    const char* const what = S_ISDIR(st.st_mode)   ? " is a folder"
                             : S_ISREG(st.st_mode) ? " is a file"
                                                   : " is a link or a special file";
    if (!contains(owned, n))
      throw FolderRefused(target + what + " that " + who + " did not make (" + mark +
                          " does not list it); nothing in " + dir +
                          " was changed: move it away or name another folder");
    mode_t kind = 0;
    if (files) kind = S_IFREG;
    else if (!temporary.empty() && exists_at(temporary + "/" + n, &made)) kind = made.st_mode & S_IFMT;
    // A kind of 0 means there is nothing to compare with, so a listed entry of any kind passes.
    // Otherwise a listed folder is not replaced by a file, nor a file by a folder.
    if (kind != 0 && (st.st_mode & S_IFMT) != kind)
      throw FolderRefused(target + what + ", not the " + (kind == S_IFDIR ? "folder" : "file") + " " + who +
                          " made there; nothing in " + dir + " was changed: move it away or name another folder");
  }
}

void commit_set(const std::string& dir, const std::string& mark, const std::string& who,
                const std::string& temporary, const std::vector<std::string>& names) {
  check_targets(dir, mark, who, names, temporary);
  const std::vector<std::string> owned = marked_names(dir, mark);
  // The entries replaced wait in the temporary folder until the new ones
  // are in, to be put back if a move fails.
  const std::string replaced = temporary + "/" + mark + ".replaced";
  if (::mkdir(replaced.c_str(), 0777) != 0) throw std::runtime_error(system_error("cannot make " + replaced));
  std::vector<std::string> aside, placed;
  auto put_back = [&] {
    // New entries go back first, since they occupy the names the old ones return to. Errors are
    // ignored so that one failed rename does not stop the rest.
    for (const std::string& n : placed) (void)std::rename((dir + "/" + n).c_str(), (temporary + "/" + n).c_str());
    for (const std::string& n : aside) (void)std::rename((replaced + "/" + n).c_str(), (dir + "/" + n).c_str());
  };
  auto fail = [&](const std::string& what) {
    // put_back() makes renames of its own, so the reason is read before it runs. This always
    // throws, so no caller continues after a failure.
    const std::string why = std::strerror(errno);
    put_back();
    throw FolderRefused(what + ": " + why + "; nothing in " + dir + " was replaced");
  };
  struct stat st;
  for (const std::string& n : names) {
    if (!exists_at(dir + "/" + n, &st)) continue;
    if (std::rename((dir + "/" + n).c_str(), (replaced + "/" + n).c_str()) != 0)
      fail("cannot move " + dir + "/" + n + " aside");
    aside.push_back(n);
  }
  // Suppose the mark lists a, b and c, the names are a and b, and only a is in the temporary
  // folder. Then a and b have moved aside, and the new list is a, then c, which is still in place;
  // b is dropped and later removed with the temporary folder.
  std::vector<std::string> listed;
  for (const std::string& n : names)
    if (exists_at(temporary + "/" + n, &st)) listed.push_back(n);
  for (const std::string& n : owned)
    if (!contains(listed, n) && exists_at(dir + "/" + n, &st)) listed.push_back(n);
  try {
    write_mark(dir, mark, who, listed, temporary);
  } catch (const std::exception& e) {
    put_back();
    throw FolderRefused(std::string(e.what()) + "; nothing in " + dir + " was replaced");
  }
  for (const std::string& n : names) {
    if (!exists_at(temporary + "/" + n, &st)) continue;
    if (std::rename((temporary + "/" + n).c_str(), (dir + "/" + n).c_str()) != 0) {
      const int why = errno;
      try {
        // The old list is written again before the old entries return. If that fails too, the
        // error of the move is still the one reported, which is why errno is restored for fail().
        write_mark(dir, mark, who, owned, temporary);
      } catch (const std::exception&) {
      }
      errno = why;
      fail("cannot move the finished " + n + " into " + dir);
    }
    placed.push_back(n);
  }
  remove_tree(temporary);
}

FileSet::FileSet(const std::string& dir, const std::string& mark, const std::string& who,
                 const std::vector<std::string>& names, bool on_signals)
    : dir_(dir), mark_(mark), who_(who), names_(names) {
  std::size_t longest = 0;
  for (const std::string& n : names) {
    check_name(mark, n);
    longest = max_of(longest, n.size());
  }
  // The 64 spare characters cover slashes, fixed suffixes and the pid, so copy_path never cuts a
  // path short and the handler never removes a wrong name. Sixteen names plus the mark and the
  // lock file fill g_files exactly.
  if (on_signals &&
      (names.size() > kMaxFiles || dir.size() + mark.size() + who.size() + longest + 64 >= kMaxPath))
    throw std::invalid_argument("too many files or too long a folder name for a set removed on signals");
  // A stop signal during set-up stays pending until the constructor is left, so it finds either
  // complete tables or a folder already cleaned up.
  BlockSignals blocked;
  made_folder_ = claim_folder(dir, mark, who, &made_mark_);
  try {
    lock_ = std::make_unique<FolderLock>(dir, mark, who);
    temporary_ = temporary_folder_of(dir, mark, who, ::getpid());
    remove_dead_temporaries(dir, mark, "");
    check_targets(dir, mark, who, names, "", true);
    if (::mkdir(temporary_.c_str(), 0777) != 0) throw std::runtime_error(system_error("cannot make " + temporary_));
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so discard() is called here. The
    // path is cleared first because the temporary folder was not made by this object.
    temporary_.clear();
    discard();
    throw;
  }
  if (on_signals) {
    on_signals_ = true;
    g_file_count = 0;
    for (std::size_t k = 0; k < names.size(); ++k) copy_path(g_files[g_file_count++], temporary(k));
    if (made_mark_) copy_path(g_files[g_file_count++], dir + "/" + mark);
    if (made_mark_) copy_path(g_files[g_file_count++], lock_file_of(dir, mark));
    copy_path(g_folders[0], temporary_);
    g_folders[1][0] = '\0';
    if (made_folder_) copy_path(g_folders[1], dir);
    // Armed only after the tables are full, and before the handler is installed.
    g_armed = 1;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, on_signal);
  }
}

FileSet::~FileSet() {
  if (!done_) discard();
}

void FileSet::commit() {
  BlockSignals blocked;
  // Disarmed before the moves: the tables may name the mark and the lock file, which a later
  // signal must not remove from a committed folder.
  g_armed = 0;
  done_ = true;
  try {
    commit_set(dir_, mark_, who_, temporary_, names_);
  } catch (...) {
    // discard() does nothing while done_ is true, so the flag is lowered for the clean-up;
    // discard() raises it again and the destructor then has nothing left to do.
    done_ = false;
    discard();
    throw;
  }
  lock_.reset();
}

void FileSet::discard() {
  if (done_) return;
  BlockSignals blocked;
  if (on_signals_) g_armed = 0;
  if (!temporary_.empty()) remove_tree(temporary_);
  temporary_.clear();
  // What this set made of the folder goes, while the lock is held.
  if (made_mark_) ::unlink((dir_ + "/" + mark_).c_str());
  if (made_mark_) ::unlink(lock_file_of(dir_, mark_).c_str());
  lock_.reset();
  // rmdir fails on a folder that still holds something, so entries others put there keep it in
  // place.
  if (made_folder_) ::rmdir(dir_.c_str());
  done_ = true;
}

}  // namespace nephrun
