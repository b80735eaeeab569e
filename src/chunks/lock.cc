/*
 * Keeps each work folder and each chunk folder to one holder at a time, through flock on a file
 * named lock whose text names the holder. The kernel's lock tells whether a process holds the
 * folder; the text tells who, and it outlasts the process, so the Slurm jobs listed there can keep
 * a work folder taken with no process left. Takers therefore lock first, read the old text next
 * and write their own last. The probes and message helpers read the same text to say what still
 * runs.
 */
#include "chunks/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chunks/engines.h"
#include "common/lock_file.h"

namespace nephrun::chunks {

namespace {

// Both kinds of lock text parse into this; a field whose line is absent stays empty. jobs gathers
// the repeated slurm-job lines of a work lock, while slurm_job is the one array task of a chunk
// lock.
struct Holder {
  std::string host, pid, run_pid, slurm_job;
  std::vector<std::string> jobs;
  bool waits = false;
};

// Prefixes must match at the start of the line, so "run-pid=7" is not taken for a pid nor
// "chunk-slurm-job=" for a slurm-job. Unknown lines are skipped, and empty text gives an empty
// Holder.
Holder parse_holder(const std::string& text) {
  Holder h;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("host=", 0) == 0) h.host = line.substr(5);
    else if (line.rfind("pid=", 0) == 0) h.pid = line.substr(4);
    else if (line.rfind("run-pid=", 0) == 0) h.run_pid = line.substr(8);
    else if (line.rfind("chunk-slurm-job=", 0) == 0) h.slurm_job = line.substr(16);
    else if (line.rfind("slurm-job=", 0) == 0) h.jobs.push_back(line.substr(10));
    else if (line == "driver-waits=yes") h.waits = true;
  }
  return h;
}

std::string holder_text(const Holder& h) {
  return "host " + (h.host.empty() ? std::string("(unknown)") : h.host) + ", process " +
         (h.pid.empty() ? std::string("(unknown)") : h.pid);
}

bool holder_ended(const Holder& h) { return process_ended(h.host, h.pid); }

// The lock of `file` as a holder names it, when some process holds it; a
// lock that is free is let go at once.
bool held_lock(const std::string& file, Holder& holder) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared request fails only against an exclusive holder, so two probes at once do not take
  // each other for one. Failures other than EWOULDBLOCK count as not held.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (held) holder = parse_holder(read_lock_text(fd));
  ::close(fd);
  return held;
}

std::string chunk_lock_file(const Plan& plan, int k) { return plan.chunk_dir(k) + "/lock"; }

// Why a folder whose driver has ended is still taken: the chunks it left
// running; "" when none holds its lock.
std::string left_running(const std::string& work, const Holder& driver) {
  // The work lock was found held although its driver may be dead: child processes inherit the
  // descriptor and the lock with it. A driver on another host cannot be checked and gets the
  // caller's general message.
  if (!holder_ended(driver)) return "";
  Plan plan;
  try {
    if (!load_plan(work, plan)) return "";
  } catch (const std::exception&) {
    return "";
  }
  const std::vector<RunningChunk> running = running_chunks(plan);
  if (running.empty()) return "";
  std::string list;
  for (const RunningChunk& c : running) list += (list.empty() ? "" : ", ") + running_chunk_text(c);
  return "the work folder " + work + " is in use by " + list + ", which nephrun-chunks on " + holder_text(driver) +
         " left running when it ended; wait for " + (running.size() == 1 ? "that chunk" : "those chunks") +
         " to end (or stop " + (running.size() == 1 ? "it" : "them") +
         "), then run the same command again to resume, or name another work folder";
}

}  // namespace

std::string lock_file(const std::string& work) { return work + "/lock"; }

