// nephrun-bench: seconds per step of the diagnostic run on the largest grid,
// whole process, on 1, 2, 4, 8 and all threads with the step pipeline on and
// off (and the reference overlap path on one thread), with the parts of a
// step, how much of them the pipeline hides, peak resident memory, and two
// ceilings measured in the same run: the machine's own parallel efficiency
// (copies of a pure-compute loop run at once) and an I/O floor.
//
//   nephrun-bench [--steps N] [--levels N] [--repeat N] [--dir DIR]
//
// The history and the runs go to DIR, which must be new or empty or a folder
// this program made before (its file .nephrun-bench); any other folder is
// refused, status 1, untouched. Without --dir they go to a new temporary
// folder, removed at the end unless a run failed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

#include "common/numeric.h"
#include "common/owned_folder.h"
#include "jobctl/thread_role.h"
#include "sample/history.h"
#include "sample_run.h"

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
  double read = 0.0, rows = 0.0, write = 0.0, steps_wall = 0.0;  // from the program's profile
  double steady = 0.0;  // the steady-state step (no filling, no draining), from the profile
  int threads = 0;
  long max_rss_kb = 0;
  bool ok = false;
  std::uint64_t outputs = 0;  // hash of all output bytes, to compare configurations
  std::size_t output_bytes = 0;
};

Run run_once(const std::string& exe, const std::string& dir, const std::string& cards, int threads, bool full,
             bool pipeline) {
  std::ofstream(dir + "/Input_Cards", std::ios::binary) << cards;
  const std::string profile = dir + "/profile.txt";
  std::remove((dir + "/nephrun.log").c_str());
  // Every run writes new outputs, as a batch job does. A run over outputs of
  // its own name costs more at the end of the process: a file cut to length
  // 0 for rewriting is written out in full when it is closed (ext4).
  for (const char* f : nephrun::sample::kOutputFiles) std::remove((dir + "/" + f).c_str());
  const double t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    setenv("NEPHRUN_OVERLAP", full ? "full" : "fast", 1);
    setenv("NEPHRUN_PIPELINE", pipeline ? "on" : "off", 1);
    setenv("NEPHRUN_PROFILE", profile.c_str(), 1);
    nephrun::bench::exec_sample_run(exe, dir);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.wall = now() - t0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.max_rss_kb = ru.ru_maxrss;
  std::istringstream prof(slurp(profile));
  std::string key, value;
  while (prof >> key >> value) {
    if (key == "read") r.read = std::stod(value);
    if (key == "rows") r.rows = std::stod(value);
    if (key == "write") r.write = std::stod(value);
    if (key == "wall") r.steps_wall = std::stod(value);
    if (key == "steady") r.steady = std::stod(value);
    if (key == "threads") r.threads = std::stoi(value);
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
    std::size_t n = nephrun::min_of(left, buf.size());
    std::fwrite(buf.data(), 1, n, out);
    left -= n;
  }
  std::fclose(out);
  const double t = now() - t0;
  std::remove((dir + "/io_floor.bin").c_str());
  if (total == 0) std::fprintf(stderr, "nephrun-bench: no input read for the I/O floor\n");
  return t;
}

// The machine's own ceiling of parallel efficiency: the time of one copy of a
// pure-compute loop (the C library calls of the physics) over the time of n
// copies run at once (each the best of three).
double compute_loop_once(int copies) {
  auto work = [] {
    volatile double sink = 0.0;
    double x = 0.5;
    for (int k = 0; k < 4000000; ++k) {
      x = x + 1.0e-7;
      sink = sink + std::exp(-x) + std::log(x + 1.0) + std::pow(x, 0.3);
    }
  };
  const double t0 = now();
  std::vector<std::thread> threads;
  for (int c = 0; c < copies; ++c) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  return now() - t0;
}

double compute_loop(int copies) {
  double best = compute_loop_once(copies);
  for (int k = 0; k < 2; ++k) best = nephrun::min_of(best, compute_loop_once(copies));
  return best;
}

