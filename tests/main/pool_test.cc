// The pool of workers and the lane (pool/pool.h): every task of a call run
// once, on threads started once with their role and their set-up, and the
// work of a lane seen by the caller once it has waited.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "jobctl/thread_role.h"
#include "pool/pool.h"

namespace nephrun::testing {
namespace {

thread_local bool set_up = false;
void set_up_thread() { set_up = true; }

TEST(WorkerPool, RunsEveryTaskOnceOnWorkersWithTheirRoleAndSetUp) {
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads, set_up_thread);
    ASSERT_EQ(pool.threads(), threads);
    for (integer count : {0, 1, 7, 100, 3, 1000}) {
      SCOPED_TRACE(count);
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
      std::atomic<int> bad_worker{0}, bad_thread{0};
      pool.parallel_for(count, [&](int worker, integer index) {
        if (worker < 0 || worker >= threads) ++bad_worker;
        // Worker 0 is the caller; every other is a thread of the pool.
        if (worker != 0 && (this_thread_role() != ThreadRole::PoolWorker || !set_up)) ++bad_thread;
        ++runs[static_cast<std::size_t>(index)];
      });
      for (integer k = 0; k < count; ++k) EXPECT_EQ(runs[static_cast<std::size_t>(k)], 1) << "task " << k;
      EXPECT_EQ(bad_worker, 0);
      EXPECT_EQ(bad_thread, 0);
    }
  }
}

TEST(PipelineLane, RunsEachWorkWithItsRoleAndTheCallerSeesItAfterTheWait) {
  struct Count final : LaneWork {
    long sum = 0;  // written by the lane, read by the caller after wait()
    bool role_and_set_up = true;
    void run() override {
      role_and_set_up = role_and_set_up && this_thread_role() == ThreadRole::PipelineLane && set_up;
      for (int k = 1; k <= 100; ++k) sum += k;
    }
  };
  PipelineLane lane(set_up_thread);
  Count work;
  for (int round = 1; round <= 20; ++round) {
    lane.start(work);
    lane.wait();
    EXPECT_EQ(work.sum, 5050L * round);
  }
  EXPECT_TRUE(work.role_and_set_up);
}

}  // namespace
}  // namespace nephrun::testing
