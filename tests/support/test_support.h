// Helpers shared by the tests: temporary directories and child-process runs of
// the built programs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nephrun::testing {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes out of scope (kept when NEPHRUN_KEEP_TMP is
// set, for debugging).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int exit_code = -1;    // exit status when the child exited, else -1
  int signal = 0;        // the signal that ended the child, else 0
  std::string out;       // standard output
  std::string err;       // standard error
  bool timed_out = false;  // killed after the time allowed
  bool exited_normally() const { return signal == 0 && exit_code == 0; }
  bool aborted() const;  // ended by SIGABRT
};

// How a child runs. It always starts with standard input from /dev/null, no
// core files, no signal blocked, and SIGABRT, SIGXFSZ, SIGPIPE, SIGINT,
// SIGTERM and SIGXCPU at their default actions, as a batch shell leaves them.
struct RunOptions {
  std::string argv0;               // argv[0] (empty: the program's path)
  std::vector<std::string> env;    // NAME=VALUE, added to the environment
  long long file_size_limit = -1;  // RLIMIT_FSIZE of the child in bytes (-1: unchanged)
  std::string stdout_file;         // standard output to this file (empty: captured)
  bool stderr_on_terminal = false; // standard error a pseudo-terminal (what it shows is captured)
  int timeout_seconds = 120;
  // Called about every millisecond while the child runs (with its pid).
  std::function<void(int)> while_running;
};

// Path of a program built into build/bin.
std::string program_path(const std::string& name);

// Runs `program` with `args` (argv[0] is `argv0` when given, else the
// program's path) in directory `cwd`, standard input from /dev/null, and
// waits for it (killed after `timeout_seconds`).
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& argv0 = "", int timeout_seconds = 120);
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const RunOptions& options);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);

}  // namespace nephrun::testing
