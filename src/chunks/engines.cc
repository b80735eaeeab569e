#include "chunks/engines.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "chunks/join.h"
#include "chunks/lock.h"
#include "chunks/stop.h"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace nephrun::chunks {

namespace {

// The pointers lead into the strings of v, so v must outlive them and stay unchanged. The closing
// null is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (std::string& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts argv with the environment `env` (NAME=VALUE, the whole of it) in
// `cwd` (empty: this one), standard output to `out_fd` (-1: this one) and no
// core files. The program is `program` (looked up on PATH), argv[0] when empty.
// With `own_group` the process leads a process group of its own (its pid),
// which a stop signals as a whole, and reads /dev/null: a group apart from
// the terminal's stops if it reads the terminal.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& cwd, int out_fd,
            const std::string& program = "", bool own_group = false) {
  const std::string file = program.empty() ? argv[0] : program;
  std::vector<char*> args = c_strings(argv), envp = c_strings(env);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("cannot start a process: ") + std::strerror(errno));
  if (pid == 0) {
    if (own_group) {
      ::setpgid(0, 0);
      const int none = ::open("/dev/null", O_RDONLY);
      if (none > 0) {
        ::dup2(none, 0);
        ::close(none);
      }
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction before {};
      if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) ::signal(sig, SIG_DFL);
    }
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    environ = envp.data();
    ::execvp(file.c_str(), args.data());
    const std::string why = "nephrun-chunks: cannot run " + file + ": " + std::strerror(errno) + "\n";
    (void)!::write(2, why.data(), why.size());
    _exit(127);
  }
  // Both sides set the group, so that it is in place whichever runs first.
  if (own_group) ::setpgid(pid, pid);
  return pid;
}

std::vector<std::string> this_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// The environment with NAME set to value.
void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // Drops each entry of that name, so that one is left after the push. The "=" in the prefix keeps
  // a longer name with the same beginning from matching.
  for (auto it = env.begin(); it != env.end();)
    it = it->rfind(name + "=", 0) == 0 ? env.erase(it) : it + 1;
  env.push_back(name + "=" + value);
}

// Returns the raw wait status, to be read with WIFEXITED and its kin, not an exit code.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("cannot wait for a process: ") + std::strerror(errno));
  }
  return status;
}

// One look at the children of `running` (each the leader of its group):
// reaps those that have ended and returns them; while stopping, presses
// those that still run.
std::vector<pid_t> look_at(std::map<pid_t, GroupStop>& running) {
  std::vector<pid_t> ended;
  for (auto it = running.begin(); it != running.end();) {
    int status = 0;
    const pid_t got = ::waitpid(it->first, &status, WNOHANG);
    if (got == it->first || (got < 0 && errno == ECHILD)) {
      ended.push_back(it->first);
      it = running.erase(it);
      continue;
    }
    if (stop_signal() != 0) it->second.press(it->first);
    ++it;
  }
  return ended;
}

// Waits for the child `pid`, the leader of its own group, looking at the
// stop signal as it waits; returns its wait status (0 for one it cannot
// wait for).
int wait_for_group(pid_t pid) {
  GroupStop stop;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return 0;
    if (stop_signal() != 0) stop.press(pid);
    pause_between_looks();
  }
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown CPU";
}

// The ends a run of the program meets by itself: an exit, its abort, or a
// trap it did not catch. Any other signal came from outside (a kill, a time
// limit) and leaves the chunk without a result.
bool own_end(const RunEnd& end) {
  // An exit with any code counts here, failures included: the chunk's result then records that
  // end.
  if (!end.by_signal) return true;
  for (int s : {SIGABRT, SIGFPE, SIGSEGV, SIGBUS, SIGILL})
    if (end.value == s) return true;
  return false;
}

// A text as one word of a POSIX shell.
std::string shell_word(const std::string& s) {
  std::string q = "'";
  // A quote inside the word closes the quoting, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string array_list(const std::vector<int>& chunks) {
  std::string list;
  for (int k : chunks) list += (list.empty() ? "" : ",") + std::to_string(k);
  return list;
}

// Splits at white space alone; quotes are not understood, so a word cannot contain a blank.
std::vector<std::string> split_blanks(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

std::string own_executable() {
  char path[PATH_MAX + 1] = {};
  // readlink writes no final zero, so the length it returns sets the end of the path.
  const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) throw std::runtime_error("cannot find this program's own file");
  return std::string(path, static_cast<std::size_t>(n));
}

