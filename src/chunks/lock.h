// The lock of a work folder: one driver at a time works in it, from before
// it touches any file to its end, and a second one refuses at once, naming
// the holder.
//
// The lock is an flock on the file "lock" in the work folder, held by the
// driver for its whole run (and by the chunks' processes it starts); the
// system lets it go however they end, so a lock that can be taken is free
// of processes whatever the file says. The file holds the holder's host and
// process id, for the refusal. Jobs handed to Slurm run outside the driver
// and may outlive it (--no-wait, or a driver stopped while it waits): the
// driver writes the id of each job it submits into the file as sbatch gives
// it, and the folder stays taken while Slurm knows one of them as pending or
// running. The driver that waited for its jobs, or else the join job as it
// ends, clears them.
//
// Each chunk's task holds a lock of its own as well, on chunk-K/lock, from
// before its run to its end, and its run holds it with it; the file names the
// task's host and process, the run's process and the Slurm job. A chunk that
// outlives its driver (a driver killed by SIGKILL) keeps the work folder
// taken, and the refusal then names that chunk rather than the driver that
// has ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "chunks/plan.h"

namespace nephrun::chunks {

// The open file of a lock, closed (the lock let go) with its holder.
class LockFd {
 public:
  LockFd() = default;
  ~LockFd() { reset(); }
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  // Closes the file held, and holds `fd` (-1: none).
  void reset(int fd = -1);
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

class WorkLock {
 public:
  // Takes the lock of the folder `work` (which must exist), or throws
  // std::runtime_error naming the folder and the holder.
  explicit WorkLock(const std::string& work);
  WorkLock(const WorkLock&) = delete;
  WorkLock& operator=(const WorkLock&) = delete;

  // The folder stays taken by the Slurm job `job_id` as well; `waits`: this
  // driver waits for the job and clears it itself.
  void add_slurm_job(const std::string& job_id, bool waits);
  // The jobs added have ended.
  void clear_slurm_jobs();

 private:
  void write_holder();
  std::string file_;
  LockFd fd_;
  std::string jobs_;  // "slurm-job=ID" lines
  bool waits_ = false;
};

// The file of the lock.
std::string lock_file(const std::string& work);

// Whether the process `pid` of `host` is known to have ended: this host's,
// and gone or a zombie (its files closed, its locks let go).
bool process_ended(const std::string& host, const std::string& pid);

class ChunkLock {
 public:
  // Takes the lock of chunk k of `plan`, or throws std::runtime_error naming
  // the task that holds it.
  ChunkLock(const Plan& plan, int k);
  ChunkLock(const ChunkLock&) = delete;
  ChunkLock& operator=(const ChunkLock&) = delete;
  // The chunk's run is the process `run`.
  void add_run(pid_t run);

 private:
  void write_holder();
  std::string file_;
  LockFd fd_;
  std::string run_;
};

// A chunk whose lock is held: its number and who holds it.
struct RunningChunk {
  int chunk = 0;
  std::string host, pid, run_pid, slurm_job;
};
// The chunks of `plan` whose lock some process holds.
std::vector<RunningChunk> running_chunks(const Plan& plan);
// Those of the processes of `c` (its task, its run) that have the file of its
// lock open on this host: what is left of the chunk here.
std::vector<pid_t> lock_holders_here(const Plan& plan, const RunningChunk& c);
// "chunk 2 (host h, process 120, its run process 121)".
std::string running_chunk_text(const RunningChunk& c);

// Run by the join job `job_id` as it ends: the jobs of its submission no
// longer take the folder, unless the driver that submitted them waits for
// them (it clears them itself).
void release_slurm_jobs(const std::string& work, const std::string& job_id);

// Slurm's view of a job, as far as the lock needs it.
enum class JobState { Gone, Alive, Unknown };
// Asks squeue; Unknown when it cannot tell (no squeue, no controller).
JobState slurm_job_state(const std::string& job_id);

}  // namespace nephrun::chunks
