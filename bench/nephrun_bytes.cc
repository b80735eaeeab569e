// nephrun-bytes: the bytes one step of the largest grid reads and writes by
// design, stage by stage (step_bytes.h), against the least a step could move,
// beside the copy and triad bandwidth of the machine on 1, 8 and all threads
// (the CPUs of the affinity mask) and the time a step's bytes take at that
// bandwidth: the memory floor of a step, beside the C library floor of its
// formulas when one is given.
//
//   nephrun-bytes [--levels N] [--mb N] [--passes N] [--libm-floor SECONDS]
//
// --levels: the grid's levels (100); --mb: the bandwidth's array set, three
// arrays of a third each, shared out among the threads, each thread touching
// its part first (192); --passes: passes of each kernel, the fastest counts
// (20); --libm-floor: the C library floor of a step on one thread, seconds.
//
// The layer blocks and the record sizes come from a run of the program on a
// one-step history of the grid in a new temporary folder: the record files
// it reads and writes must have the sizes the byte counts take (status 1
// otherwise, the folder kept), and it is removed at the end.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/thread_count.h"
#include "sample/history.h"
#include "sample_run.h"
#include "history/units.h"
#include "step_bytes.h"

namespace {

using nephrun::integer;
using namespace nephrun::bench;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

// ---- The program on a one-step history -------------------------------------

// Runs the program in dir with its log on dir/nephrun.log; true when it ended
// normally.
bool run_program(const std::string& exe, const std::string& dir) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) exec_sample_run(exe, dir);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::uint64_t file_bytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The units of the sample's file lists, in their order.
constexpr const integer (&kInputUnits)[6] = nephrun::unit::kInputs;

// Every record file of the run against the bytes a step adds to it; the
// mismatches on standard error.
bool files_agree(const std::string& dir, const StepShape& s) {
  bool agree = true;
  const auto check = [&](const char* name, integer unit) {
    const std::uint64_t want = unit_step_bytes(s, unit), got = file_bytes(dir + "/" + name);
    if (want != got) {
      std::fprintf(stderr, "nephrun-bytes: %s (unit %lld) holds %llu bytes, the counts take %llu\n", name,
                   static_cast<long long>(unit), static_cast<unsigned long long>(got),
                   static_cast<unsigned long long>(want));
      agree = false;
    }
  };
  for (int k = 0; k < 6; ++k) check(nephrun::sample::kInputFiles[k], kInputUnits[k]);
  for (int k = 0; k < 12; ++k) check(nephrun::sample::kOutputFiles[k], 11 + k);
  return agree;
}

// ---- Bandwidth ---------------------------------------------------------------

// Plain loops, vectorised but not turned into library calls: loads and
// stores through the cache, as the passes of a step make them.
[[gnu::optimize("no-tree-loop-distribute-patterns", "tree-vectorize")]] void copy_kernel(double* a, const double* b,
                                                                                       std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) a[i] = b[i];
}
[[gnu::optimize("no-tree-loop-distribute-patterns", "tree-vectorize")]] void triad_kernel(double* a, const double* b,
                                                                                        const double* c, double q,
                                                                                        std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) a[i] = b[i] + q * c[i];
}

struct Bandwidth {
  double copy = 0.0, triad = 0.0;  // bytes per second: 16 a value copied, 24 a value of the triad
};