int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  nephrun::set_this_thread_role(nephrun::ThreadRole::Committing);
  int steps = 8, levels = 100, repeat = 3;
  std::string dir;
  for (int k = 1; k + 1 < argc; k += 2) {
    std::string a = argv[k];
    if (a == "--steps") steps = std::atoi(argv[k + 1]);
    else if (a == "--levels") levels = std::atoi(argv[k + 1]);
    else if (a == "--repeat") repeat = std::atoi(argv[k + 1]);
    else if (a == "--dir") dir = argv[k + 1];
  }
  const std::string exe = std::filesystem::absolute(std::filesystem::path(argv[0]).parent_path() / "nephrun").string();
  const bool own_temporary = dir.empty();
  if (own_temporary) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nephrun-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("nephrun-bench: cannot make a temporary folder");
      return 1;
    }
    dir = pattern;
  } else {
    dir = std::filesystem::absolute(dir).lexically_normal().string();
    const nephrun::FolderState state = nephrun::folder_state(dir, ".nephrun-bench");
    if (state == nephrun::FolderState::Foreign || state == nephrun::FolderState::NotAFolder) {
      std::fprintf(stderr, "nephrun-bench: %s\n", nephrun::refusal_reason(dir, ".nephrun-bench", state).c_str());
      return 1;
    }
    try {
      nephrun::mark_folder(dir, ".nephrun-bench", "nephrun-bench");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "nephrun-bench: %s\n", e.what());
      return 1;
    }
  }

  nephrun::sample::HistoryOptions o;
  o.ilg = 193;
  o.ilat = 96;
  o.levels = levels;
  o.steps = steps;
  o.density = 4;
  nephrun::sample::write_history(dir, o);
  const std::string cards = slurp(dir + "/Input_Cards");

  const int cores = allowed_cpus();
  struct Config {
    std::string name;
    int threads;
    bool full, pipeline;
  };
  std::vector<int> counts;
  for (int t = 1; t < cores && t <= 8; t *= 2) counts.push_back(t);
  counts.push_back(cores);
  std::vector<Config> configs = {{"reference overlap", 1, true, false}};
  for (int t : counts) configs.push_back({"in order", t, false, false});
  for (int t : counts)
    if (t > 1) configs.push_back({"pipeline", t, false, true});

  std::printf("grid 193 x 96, %d levels, %d steps, density 4; %d CPUs; best of %d runs\n\n", levels, steps, cores,
              repeat);
  std::printf("%-18s %7s %10s %10s %10s %10s %10s %10s %9s\n", "steps", "threads", "s/step", "read", "rows",
              "write", "parts", "hidden", "peak MB");
  std::printf("%-18s %7s %10s %10s %10s %10s %10s %10s %9s\n", "", "", "(process)", "(s/step)", "(s/step)",
              "(s/step)", "(s/step)", "(s/step)", "(RSS)");
  std::uint64_t reference_outputs = 0;
  std::size_t output_bytes = 0;
  std::map<std::pair<int, bool>, Run> best_of;
  for (const Config& c : configs) {
    Run best;
    for (int n = 0; n < repeat; ++n) {
      Run r = run_once(exe, dir, cards, c.threads, c.full, c.pipeline);
      if (!r.ok) {
        std::fprintf(stderr, "nephrun-bench: run failed (%s, %d threads); see %s/nephrun.log\n", c.name.c_str(),
                     c.threads, dir.c_str());
        return 1;
      }
      if (n == 0 || r.wall < best.wall) best = r;
      best.max_rss_kb = nephrun::max_of(best.max_rss_kb, r.max_rss_kb);
    }
    if (output_bytes == 0) {
      reference_outputs = best.outputs;
      output_bytes = best.output_bytes;
    }
    if (best.outputs != reference_outputs) {
      std::fprintf(stderr, "nephrun-bench: outputs differ (%s, %d threads)\n", c.name.c_str(), c.threads);
      return 1;
    }
    // The parts of a step from the program's profile (set-up not included);
    // what they add up to beyond the steps' own wall time is what ran at once.
    const double parts = (best.read + best.rows + best.write) / steps;
    const double hidden = parts - best.steps_wall / steps;
    std::printf("%-18s %7d %10.4f %10.4f %10.4f %10.4f %10.4f %10.4f %9.1f\n", c.name.c_str(), best.threads,
                best.wall / steps, best.read / steps, best.rows / steps, best.write / steps, parts, hidden,
                best.max_rss_kb / 1024.0);
    if (!c.full) best_of[{c.threads, c.pipeline}] = best;
  }

  const double floor = io_floor(dir, output_bytes) / steps;
  std::printf("\nI/O floor (plain buffered read of the inputs, write of as many output bytes): %.4f s/step\n", floor);
  const double one = best_of[{1, false}].wall;
  const double copy1 = compute_loop(1);
  std::printf("\nwhole-run parallel efficiency (one-thread time / (n x n-thread time), whole process):\n");
  std::printf("%7s %10s %10s %10s\n", "threads", "in order", "pipeline", "machine");
  for (int t : counts) {
    const double ceiling = copy1 / compute_loop(t);
    const double seq = one / (t * best_of[{t, false}].wall);
    if (t == 1) {
      std::printf("%7d %10.2f %10s %10.2f\n", t, seq, "-", ceiling);
    } else {
      std::printf("%7d %10.2f %10.2f %10.2f\n", t, seq, one / (t * best_of[{t, true}].wall), ceiling);
    }
  }
  const Run& all = best_of[{cores, cores > 1}];
  const double longer = nephrun::max_of(all.rows, all.read + all.write) / steps;
  std::printf("\nall threads, pipeline: step time %.4f s = %.2f x the longer of rows (%.4f) and read + write (%.4f)\n",
              all.steps_wall / steps, all.steps_wall / steps / longer, all.rows / steps,
              (all.read + all.write) / steps);
  // The steady-state step leaves out the first step (the pipeline filling)
  // and the last (its draining); the whole run adds both and the set-up.
  std::printf("all threads, pipeline: whole run %.4f s/step, steps alone %.4f s/step, steady-state step %.4f s\n",
              all.wall / steps, all.steps_wall / steps, all.steady);
  std::printf("all threads, pipeline: serial remainder of a step (steady-state step - rows) %.4f s; "
              "steady-state step = %.2f x the rows (%.4f)\n",
              all.steady - all.rows / steps, all.steady / (all.rows / steps), all.rows / steps);
  std::printf("one thread, in order: whole run %.4f s/step (set-up, reading, packing and writing included)\n",
              one / steps);
  std::printf("peak resident memory with all threads: %.1f MB\n", all.max_rss_kb / 1024.0);
  if (own_temporary) std::filesystem::remove_all(dir);
  return 0;
}
