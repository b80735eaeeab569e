// The lock of a work folder: one driver at a time works in it, from before
// it touches any file to its end, and a second one refuses at once, naming
// the holder.
//
// The lock is an flock on the file "lock" in the work folder, held by the
// driver for its whole run; the system lets it go however the driver ends,
// so a lock that can be taken is free whatever the file says. The file holds
// the holder's host and process id, for the refusal. A Slurm submission that
// goes on after the driver returns (--no-wait) cannot hold an flock across
// its jobs: the driver then writes the join job's id into the file, and the
// folder stays taken while Slurm knows that job as pending or running; the
// join job clears the id when it ends.
#pragma once

#include <string>

namespace nephrun::chunks {

class WorkLock {
 public:
  // Takes the lock of the folder `work` (which must exist), or throws
  // std::runtime_error naming the folder and the holder.
  explicit WorkLock(const std::string& work);
  ~WorkLock();
  WorkLock(const WorkLock&) = delete;
  WorkLock& operator=(const WorkLock&) = delete;

  // The folder stays taken by the Slurm job `job_id` after this process.
  void hand_to_slurm_job(const std::string& job_id);

 private:
  std::string file_;
  int fd_ = -1;
};

// The file of the lock.
std::string lock_file(const std::string& work);

// Run by the join job `job_id` as it ends: the folder is no longer taken by
// it.
void release_slurm_job(const std::string& work, const std::string& job_id);

// Slurm's view of a job, as far as the lock needs it.
enum class JobState { Gone, Alive, Unknown };
// Asks squeue; Unknown when it cannot tell (no squeue, no controller).
JobState slurm_job_state(const std::string& job_id);

}  // namespace nephrun::chunks