// The best of `passes` passes of each kernel over `values` values an array,
// the arrays shared out among `threads` threads at once, each thread's part
// first touched by that thread.
Bandwidth measure(int threads, std::size_t values, int passes) {
  // new[] of doubles leaves the pages untouched.
  std::unique_ptr<double[]> a(new double[values]), b(new double[values]), c(new double[values]);
  std::barrier<> sync(threads + 1);
  std::atomic<bool> short_team{false};
  std::vector<std::thread> team;
  const auto member = [&](int k) {
    sync.arrive_and_wait();
    if (short_team) return;
    const std::size_t lo = values * static_cast<std::size_t>(k) / static_cast<std::size_t>(threads);
    const std::size_t hi = values * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(threads);
    for (std::size_t i = lo; i < hi; ++i) a[i] = 0.0, b[i] = 1.0, c[i] = 2.0;
    sync.arrive_and_wait();
    for (int p = 0; p < 2 * passes; ++p) {
      sync.arrive_and_wait();
      if (p < passes) {
        copy_kernel(&a[lo], &b[lo], hi - lo);
      } else {
        triad_kernel(&a[lo], &b[lo], &c[lo], 0.5, hi - lo);
      }
      sync.arrive_and_wait();
    }
  };
  try {
    for (int k = 0; k < threads; ++k) team.emplace_back(member, k);
  } catch (...) {
    // A thread that could not start: the ones that did are let go at once.
    short_team = true;
    for (int k = static_cast<int>(team.size()); k < threads; ++k) sync.arrive_and_drop();
    sync.arrive_and_wait();
    for (auto& t : team) t.join();
    throw;
  }
  sync.arrive_and_wait();  // all started
  sync.arrive_and_wait();  // every part touched
  double best_copy = 0.0, best_triad = 0.0;
  for (int p = 0; p < 2 * passes; ++p) {
    const double t0 = now();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    const double t = now() - t0;
    double& best = p < passes ? best_copy : best_triad;
    if (best == 0.0 || t < best) best = t;
  }
  for (auto& t : team) t.join();
  const double n = static_cast<double>(values);
  return Bandwidth{16.0 * n / best_copy, 24.0 * n / best_triad};
}

// ---- Command line ------------------------------------------------------------

void usage() {
  std::fputs("usage: nephrun-bytes [--levels N] [--mb N] [--passes N] [--libm-floor SECONDS]\n", stderr);
}

