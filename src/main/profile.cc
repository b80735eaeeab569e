#include "main/profile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace nephrun {

namespace {
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

StepProfile::StepProfile() {
  if (const char* p = std::getenv("NEPHRUN_PROFILE"); p && *p) {
    on_ = true;
    path_ = p;
  }
}

void StepProfile::start(Phase phase) {
  if (!on_) return;
  const double t = now_seconds();
  if (running_ >= 0) total_[running_] += t - since_;
  running_ = phase;
  since_ = t;
}

void StepProfile::step_done(integer steps, int threads) {
  if (!on_) return;
  const double t = now_seconds();
  if (running_ >= 0) total_[running_] += t - since_;
  running_ = -1;
  if (std::FILE* f = std::fopen(path_.c_str(), "w")) {
    std::fprintf(f, "steps %lld\nthreads %d\nread %.9f\nrows %.9f\nwrite %.9f\n", static_cast<long long>(steps),
                 threads, total_[kRead], total_[kRows], total_[kWrite]);
    std::fclose(f);
  }
}

}  // namespace nephrun
