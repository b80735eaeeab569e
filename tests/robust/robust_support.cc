#include "robust/robust_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "jobctl/units.h"
#include "main/record_file.h"
#include "recio/recio.h"

extern char** environ;

namespace nephrun::testing::robust {

namespace {

// The unit the reader of count_fields uses in this process.
constexpr integer kCheckUnit = 41;

struct ReaderEnded {};
void throw_reader_end(int) { throw ReaderEnded{}; }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string last_line_of(const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  return lines.empty() ? "" : lines.back();
}

// The memory figures of a running process once it runs `program` (none
// before its exec, or when they cannot be read): until the exec, the forked
// copy holds this process's pages.
void sample_memory(pid_t pid, const std::string& program, ChildResult& r) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const std::string name = program.substr(program.rfind('/') + 1).substr(0, 15);
  if (status.rfind("Name:\t" + name + "\n", 0) != 0) return;
  auto figure = [&](const char* key) {
    const std::size_t at = status.find(key);
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(key));
  };
  const long hwm = figure("VmHWM:"), data = figure("VmData:");
  if (hwm > r.peak_rss_kb) r.peak_rss_kb = hwm;
  if (data > r.peak_data_kb) r.peak_data_kb = data;
}

}  // namespace

History History::make(const sample::HistoryOptions& options) {
  History h;
  h.options = options;
  h.nlev = options.levels;
  TempDir dir;
  sample::write_history(dir.path(), options);
  for (int k = 0; k < 6; ++k) h.inputs[k] = read_file(dir.file(sample::kInputFiles[k]));
  h.cards = read_file(dir.file("Input_Cards"));
  // The blocks follow from the levels and the cards: ask the program.
  RunDir run(h);
  run.prepare();
  ChildResult r = run_nephrun(run.path());
  const std::string log = r.out;
  if (classify(r, log) != End::Normal) throw std::runtime_error("the valid history does not run:\n" + describe(r, log));
  const long steps = count_fields(run.output(11));
  const long blocks = count_fields(run.output(20));
  if (steps != options.steps || blocks % steps != 0) throw std::runtime_error("unexpected outputs of the valid run");
  h.nblks = static_cast<int>(blocks / steps);
  return h;
}

const std::string& History::input(int unit) const {
  for (int k = 0; k < 6; ++k)
    if (kInputUnits[k] == unit) return inputs[k];
  throw std::invalid_argument("not an input unit");
}

std::vector<std::size_t> History::record_offsets(int unit) const {
  TempDir dir;
  write_file(dir.file("f"), input(unit));
  return testing::record_offsets(dir.file("f"));
}