// True only when the end is certain: another host, a malformed pid or an unreadable stat gives
// false. Nine digits at most keep the number within pid_t.
bool process_ended(const std::string& host, const std::string& pid) {
  if (host != host_name() || pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Signal 0 only tests for existence; a failure such as EPERM still means that the process is
  // there.
  if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name may itself contain parentheses, so the last one counts. In "12 (sh) Z 1" it
  // is at index 6 and the state at 8; Z is a zombie, which has ended but is not yet reaped.
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

void LockFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

JobState slurm_job_state(const std::string& job_id) {
  std::string out;
  int status = 0;
  try {
    // The id reaches the shell as $0, so it is expanded as data and not parsed as script. Standard
    // error is merged in because the text is searched for squeue's complaint, before the exit
    // status is looked at.
    status = run_command({"sh", "-c", "squeue -h -o %T --jobs=\"$0\" 2>&1", job_id}, &out);
  } catch (const std::exception&) {
    return JobState::Unknown;
  }
  if (out.find("Invalid job id") != std::string::npos) return JobState::Gone;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return JobState::Unknown;
  std::istringstream in(out);
  std::string state;
  if (!(in >> state)) return JobState::Gone;
  for (const char* ended : {"COMPLETED", "CANCELLED", "FAILED", "TIMEOUT", "NODE_FAIL", "PREEMPTED", "BOOT_FAIL",
                            "DEADLINE", "OUT_OF_MEMORY", "REVOKED", "SPECIAL_EXIT"})
    if (state == ended) return JobState::Gone;
  // Any state not listed above, such as PENDING, counts as alive, so an unfamiliar one keeps the
  // folder taken.
  return JobState::Alive;
}

WorkLock::WorkLock(const std::string& work) : file_(lock_file(work)) {
  // Not closed on exec: the chunks' processes this driver starts hold the
  // lock with it, so that a driver killed on the way leaves the folder taken
  // until they have ended too.
  fd_.reset(::open(file_.c_str(), O_RDWR | O_CREAT, 0644));
  if (fd_.get() < 0) throw std::runtime_error("cannot open the lock " + file_ + ": " + std::strerror(errno));
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since the reads and the close below may change errno.
    const int why = errno;
    // The holder writes its name just after taking the lock.
    Holder h = parse_holder(read_lock_text(fd_.get()));
    // Waits at most 20 times 10 ms, 0.2 s in all, for the pid to appear.
    for (int i = 0; i < 20 && h.pid.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      h = parse_holder(read_lock_text(fd_.get()));
    }
    fd_.reset();
    if (why != EWOULDBLOCK)
      throw std::runtime_error("cannot lock " + file_ + ": " + std::strerror(why));
    if (const std::string chunks = left_running(work, h); !chunks.empty()) throw std::runtime_error(chunks);
    throw std::runtime_error("the work folder " + work + " is in use by nephrun-chunks on " + holder_text(h) +
                             "; wait for it to end or name another work folder");
  }
  // The flock is ours, but jobs of an earlier submission may still use the folder without holding
  // it. This text must be read before write_holder replaces it; a job of unknown state refuses the
  // folder as a living one does.
  const Holder before = parse_holder(read_lock_text(fd_.get()));
  for (const std::string& job : before.jobs) {
    const JobState state = slurm_job_state(job);
    if (state == JobState::Gone) continue;
    fd_.reset();
    throw std::runtime_error(
        "the work folder " + work + " is in use by Slurm job " + job + " (of the submission by " +
        holder_text(before) + ")" +
        (state == JobState::Alive ? "; wait for it to end or name another work folder"
                                  : "; squeue cannot tell whether that job still runs: once it has ended, remove " +
                                        file_ + " or name another work folder"));
  }
  write_holder();
}

void WorkLock::write_holder() {
  const std::string waits = waits_ && !jobs_.empty() ? "driver-waits=yes\n" : "";
  if (!write_lock_text(fd_.get(), "host=" + host_name() + "\npid=" + std::to_string(::getpid()) + "\n" + jobs_ + waits))
    throw std::runtime_error("cannot write the lock " + file_ + ": " + std::strerror(errno));
}

// Ids accumulate over calls, while the latest waits value holds for them all. The text is written
// on each call, so a driver that dies afterwards leaves its jobs on record.
void WorkLock::add_slurm_job(const std::string& job_id, bool waits) {
  jobs_ += "slurm-job=" + job_id + "\n";
  waits_ = waits;
  write_holder();
}

void WorkLock::clear_slurm_jobs() {
  jobs_.clear();
  write_holder();
}

void release_slurm_jobs(const std::string& work, const std::string& job_id) {
  const std::string file = lock_file(work);
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  // A driver on its way out after --no-wait lets the lock go within moments.
  const Holder before = parse_holder(read_lock_text(fd));
  bool locked = false;
  // Tries for about a second (10 times 100 ms). When the driver waits for its jobs it keeps the
  // lock, so no try is made and the text stays as it is.
  for (int i = 0; i < 10 && !before.waits && !locked; ++i) {
    locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (locked) {
    // Read again under the lock, since another driver may have taken the folder meanwhile. Only a
    // text that still lists this job is rewritten, and then all its job lines go.
    const Holder h = parse_holder(read_lock_text(fd));
    bool ours = false;
    for (const std::string& job : h.jobs) ours = ours || job == job_id;
    if (ours) (void)!write_lock_text(fd, "host=" + h.host + "\npid=" + h.pid + "\n");
  }
  ::close(fd);
}

}  // namespace nephrun::chunks

namespace nephrun::chunks {

ChunkLock::ChunkLock(const Plan& plan, int k) : file_(chunk_lock_file(plan, k)) {
  // Not closed on exec: the chunk's run holds the lock with its task.
  fd_.reset(::open(file_.c_str(), O_RDWR | O_CREAT, 0644));
  if (fd_.get() < 0) throw std::runtime_error("cannot open the lock " + file_ + ": " + std::strerror(errno));
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    const Holder h = parse_holder(read_lock_text(fd_.get()));
    fd_.reset();
    if (why != EWOULDBLOCK) throw std::runtime_error("cannot lock " + file_ + ": " + std::strerror(why));
    throw std::runtime_error("chunk " + std::to_string(k) + " is run already, by " + holder_text(h));
  }
  write_holder();
}

// Records the run beside its task, because the run can keep the lock after the task has died.
void ChunkLock::add_run(pid_t run) {
  run_ = std::to_string(run);
  write_holder();
}

void ChunkLock::write_holder() {
  std::string text = "host=" + host_name() + "\npid=" + std::to_string(::getpid()) + "\n";
  if (!run_.empty()) text += "run-pid=" + run_ + "\n";
  const char* array = std::getenv("SLURM_ARRAY_JOB_ID");
  const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
  // Array 812 with task 3 gives "812_3"; outside a job array the line is left out.
  if (array && task) text += "chunk-slurm-job=" + std::string(array) + "_" + task + "\n";
  if (!write_lock_text(fd_.get(), text))
    throw std::runtime_error("cannot write the lock " + file_ + ": " + std::strerror(errno));
}

std::vector<RunningChunk> running_chunks(const Plan& plan) {
  std::vector<RunningChunk> running;
  for (int k = 1; k <= plan.count(); ++k) {
    Holder h;
    if (held_lock(chunk_lock_file(plan, k), h)) running.push_back({k, h.host, h.pid, h.run_pid, h.slurm_job});
  }
  return running;
}

// A pid in the text may since belong to an unrelated process, so a pid is returned only if that
// process has this lock file open. On another host nothing can be checked and the list is empty.
std::vector<pid_t> lock_holders_here(const Plan& plan, const RunningChunk& c) {
  std::vector<pid_t> holders;
  if (c.host != host_name()) return holders;
  std::error_code ec;
  // The links in /proc show resolved absolute paths, so the lock's path must be resolved too
  // before they are compared.
  const std::filesystem::path file = std::filesystem::canonical(chunk_lock_file(plan, c.chunk), ec);
  if (ec) return holders;
  for (const std::string& pid : {c.pid, c.run_pid}) {
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    bool holds = false;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) == file) holds = true;
    }
    if (holds) holders.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return holders;
}

// Gives, for example, "chunk 3 (host n1, process 812, its run process 815, Slurm job 77_3)"; the
// last two parts appear only when known.
std::string running_chunk_text(const RunningChunk& c) {
  Holder h;
  h.host = c.host;
  h.pid = c.pid;
  std::string text = "chunk " + std::to_string(c.chunk) + " (" + holder_text(h);
  if (!c.run_pid.empty()) text += ", its run process " + c.run_pid;
  if (!c.slurm_job.empty()) text += ", Slurm job " + c.slurm_job;
  return text + ")";
}

}  // namespace nephrun::chunks