int run_command(const std::vector<std::string>& argv, std::string* out,
                const std::function<void(const std::string&)>& on_output, bool stops) {
  int fds[2] = {-1, -1};
  if (out && ::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  const pid_t pid = spawn(argv, this_environment(), "", out ? fds[1] : -1, "", true);
  if (out) {
    ::close(fds[1]);
    GroupStop stop;
    char buf[4096];
    for (;;) {
      if (stops && stop_signal() != 0) stop.press(pid);
      pollfd p = {fds[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out->append(buf, static_cast<std::size_t>(n));
      if (on_output) on_output(*out);
    }
    ::close(fds[0]);
  }
  return stops ? wait_for_group(pid) : wait_for(pid);
}

int run_chunk_task(const std::string& work, int k) {
  Plan plan;
  try {
    if (!load_plan(work, plan)) {
      std::fprintf(stderr,
                   "nephrun-chunks: chunk %d on host %s finds no plan in the work folder %s: the work folder must "
                   "be seen by every node\n",
                   k, host_name().c_str(), work.c_str());
      return 3;
    }
    if (k < 1 || k > plan.count()) {
      std::fprintf(stderr, "nephrun-chunks: the plan in %s has no chunk %d\n", work.c_str(), k);
      return 2;
    }
    if (plan.has_result(k)) return 0;
    ChunkLock lock(plan, k);
    if (plan.has_result(k)) return 0;  // a task that held the lock just now made it
    const std::string run = plan.run_dir(k);
    remove_tree(run);
    make_dirs(run);
    // Names relative to the run's folder keep the run's command line (its
    // log's first line, which the join drops) within one line.
    std::vector<std::string> argv = {"nephrun"};
    for (int i = 0; i < 6; ++i) argv.push_back(plan.input[i].empty() ? "_" : "../u" + unit_tag(kInputUnits[i]));
    for (int j = 0; j < 12; ++j) argv.push_back(plan.output[j].empty() ? "_" : "u" + unit_tag(kOutputUnits[j]));
    argv.push_back("input=../../cards");
    argv.push_back("output=log");
    std::vector<std::string> env = this_environment();
    set_variable(env, "OMP_NUM_THREADS", std::to_string(plan.threads));
    const ChunkSteps& c = plan.chunks[static_cast<std::size_t>(k - 1)];
    set_variable(env, "NEPHRUN_STEP_OFFSET", std::to_string(c.step_offset(k)));
    // The run counts its steps for the driver's progress line, not on the
    // terminal.
    set_variable(env, "NEPHRUN_PROGRESS_FILE", run + "/progress");
    if (c.run_steps(k) > 0) set_variable(env, "NEPHRUN_TOTAL_STEPS", std::to_string(c.run_steps(k)));
    const pid_t pid = spawn(argv, env, run, -1, plan.nephrun);
    lock.add_run(pid);
    const RunEnd end = run_end_of_status(wait_for(pid));
    if (!end.by_signal && end.value == 127) {
      std::fprintf(stderr, "nephrun-chunks: chunk %d: the program %s could not be run\n", k, plan.nephrun.c_str());
      return 1;
    }
    if (!own_end(end)) {
      std::fprintf(stderr, "nephrun-chunks: chunk %d: the run was stopped by signal %d; it left no result\n", k,
                   end.value);
      return 1;
    }
    write_text(run + "/end", run_end_text(end));
    write_text(run + "/host", "host=" + host_name() + "\ncpu=" + cpu_model() + "\n");
    if (std::rename(run.c_str(), plan.result_dir(k).c_str()) != 0)
      throw std::runtime_error("cannot rename " + run + ": " + std::strerror(errno));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nephrun-chunks: chunk %d: %s\n", k, e.what());
    return 1;
  }
}

std::vector<int> chunks_without_result(const Plan& plan) {
  std::vector<int> missing;
  for (int k = 1; k <= plan.count(); ++k)
    if (!plan.has_result(k)) missing.push_back(k);
  return missing;
}

void run_local(const Plan& plan, const std::vector<int>& chunks, int jobs) {
  std::map<pid_t, GroupStop> running;
  std::size_t next = 0;
  const std::vector<std::string> env = this_environment();
  for (;;) {
    while (stop_signal() == 0 && next < chunks.size() && static_cast<int>(running.size()) < jobs) {
      const int k = chunks[next++];
      running[spawn({plan.driver, "--run-chunk", plan.work, std::to_string(k)}, env, "", -1, "", true)];
    }
    if (running.empty()) return;
    if (look_at(running).empty()) pause_between_looks();
  }
}

void run_parallel(const Plan& plan, const std::vector<int>& chunks, int jobs,
                  const std::vector<std::string>& sshlogins) {
  // -q quotes the command's words for the shell parallel runs it through,
  // here and on the hosts it reaches by ssh.
  std::vector<std::string> argv = {"parallel", "--will-cite", "-q", "--jobs", std::to_string(jobs)};
  for (const std::string& login : sshlogins) argv.insert(argv.end(), {"--sshlogin", login});
  // Words after ":::" are parallel's arguments: each chunk number is appended to the command in
  // turn, giving one task per chunk.
  argv.insert(argv.end(), {plan.driver, "--run-chunk", plan.work, ":::"});
  for (int k : chunks) argv.push_back(std::to_string(k));
  run_command(argv);  // its status counts failed tasks; the join looks at the results themselves
}

std::string submit_slurm(const Plan& plan, const std::vector<int>& chunks, const SlurmOptions& o) {
  if (plan.work.find('%') != std::string::npos)
    throw std::runtime_error("the work folder's name holds '%', which sbatch reads as a pattern: " + plan.work);
  const std::string dir = plan.work + "/slurm";
  make_dirs(dir);
  const std::string chunk_script = dir + "/chunk.sh", join_script = dir + "/join.sh";
  write_text(chunk_script, "#!/bin/sh\nexec " + shell_word(plan.driver) + " --run-chunk " + shell_word(plan.work) +
                               " \"$SLURM_ARRAY_TASK_ID\"\n");
  write_text(join_script, "#!/bin/sh\nexec " + shell_word(plan.driver) + " --join " + shell_word(plan.work) +
                              (o.keep_work ? " --keep-work" : "") + "\n");
  std::vector<std::string> common = {"sbatch", "--parsable", "--chdir=" + plan.work};
  if (!o.partition.empty()) common.push_back("--partition=" + o.partition);
  if (!o.time_limit.empty()) common.push_back("--time=" + o.time_limit);
  for (const std::string& w : split_blanks(o.extra)) common.push_back(w);

  // sbatch --wait returns the job's own status, which says nothing of the
  // submission: the job id on standard output does.
  auto submit = [&](std::vector<std::string> argv, bool waits) {
    std::string out;
    bool told = false;
    // sbatch --wait prints the id at once and returns when the job ends.
    const int status = run_command(argv, &out, [&](const std::string& so_far) {
      const std::size_t end = so_far.find_first_of(";\n");
      const std::string id = so_far.substr(0, end);
      if (told || end == std::string::npos || id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        return;
      told = true;
      if (o.submitted) o.submitted(id);
    });
    const std::string id = out.substr(0, out.find_first_of(";\n"));
    const bool submitted = !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
    if (!submitted || (!waits && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)))
      throw std::runtime_error("sbatch refused the job " + argv.back());
    return id;
  };
  std::string array_id;
  if (!chunks.empty()) {
    std::vector<std::string> argv = common;
    argv.insert(argv.end(), {"--job-name=nephrun-chunk", "--array=" + array_list(chunks),
                             "--cpus-per-task=" + std::to_string(o.cpus_per_task), "--output=slurm/chunk-%a.out",
                             chunk_script});
    array_id = submit(argv, false);
  }
  std::vector<std::string> argv = common;
  argv.insert(argv.end(), {"--job-name=nephrun-join", "--output=slurm/join.out", "--error=slurm/join.err"});
  // afterany: the join runs whatever the tasks' status, and says itself
  // which chunks left no result.
  if (!array_id.empty()) argv.push_back("--dependency=afterany:" + array_id);
  if (o.wait) argv.push_back("--wait");
  argv.push_back(join_script);
  const std::string join_id = submit(argv, o.wait);
  if (!o.wait)
    std::fprintf(stderr, "nephrun-chunks: chunk array job %s, join job %s\n",
                 array_id.empty() ? "(none: every chunk has its result)" : array_id.c_str(), join_id.c_str());
  return join_id;
}

}  // namespace nephrun::chunks
