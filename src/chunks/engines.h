// Running the chunks: the task of one chunk, and the engines that start the
// tasks (child processes here, GNU parallel, a Slurm job array).
//
// Every engine starts the same task, "nephrun-chunks --run-chunk WORK K": it
// runs the diagnostic program on chunk K's inputs in chunk-K/run.tmp and
// renames that folder to chunk-K/result once the run has ended and its end
// and host are recorded, so that a task killed on the way never looks
// finished. A task finds a result already there and does nothing: starting
// the engines again reruns only the chunks without one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "chunks/plan.h"
#include "common/lock_file.h"

namespace nephrun::chunks {

// The task of chunk k: returns the task's exit status (0 with a result).
int run_chunk_task(const std::string& work, int k);

// The chunks of the plan without a complete result.
std::vector<int> chunks_without_result(const Plan& plan);

// Runs the chunk tasks as child processes, `jobs` at a time, and waits.
void run_local(const Plan& plan, const std::vector<int>& chunks, int jobs);

// Hands the chunk tasks to GNU parallel ("parallel" on PATH), `jobs` at a
// time on each host, on the hosts of `sshlogins` (none: this host), and
// waits.
void run_parallel(const Plan& plan, const std::vector<int>& chunks, int jobs,
                  const std::vector<std::string>& sshlogins);

struct SlurmOptions {
  std::string partition;   // --partition, when not empty
  std::string time_limit;  // --time, when not empty
  std::string extra;       // more sbatch arguments, split at blanks
  int cpus_per_task = 1;
  bool wait = true;
  bool keep_work = false;  // the join job keeps the chunks' folders
  // Called with each job's id as soon as sbatch gives it.
  std::function<void(const std::string&)> submitted;
};

// Submits a job array of the chunk tasks and a join job that runs after it
// ("nephrun-chunks --join WORK"), with its scripts in WORK/slurm; the caller
// has removed the join folder of an earlier submission. With `wait`, returns once the join job has
// ended; otherwise prints the job ids on standard error and returns. Returns
// the join job's id.
std::string submit_slurm(const Plan& plan, const std::vector<int>& chunks, const SlurmOptions& options);

// Runs argv (argv[0] looked up on PATH) and returns its wait status; its
// standard output is returned in `out` when given, and handed to
// `on_output` (when given) as it grows. Throws when it cannot be started.
// With `stops`, a stop signal ends it (stop.h); a command of the stop itself
// (scancel) runs to its end.
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr,
                const std::function<void(const std::string&)>& on_output = {}, bool stops = true);

// The path of this program's executable.
std::string own_executable();

// The name of this host (the one every lock file names).
using nephrun::host_name;

}  // namespace nephrun::chunks