bool whole(const char* text, long lo, long hi, long& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtol(text, &end, 10);
  return *text && !*end && errno == 0 && v >= lo && v <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  long levels = 100, set_mb = 192, passes = 20;
  double libm_floor = 0.0;
  for (int k = 1; k < argc; k += 2) {
    const std::string a = argv[k];
    if (k + 1 >= argc) {
      usage();
      return 2;
    }
    const char* v = argv[k + 1];
    bool good = false;
    if (a == "--levels") {
      good = whole(v, 1, nephrun::maxl, levels);
    } else if (a == "--mb") {
      good = whole(v, 3, 1 << 16, set_mb);
    } else if (a == "--passes") {
      good = whole(v, 1, 1000, passes);
    } else if (a == "--libm-floor") {
      char* end = nullptr;
      libm_floor = std::strtod(v, &end);
      good = *v && !*end && libm_floor > 0.0;
    }
    if (!good) {
      usage();
      return 2;
    }
  }
  // The array set within half the machine's memory.
  const std::uint64_t set_bytes = static_cast<std::uint64_t>(set_mb) * 1000000;
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0 && set_bytes > static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2) {
    std::fprintf(stderr, "nephrun-bytes: an array set of %ld MB is more than half of this machine's memory\n", set_mb);
    return 2;
  }

  StepShape s;
  s.nlev = levels;
  const std::string exe = std::filesystem::absolute(std::filesystem::path(argv[0]).parent_path() / "nephrun").string();
  std::string dir = (std::filesystem::temp_directory_path() / "nephrun-bytes-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    std::perror("nephrun-bytes: cannot make a temporary folder");
    return 1;
  }
  nephrun::sample::HistoryOptions o;
  o.ilg = static_cast<int>(s.ilg);
  o.ilat = static_cast<int>(s.ilat);
  o.levels = static_cast<int>(s.nlev);
  o.steps = 1;
  o.density = static_cast<int>(s.density);
  o.gc_density = static_cast<int>(s.gc_density);
  try {
    nephrun::sample::write_history(dir, o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nephrun-bytes: %s (the history is in %s)\n", e.what(), dir.c_str());
    return 1;
  }
  if (!run_program(exe, dir)) {
    std::fprintf(stderr, "nephrun-bytes: the run failed; see %s/nephrun.log\n", dir.c_str());
    return 1;
  }
  std::ifstream log_in(dir + "/nephrun.log", std::ios::binary);
  std::ostringstream log;
  log << log_in.rdbuf();
  if (!blocks_from_log(log.str(), s)) {
    std::fprintf(stderr, "nephrun-bytes: the log states no layer blocks; see %s/nephrun.log\n", dir.c_str());
    return 1;
  }
  if (!files_agree(dir, s)) {
    std::fprintf(stderr, "nephrun-bytes: the record counts disagree with the files in %s\n", dir.c_str());
    return 1;
  }
  std::filesystem::remove_all(dir);

  // The bytes of a step.
  std::printf("bytes of one step by design: grid %lld x %lld, %lld levels, %lld blocks, %lld output fields; "
              "inputs at density %lld (\"  GC\" at %lld), outputs at 4\n",
              static_cast<long long>(s.ilg), static_cast<long long>(s.ilat), static_cast<long long>(s.nlev),
              static_cast<long long>(s.nblks), static_cast<long long>(output_fields(s)),
              static_cast<long long>(s.density), static_cast<long long>(s.gc_density));
  std::printf("(record files of a run on one step: the sizes the counts take; load average %s)\n\n",
              load_average().c_str());
  std::printf("storage: step = what holds a whole step (the files' pages, the record arrays, the whole-field arrays, "
              "the output buffer);\n         row = a worker's row storage, reused row after row; buffer = a block "
              "or record buffer reused record after record (at most 1 MiB)\n\n");
  std::printf("%-11s %-64s %-16s %9s %9s\n", "stage", "pass", "from -> to", "read MB", "write MB");
  const std::vector<BytePass> passes_of_step = step_passes(s);
  std::uint64_t step_bytes = 0, all_bytes = 0, by_storage[3] = {};
  for (const BytePass& p : passes_of_step) {
    const std::string where = std::string(storage_name(p.from)) + " -> " + storage_name(p.to);
    std::printf("%-11s %-64s %-16s %9.2f %9.2f\n", p.stage, p.pass.c_str(), where.c_str(), mb(p.read),
                mb(p.written));
    by_storage[static_cast<int>(p.from)] += p.read;
    by_storage[static_cast<int>(p.to)] += p.written;
    all_bytes += p.read + p.written;
  }
  step_bytes = by_storage[static_cast<int>(Storage::Step)];
  std::printf("\nread and written, by storage: step %.1f MB (the step's files, record arrays, fields and output "
              "buffer), row %.1f MB, buffer %.1f MB; all passes %.1f MB\n",
              mb(step_bytes), mb(by_storage[static_cast<int>(Storage::Row)]),
              mb(by_storage[static_cast<int>(Storage::Buffer)]), mb(all_bytes));
  const StepTarget target = step_target(s);
  std::printf("target: inputs read once at binary64 %.1f MB + outputs written once at binary64 %.1f MB + the "
              "packed records %.1f MB in and %.1f MB out = %.1f MB\n",
              mb(target.inputs), mb(target.outputs), mb(target.records_in), mb(target.records_out),
              mb(target.total()));
  std::printf("by design / target: the step's storage %.2f, all passes %.2f (target: at most 1.5)\n",
              static_cast<double>(step_bytes) / static_cast<double>(target.total()),
              static_cast<double>(all_bytes) / static_cast<double>(target.total()));

  // The machine's bandwidth and the floors of a step.
  const int cores = nephrun::available_cpus();
  std::vector<int> counts = {1};
  if (cores > 8) counts.push_back(8);
  if (cores > 1) counts.push_back(cores);
  const std::size_t values = static_cast<std::size_t>(set_bytes / 3 / sizeof(double));
  std::printf("\nmachine bandwidth: %ld MB array set (three arrays), its parts first touched by their threads, "
              "fastest of %ld passes; %d CPUs, a shared machine: the figures vary from run to run\n",
              set_mb, passes, cores);
  std::printf("%7s %10s %10s   %-33s %-33s %12s\n", "", "copy", "triad", "memory floor, step's storage (s)",
              "memory floor, all passes (s)", "C library");
  std::printf("%7s %10s %10s   %16s %16s %16s %16s %12s\n", "threads", "(GB/s)", "(GB/s)", "at copy", "at triad",
              "at copy", "at triad", "floor / n (s)");
  for (int t : counts) {
    Bandwidth bw;
    try {
      bw = measure(t, values, static_cast<int>(passes));
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "nephrun-bytes: no memory for an array set of %ld MB\n", set_mb);
      return 1;
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "nephrun-bytes: %s\n", e.what());
      return 1;
    }
    const double sb = static_cast<double>(step_bytes), ab = static_cast<double>(all_bytes);
    char libm[32] = "-";
    if (libm_floor > 0.0) std::snprintf(libm, sizeof libm, "%.4f", libm_floor / t);
    std::printf("%7d %10.2f %10.2f   %16.4f %16.4f %16.4f %16.4f %12s\n", t, bw.copy / 1e9, bw.triad / 1e9,
                sb / bw.copy, sb / bw.triad, ab / bw.copy, ab / bw.triad, libm);
  }
  return 0;
}
