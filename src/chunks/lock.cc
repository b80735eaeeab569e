#include "chunks/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chunks/engines.h"
#include "common/lock_file.h"

namespace nephrun::chunks {

namespace {

struct Holder {
  std::string host, pid;
  std::vector<std::string> jobs;
  bool waits = false;
};

Holder parse_holder(const std::string& text) {
  Holder h;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("host=", 0) == 0) h.host = line.substr(5);
    else if (line.rfind("pid=", 0) == 0) h.pid = line.substr(4);
    else if (line.rfind("slurm-job=", 0) == 0) h.jobs.push_back(line.substr(10));
    else if (line == "driver-waits=yes") h.waits = true;
  }
  return h;
}

std::string holder_text(const Holder& h) {
  return "host " + (h.host.empty() ? std::string("(unknown)") : h.host) + ", process " +
         (h.pid.empty() ? std::string("(unknown)") : h.pid);
}

}  // namespace

std::string lock_file(const std::string& work) { return work + "/lock"; }

JobState slurm_job_state(const std::string& job_id) {
  std::string out;
  int status = 0;
  try {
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
  return JobState::Alive;
}

WorkLock::WorkLock(const std::string& work) : file_(lock_file(work)) {
  // Not closed on exec: the chunks' processes this driver starts hold the
  // lock with it, so that a driver killed on the way leaves the folder taken
  // until they have ended too.
  fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open the lock " + file_ + ": " + std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    // The holder writes its name just after taking the lock.
    Holder h = parse_holder(read_lock_text(fd_));
    for (int i = 0; i < 20 && h.pid.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      h = parse_holder(read_lock_text(fd_));
    }
    ::close(fd_);
    fd_ = -1;
    if (why != EWOULDBLOCK)
      throw std::runtime_error("cannot lock " + file_ + ": " + std::strerror(why));
    throw std::runtime_error("the work folder " + work + " is in use by nephrun-chunks on " + holder_text(h) +
                             "; wait for it to end or name another work folder");
  }
  const Holder before = parse_holder(read_lock_text(fd_));
  for (const std::string& job : before.jobs) {
    const JobState state = slurm_job_state(job);
    if (state == JobState::Gone) continue;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(
        "the work folder " + work + " is in use by Slurm job " + job + " (of the submission by " +
        holder_text(before) + ")" +
        (state == JobState::Alive ? "; wait for it to end or name another work folder"
                                  : "; squeue cannot tell whether that job still runs: once it has ended, remove " +
                                        file_ + " or name another work folder"));
  }
  try {
    write_holder();
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

WorkLock::~WorkLock() {
  if (fd_ >= 0) ::close(fd_);
}

void WorkLock::write_holder() {
  const std::string waits = waits_ && !jobs_.empty() ? "driver-waits=yes\n" : "";
  if (!write_lock_text(fd_, "host=" + host_name() + "\npid=" + std::to_string(::getpid()) + "\n" + jobs_ + waits))
    throw std::runtime_error("cannot write the lock " + file_ + ": " + std::strerror(errno));
}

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
  for (int i = 0; i < 10 && !before.waits && !locked; ++i) {
    locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (locked) {
    const Holder h = parse_holder(read_lock_text(fd));
    bool ours = false;
    for (const std::string& job : h.jobs) ours = ours || job == job_id;
    if (ours) (void)!write_lock_text(fd, "host=" + h.host + "\npid=" + h.pid + "\n");
  }
  ::close(fd);
}

}  // namespace nephrun::chunks