void RunDir::prepare(int unit, const std::string& bytes) {
  for (int k = 0; k < 6; ++k) {
    const bool replaced = kInputUnits[k] == unit;
    write_file(file(sample::kInputFiles[k]), replaced ? bytes : history_.inputs[k]);
  }
  write_file(file("Input_Cards"), history_.cards);
  for (const char* f : sample::kOutputFiles) ::unlink(file(f).c_str());
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const ChildOptions& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> strings{"nephrun"};
  for (const auto& a : args) strings.push_back(a);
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
    // Hundreds of runs end with an abort: no core files.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (options.file_size_limit >= 0) {
      rlimit lim{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Every signal as a batch shell leaves it: at its default action.
    signal(SIGABRT, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildResult result;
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
    sample_memory(pid, program, result);
    const int wait_ms = left.count() < 1 ? static_cast<int>(left.count()) : 1;
    if (poll(fds, 2, wait_ms) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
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
  return result;
}

ChildResult run_nephrun(const std::string& cwd, const ChildOptions& options) {
  return run_child(program_path("nephrun"), sample::command_arguments("", ""), cwd, options);
}

End classify(const ChildResult& r, const std::string& log) {
  if (r.timed_out) return End::Bad;
  // At most one banner and one error line (a write failure prints both).
  int banners = 0, error_lines = 0;
  for (const auto& line : split_lines(log)) {
    if (starts_with(line, "0--------  END  ") || starts_with(line, "0********  END  ")) ++banners;
    if (starts_with(line, "0*** ERROR ***") || starts_with(line, "0 *** ERROR ***")) ++error_lines;
  }
  if (banners > 1 || error_lines > 1) return End::Bad;
  const std::string last = last_line_of(log);
  const bool dashes = starts_with(last, "0--------  END  ");
  const bool stars = starts_with(last, "0********  END  ");
  const bool error_line = starts_with(last, "0*** ERROR ***") || starts_with(last, "0 *** ERROR ***");
  if (r.signal == 0 && r.exit_code == 0 && dashes) return End::Normal;
  if (r.signal == SIGABRT && (stars || error_line)) return End::Error;
  return End::Bad;
}

const char* end_name(End e) {
  switch (e) {
    case End::Normal:
      return "normal end";
    case End::Error:
      return "error end";
    default:
      return "BAD END";
  }
}

int records_transferred(const std::string& log) {
  const std::string tail = " RECORDS TRANSFERRED THROUGH NEPHRUN";
  for (const auto& line : split_lines(log)) {
    if (line.size() == 5 + tail.size() && starts_with(line, "0 ") && line.compare(5, tail.size(), tail) == 0)
      return std::stoi(line.substr(2, 3));
  }
  return -1;
}

long count_fields(const std::string& path, std::string* why) {
  static const bool ready = [] {
    set_run_end_hook(throw_reader_end);
    connect_unit(6, "/dev/null", UnitForm::Text);
    return true;
  }();
  (void)ready;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) {
    if (why) *why = "not a regular file";
    return -1;
  }
  static integer buf[8 + maxx];
  static real values[maxx];
  long fields = 0;
  long result = -1;
  try {
    connect_unit(kCheckUnit, path, UnitForm::Binary);
    for (;;) {
      bool ok = false;
      ReadStatus status = getfld2(kCheckUnit, values, -1, -1, 0, -1, buf, maxx, ok);
      if (status == ReadStatus::Found) {
        ++fields;
        continue;
      }
      if (status == ReadStatus::EndOfFile) {
        result = fields;
      } else if (why) {
        *why = "damaged after " + std::to_string(fields) + " whole fields";
      }
      break;
    }
  } catch (const ReaderEnded&) {
    if (why) *why = "the reader ended the run after " + std::to_string(fields) + " fields";
  }
  close_unit(kCheckUnit);
  return result;
}

Outputs check_outputs(const RunDir& dir, int nlev, int nblks) {
  Outputs o;
  for (int u = 11; u <= 22; ++u) {
    std::string why;
    o.fields[u - 11] = count_fields(dir.output(u), &why);
    if (o.fields[u - 11] < 0 && o.problem.empty()) o.problem = "unit " + std::to_string(u) + ": " + why;
  }
  if (!o.problem.empty()) return o;
  const long k = o.fields[0];
  bool whole_steps = true;
  for (int u = 11; u <= 22; ++u) {
    const long per_step = u == 11 || u == 13 ? 1 : u >= 20 ? nblks : nlev;
    whole_steps = whole_steps && o.fields[u - 11] == k * per_step;
  }
  o.steps = whole_steps ? k : -1;
  return o;
}

std::string describe(const ChildResult& r, const std::string& log) {
  std::vector<std::string> lines = split_lines(log);
  std::string s = "exit status " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) +
                  (r.timed_out ? ", TIMED OUT" : "") + "\nlast lines of the log:\n";
  for (std::size_t k = lines.size() > 4 ? lines.size() - 4 : 0; k < lines.size(); ++k) s += "  " + lines[k] + "\n";
  if (!r.err.empty()) s += "standard error:\n" + r.err.substr(0, 2000);
  return s;
}

}  // namespace nephrun::testing::robust
