// The output fields of a step (main/output_writer.h), packed on a pool's
// workers. The files the queued fields make, written one after another or
// the units at once, and how they end on a failed write, are checked on
// whole runs (SameBits in run_test.cc, FileSizeLimit in tests/robust).
#include <gtest/gtest.h>

#include <string>

#include "jobctl/namewords.h"
#include "main/fpe.h"
#include "main/output_writer.h"
#include "pool/pool.h"
#include "recio/recio.h"

namespace nephrun::testing {
namespace {

// The packing runs on the pool's workers; a field whose packing would print
// (its density warnings) is refused before any worker packs it.
void pack_at(integer density) {
  WorkerPool pool(2, enable_fp_traps);
  real field[4] = {1.0, 2.0, 3.0, 4.0};
  const RecordLabel label{{nc4to8("GRID"), 1, 0, 1, 2, 2, 1, density}};
  EncodedStep step;
  step.add(11, "CLDS", field, label, false);
  step.pack(pool, 1);
}

TEST(ThreadRoleDeathTest, PackingThatWouldPrintIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (integer density : {3, 5, -5})
    EXPECT_DEATH(pack_at(density), "programming error: a field queued for packing at density " +
                                       std::to_string(density) + ", whose packing would print on a pool worker");
}

}  // namespace
}  // namespace nephrun::testing
