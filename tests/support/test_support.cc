/*
 * Runs a program as a child process and gathers what it writes and how it ends, with helpers for
 * scratch directories and whole-file access. The overload with a timeout only fills in a
 * RunOptions and passes it on. The other one forks, sets up the child's directory, descriptors,
 * limits and signals before exec, then polls both outputs in the parent until they close or time
 * runs out, and reaps the child last.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace nephrun::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nephrun-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// NEPHRUN_KEEP_TMP keeps the directory whatever its value, even an empty one. The error_code
// overload makes a failed removal silent, since an exception must not leave a destructor.
TempDir::~TempDir() {
  if (std::getenv("NEPHRUN_KEEP_TMP")) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool RunResult::aborted() const { return signal == SIGABRT; }

std::string program_path(const std::string& name) { return std::string(NEPHRUN_BIN_DIR) + "/" + name; }

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& argv0, int timeout_seconds) {
  RunOptions options;
  options.argv0 = argv0;
  options.timeout_seconds = timeout_seconds;
  return run_program(program, args, cwd, options);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  if (options.stderr_on_terminal) {
    // The terminal's side stands in for the pipe's write end; the parent's
    // copy of it closes after the fork, so the output ends with the child's.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0) throw std::runtime_error("cannot open the pseudo-terminal");
    close(err_pipe[0]);
    close(err_pipe[1]);
    err_pipe[0] = master;
    err_pipe[1] = terminal;
  }
  std::vector<std::string> strings;
  strings.push_back(options.argv0.empty() ? program : options.argv0);
  for (const auto& a : args) strings.push_back(a);
  // Pointers are taken only once the list of strings is complete: a later push_back could
  // reallocate it and leave them dangling. The same holds for the environment below.
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.push_back(*e);
  for (const auto& kv : options.env) env_strings.push_back(kv);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Changing directory first makes a relative stdout_file or program path resolve against cwd.
    // Failures leave through _exit, so the forked copy runs none of the parent's exit handlers and
    // flushes none of its buffers.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (options.stdout_file.empty()) {
      dup2(out_pipe[1], 1);
    } else {
      int fd = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
    }
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A negative limit means none, while 0 is a real limit that stops the first byte written to a
    // regular file.
    if (options.file_size_limit >= 0) {
      rlimit lim{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Ignored signals and the blocked mask survive exec, so both are reset; otherwise a setting
    // inherited from the test process could keep a signal from ending the child.
    for (int sig : {SIGABRT, SIGXFSZ, SIGPIPE, SIGINT, SIGTERM, SIGXCPU}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never see end of file and the loop
  // would last until the timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  std::string* sinks[2] = {&result.out, &result.err};
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    int wait_ms = static_cast<int>(left.count());
    // The cap of 1 ms on the wait makes the callback run about every millisecond even when the
    // child is silent.
    if (options.while_running) {
      options.while_running(pid);
      if (wait_ms > 1) wait_ms = 1;
    }
    if (poll(fds, 2, wait_ms) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A pseudo-terminal's master reports the closed far side as a read error on Linux, not as 0
      // bytes, so both count as the end. poll skips the entry once its descriptor is -1.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (result.timed_out) result.err += "\n[test harness: killed after timeout]\n";
  return result;
}

// A file that cannot be opened reads as an empty string, so callers can poll for one that does not
// exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, "a\n\n" gives "a" and "", and
// empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace nephrun::testing
