// nephrun-bench: seconds per step of the diagnostic run on the largest grid,
// for the reference overlap path on one thread and the fast path on 1, 2,
// 4, ... threads, with the split of a step's time, peak resident memory, and
// an I/O floor measured in the same run.
//
//   nephrun-bench [--steps N] [--levels N] [--repeat N] [--dir DIR]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sample/history.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Run {
  double wall = 0.0;          // seconds for the whole run
  double read = 0.0, rows = 0.0, write = 0.0;
  long max_rss_kb = 0;
  bool ok = false;
  std::uint64_t outputs = 0;  // hash of all output bytes, to compare configurations
  std::size_t output_bytes = 0;
};

Run run_once(const std::string& exe, const std::string& dir, const std::string& cards, int threads, bool full) {
  std::ofstream(dir + "/Input_Cards", std::ios::binary) << cards;
  const std::string profile = dir + "/profile.txt";
  std::vector<std::string> args = {exe};
  for (const auto& a : nephrun::sample::command_arguments("", "nephrun.log")) args.push_back(a);
  std::remove((dir + "/nephrun.log").c_str());
  const double t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    setenv("NEPHRUN_OVERLAP", full ? "full" : "fast", 1);
    setenv("NEPHRUN_PROFILE", profile.c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.wall = now() - t0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.max_rss_kb = ru.ru_maxrss;
  std::istringstream prof(slurp(profile));
  std::string key;
  double value;
  while (prof >> key >> value) {
    if (key == "read") r.read = value;
    if (key == "rows") r.rows = value;
    if (key == "write") r.write = value;
  }
  // A hash rather than the bytes: the peak memory of a child counts what the
  // parent held when it forked.
  std::uint64_t h = 1469598103934665603ULL;
  for (const char* f : nephrun::sample::kOutputFiles) {
    std::ifstream in(dir + "/" + f, std::ios::binary);
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      for (std::streamsize k = 0; k < in.gcount(); ++k) h = (h ^ static_cast<unsigned char>(buf[k])) * 1099511628211ULL;
      r.output_bytes += static_cast<std::size_t>(in.gcount());
    }
  }
  r.outputs = h;
  return r;
}

// Plain buffered I/O of the same bytes: read every input file, write as many
// bytes as the run wrote.
double io_floor(const std::string& dir, std::size_t output_bytes) {
  const double t0 = now();
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (const char* f : nephrun::sample::kInputFiles) {
    std::FILE* in = std::fopen((dir + "/" + f).c_str(), "rb");
    if (!in) continue;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) total += n;
    std::fclose(in);
  }
  std::FILE* out = std::fopen((dir + "/io_floor.bin").c_str(), "wb");
  for (std::size_t left = output_bytes; left > 0;) {
    std::size_t n = std::min(left, buf.size());
    std::fwrite(buf.data(), 1, n, out);
    left -= n;
  }
  std::fclose(out);
  const double t = now() - t0;
  std::remove((dir + "/io_floor.bin").c_str());
  if (total == 0) std::fprintf(stderr, "nephrun-bench: no input read for the I/O floor\n");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int steps = 4, levels = 100, repeat = 3;
  std::string dir = (std::filesystem::temp_directory_path() / "nephrun-bench").string();
  for (int k = 1; k + 1 < argc; k += 2) {
    std::string a = argv[k];
    if (a == "--steps") steps = std::atoi(argv[k + 1]);
    else if (a == "--levels") levels = std::atoi(argv[k + 1]);
    else if (a == "--repeat") repeat = std::atoi(argv[k + 1]);
    else if (a == "--dir") dir = argv[k + 1];
  }
  const std::string exe = std::filesystem::absolute(std::filesystem::path(argv[0]).parent_path() / "nephrun").string();
  std::filesystem::create_directories(dir);

  nephrun::sample::HistoryOptions o;
  o.ilg = 193;
  o.ilat = 96;
  o.levels = levels;
  o.steps = steps;
  o.density = 4;
  nephrun::sample::write_history(dir, o);
  const std::string cards = slurp(dir + "/Input_Cards");

  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  struct Config {
    std::string name;
    int threads;
    bool full;
  };
  std::vector<Config> configs = {{"reference overlap", 1, true}};
  for (int t = 1; t < cores; t *= 2) configs.push_back({"fast overlap", t, false});
  configs.push_back({"fast overlap", cores, false});

  std::printf("grid 193 x 96, %d levels, %d steps, density 4; %d cores; best of %d runs\n\n", levels, steps, cores,
              repeat);
  std::printf("%-18s %7s %10s %10s %10s %10s %10s %9s\n", "path", "threads", "s/step", "read", "rows", "write",
              "outside", "peak MB");
  std::printf("%-18s %7s %10s %10s %10s %10s %10s %9s\n", "", "", "(wall)", "(s/step)", "(s/step)", "(s/step)",
              "read+write", "(RSS)");
  std::uint64_t reference_outputs = 0;
  std::size_t output_bytes = 0;
  double one_thread_fast = 0.0, full_time = 0.0;
  std::map<int, double> rows_by_threads;
  double outside_all = 0.0;
  for (const Config& c : configs) {
    Run best;
    for (int n = 0; n < repeat; ++n) {
      Run r = run_once(exe, dir, cards, c.threads, c.full);
      if (!r.ok) {
        std::fprintf(stderr, "nephrun-bench: run failed (%s, %d threads); see %s/nephrun.log\n", c.name.c_str(),
                     c.threads, dir.c_str());
        return 1;
      }
      if (n == 0 || r.wall < best.wall) best = r;
      best.max_rss_kb = std::max(best.max_rss_kb, r.max_rss_kb);
    }
    if (output_bytes == 0) {
      reference_outputs = best.outputs;
      output_bytes = best.output_bytes;
    }
    if (best.outputs != reference_outputs) {
      std::fprintf(stderr, "nephrun-bench: outputs differ (%s, %d threads)\n", c.name.c_str(), c.threads);
      return 1;
    }
    const double per = best.wall / steps;
    // The step's own time outside the rows: reading and unpacking, packing
    // and writing (the run's set-up is in s/step, not here).
    const double outside = (best.read + best.write) / steps;
    std::printf("%-18s %7d %10.4f %10.4f %10.4f %10.4f %10.4f %9.1f\n", c.name.c_str(), c.threads, per,
                best.read / steps, best.rows / steps, best.write / steps, outside, best.max_rss_kb / 1024.0);
    if (c.full) full_time = per;
    if (!c.full && c.threads == 1) one_thread_fast = per;
    if (!c.full) rows_by_threads[c.threads] = best.rows / steps;
    if (!c.full && c.threads == cores) outside_all = outside;
  }
  const double floor = io_floor(dir, output_bytes) / steps;
  std::printf("\nI/O floor (plain buffered read of the inputs, write of as many output bytes): %.4f s/step\n", floor);
  std::printf("fast path on one thread / reference path: %.3f\n", one_thread_fast / full_time);
  for (const auto& [t, rows] : rows_by_threads)
    std::printf("row efficiency with %2d threads: %.2f\n", t, rows_by_threads[1] / (t * rows));
  std::printf("time outside the rows with all cores / I/O floor: %.2f\n", outside_all / floor);
  return 0;
}
