#include "chunks/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "common/counted.h"

namespace nephrun::chunks {

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The count a chunk's run left in its progress file; 0 before its first step.
integer run_steps_done(const std::string& file) {
  std::ifstream in(file);
  long long n = 0;
  return in >> n && n > 0 ? n : 0;
}

}  // namespace

std::string chunks_progress_text(int chunks_done, int chunks, integer steps_done, integer steps, double seconds_left,
                                 bool joining) {
  std::string text = "nephrun-chunks: " + counted(chunks_done, chunks, "chunk") + " done";
  if (steps > 0) text += ", " + counted(steps_done, steps, "step") + " done";
  if (joining) {
    text += ", joining";
  } else if (seconds_left >= 0.0) {
    char left[64];
    std::snprintf(left, sizeof left, ", about %.0f s left", seconds_left);
    text += left;
  }
  return text;
}

ChunksDone chunks_done(const Plan& plan) {
  ChunksDone done;
  for (int k = 1; k <= plan.count(); ++k) {
    const ChunkSteps& c = plan.chunks[static_cast<std::size_t>(k - 1)];
    if (plan.has_result(k)) {
      ++done.chunks;
      done.steps += c.own_steps();
      continue;
    }
    // A later chunk's run begins with its copy of the history's first step.
    const integer run = run_steps_done(plan.run_dir(k) + "/progress");
    done.steps += min_of(max_of(k == 1 ? run : run - 1, integer{0}), c.own_steps());
  }
  return done;
}

ChunksProgress::ChunksProgress(const Plan& plan) : plan_(plan), start_(now_seconds()) {
  if (isatty(2) != 1) return;
  active_ = true;
  for (const ChunkSteps& c : plan.chunks) steps_ += c.own_steps();
  base_ = chunks_done(plan).steps;
  show(false);  // before the engine starts the chunks
  poller_ = std::thread([this] {
    while (!stop_.load()) {
      for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!stop_.load()) show(false);
    }
  });
}

void ChunksProgress::show(bool joining) {
  // Counts never go back: a join job may remove the chunks' folders before
  // the last look.
  ChunksDone done = chunks_done(plan_);
  done.chunks = max_of(done.chunks, shown_.chunks);
  done.steps = max_of(done.steps, shown_.steps);
  shown_ = done;
  const double elapsed = now_seconds() - start_;
  double left = -1.0;
  // The rate of the steps done in this run: a rerun finds some done already.
  if (steps_ > 0 && done.steps > base_ && elapsed > 0.0 && !finished_)
    left = elapsed * static_cast<double>(steps_ - done.steps) / static_cast<double>(done.steps - base_);
  // A join job runs once every chunk has its result.
  if (done.chunks == plan_.count() && !finished_) joining = true;
  const std::string line = chunks_progress_text(done.chunks, plan_.count(), done.steps, steps_, left, joining);
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
}

void ChunksProgress::stop_looking() {
  stop_.store(true);
  if (poller_.joinable()) poller_.join();
}

void ChunksProgress::joining() {
  if (!active_) return;
  stop_looking();
  show(true);
}

void ChunksProgress::finish() {
  if (!active_ || finished_) return;
  stop_looking();
  finished_ = true;
  show(false);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

}  // namespace nephrun::chunks
