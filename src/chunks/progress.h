// The driver's progress line: one updating line on standard error, while it
// is a terminal, for the whole history: chunks done, history steps done and
// the time left. Each chunk's run counts its steps in chunk-K/run.tmp/progress
// (NEPHRUN_PROGRESS_FILE, which also keeps the run's own line off the
// terminal); a thread of the driver reads those counts twice a second while
// the engine runs the chunks, wherever they run.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "chunks/plan.h"
#include "common/numeric.h"

namespace nephrun::chunks {

// "nephrun-chunks: 1 of 4 chunks done, 60 of 240 steps done, about 30 s left";
// steps 0 leaves the steps out (a history that is not split), seconds_left < 0
// the time; `joining` says "joining" in place of the time.
std::string chunks_progress_text(int chunks_done, int chunks, integer steps_done, integer steps, double seconds_left,
                                 bool joining = false);

// History steps done so far by the plan's chunks, and the chunks done.
struct ChunksDone {
  int chunks = 0;
  integer steps = 0;
};
ChunksDone chunks_done(const Plan& plan);

class ChunksProgress {
 public:
  // Shows the line while standard error is a terminal; else does nothing.
  explicit ChunksProgress(const Plan& plan);
  ~ChunksProgress() { finish(); }
  ChunksProgress(const ChunksProgress&) = delete;
  ChunksProgress& operator=(const ChunksProgress&) = delete;
  // The line says the chunks are being joined, until finish(): the join runs
  // here (no more looks at the chunks), or a join job runs once every chunk
  // has its result.
  void joining();
  // The line as it stands at the end, and a new line after it.
  void finish();

 private:
  void show(bool joining);
  void stop_looking();
  const Plan& plan_;
  integer steps_ = 0;  // of the whole history
  integer base_ = 0;   // done before this run
  ChunksDone shown_;
  double start_ = 0.0;
  bool active_ = false;    // standard error is a terminal
  bool finished_ = false;
  std::atomic<bool> stop_{false};
  std::thread poller_;
};

}  // namespace nephrun::chunks
