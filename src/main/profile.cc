/*
 * Sums the seconds spent in each phase and, after each step, rewrites a small text file with the
 * totals, but only when NEPHRUN_PROFILE names a file. A caller takes now() before a phase and
 * hands it to add afterwards.
 */
#include "main/profile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace nephrun {

double StepProfile::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

StepProfile::StepProfile() : start_(now()) {
  if (const char* p = std::getenv("NEPHRUN_PROFILE"); p && *p) {
    on_ = true;
    path_ = p;
  }
}

void StepProfile::add(Phase phase, double since) {
  if (!on_) return;
  // Measured before locking, so a wait for the mutex is not counted.
  const double took = now() - since;
  const MutexLock lock(mutex_);
  total_[phase] += took;
}

void StepProfile::step_done(integer steps, int threads, bool pipelined) {
  if (!on_) return;
  const double done = now() - start_;
  previous_done_ = last_done_;
  last_done_ = done;
  if (steps == 1) first_done_ = done;
  // Mean step time without the first and the latest step: ends at 5, 7, 9 and 12 s give (9 - 5) /
  // 2 = 2 s.
  const double steady = steps >= 3 ? (previous_done_ - first_done_) / static_cast<double>(steps - 2) : 0.0;
  double total[kPhases];
  {
    const MutexLock lock(mutex_);
    for (int k = 0; k < kPhases; ++k) total[k] = total_[k];
  }
  if (std::FILE* f = std::fopen(path_.c_str(), "w")) {
    // "write" is packing and writing together; "wall" the steps' elapsed time.
    std::fprintf(f,
                 "steps %lld\nthreads %d\npipeline %s\nread %.9f\nrows %.9f\nwrite %.9f\npack %.9f\nwall %.9f\n"
                 "steady %.9f\n",
                 static_cast<long long>(steps), threads, pipelined ? "on" : "off", total[kRead], total[kRows],
                 total[kPack] + total[kWrite], total[kPack], done, steady);
    std::fclose(f);
  }
}

}  // namespace nephrun
