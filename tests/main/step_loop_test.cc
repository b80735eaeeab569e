// The step loop (main/step_loop.cc) and its pipeline: the same history gives
// the same log, end and output bytes with the pipeline on (any number of
// threads) as with the steps run one after another, for normal runs and for
// every kind of end the pipeline must keep in its place. The checks of the
// step's reads are in shape_check_test.cc and run_test.cc (HistoryEnds).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "support/run_fixture.h"

namespace nephrun::testing {
namespace {

constexpr int kSteps = 5;
constexpr std::size_t kLevels = 5;

sample::HistoryOptions history() {
  sample::HistoryOptions o = RunFixture::small_history();
  o.steps = kSteps;
  return o;
}

struct RunOutcome {
  RunResult result;
  std::vector<std::string> outputs;  // units 11 ... 22
};

// Each run starts from the history's card file (a run takes its section).
void restore_cards(RunFixture& fx) {
  const std::string kept = fx.path("cards.kept");
  if (!file_exists(kept)) write_file(kept, read_file(fx.path("Input_Cards")));
  write_file(fx.path("Input_Cards"), read_file(kept));
}

RunOutcome run_nephrun(RunFixture& fx, const std::vector<std::string>& env, long long file_size_limit = -1,
                       std::vector<std::string> args = sample::command_arguments("", "")) {
  restore_cards(fx);
  RunOptions o;
  o.argv0 = "nephrun";
  o.env = env;
  o.file_size_limit = file_size_limit;
  RunOutcome r{run_program(program_path("nephrun"), args, fx.dir(), o), {}};
  for (int u = 11; u <= 22; ++u) r.outputs.push_back(read_file(fx.output(u)));
  return r;
}

void expect_same(const RunOutcome& got, const RunOutcome& want, const std::string& what) {
  EXPECT_EQ(got.result.out, want.result.out) << what;
  EXPECT_EQ(got.result.exit_code, want.result.exit_code) << what;
  EXPECT_EQ(got.result.signal, want.result.signal) << what;
  for (int u = 11; u <= 22; ++u)
    EXPECT_TRUE(got.outputs[u - 11] == want.outputs[u - 11]) << what << ": unit " << u;
}

// Field k of step `step` (1-based) on a unit with `per_step` fields a step.
std::size_t field_of(int step, std::size_t per_step, std::size_t k = 0) {
  return static_cast<std::size_t>(step - 1) * per_step + k;
}

struct EndCase {
  const char* name;
  std::function<void(RunFixture&)> prepare;
  long long file_size_limit;
  const char* last_line_start;  // of the pipelined run's log
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class PipelineEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(PipelineEnds, AreThoseOfTheStepsInOrder) {
  const EndCase& c = GetParam();
  RunFixture fx(history());
  c.prepare(fx);
  const RunOutcome in_order = run_nephrun(fx, {"OMP_NUM_THREADS=4", "NEPHRUN_PIPELINE=off"}, c.file_size_limit);
  EXPECT_EQ(last_line(in_order.result.out).rfind(c.last_line_start, 0), 0u) << in_order.result.out;
  for (const char* threads : {"2", "4", "16"}) {
    const RunOutcome pipelined = run_nephrun(fx, {std::string("OMP_NUM_THREADS=") + threads}, c.file_size_limit);
    expect_same(pipelined, in_order, std::string(c.name) + " on " + threads + " threads");
  }
}

// The longest output per step: 5 levels of unit 12, density 4, 9 x 4 points.
std::size_t unit12_bytes_per_step() {
  RunFixture fx(history());
  const RunOutcome r = run_nephrun(fx, {"NEPHRUN_PIPELINE=off"});
  return r.outputs[1].size() / kSteps;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineEnds,
    ::testing::Values(
        EndCase{"Complete", [](RunFixture&) {}, -1, "0--------  END  NEPHRUN"},
        EndCase{"GroundCoverEndsAfterStep2",
                [](RunFixture& fx) {
                  // Steps 3 ... 5 take the ground cover of step 2, all land, unlike step 1's.
                  fx.edit(9, [](auto& f) {
                    f.erase(f.begin() + 2, f.end());
                    for (std::size_t k = 0; k < f[1].data_words(); ++k) f[1].set_data_real(k, 1.0);
                  });
                },
                -1, "0--------  END  NEPHRUN"},
        EndCase{"DamagedLnspInStep4",
                [](RunFixture& fx) {
                  const std::vector<std::size_t> at = record_offsets(fx.input(3));
                  write_file(fx.input(3), read_file(fx.input(3)).substr(0, at[2 * 3 + 1] + 20));
                },
                -1, "0********  END  NEPHRUN"},
        EndCase{"TemperatureLevelMissingInStep2",
                [](RunFixture& fx) {
                  fx.edit(1, [](auto& f) { f.erase(f.begin() + static_cast<long>(field_of(2, kLevels, 0))); });
                },
                -1, "0********  END  NEPHRUN"},
        EndCase{"TemperatureLevelMissingInStep3",
                [](RunFixture& fx) {
                  fx.edit(1, [](auto& f) { f.erase(f.begin() + static_cast<long>(field_of(3, kLevels, 2))); });
                },
                -1, "0********  END  NEPHRUN"},
        EndCase{"TrapInTheRowsOfStep3",
                [](RunFixture& fx) {
                  // A temperature of zero makes the saturation formulas divide by zero.
                  fx.edit(1, [](auto& f) {
                    RawField& level = f[field_of(3, kLevels, 4)];
                    for (std::size_t k = 0; k < level.data_words(); ++k) level.set_data_real(k, 0.0);
                  });
                },
                -1, "0*** ERROR *** FLOATING-POINT EXCEPTION"},
        EndCase{"TrapInTheSurfacePressureOfStep3",
                [](RunFixture& fx) { fx.edit(3, [](auto& f) { f[2].set_data_real(5, 1000.0); }); }, -1,
                "0*** ERROR *** FLOATING-POINT EXCEPTION"},
        EndCase{"FileSizeLimitCutsStep2", [](RunFixture&) {},
                static_cast<long long>(unit12_bytes_per_step() + 50), "0********  END  RECPUT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipelineEnds, NameTheStepAndRowOfTheFirstTrap) {
  RunFixture fx(history());
  fx.edit(1, [](auto& f) {
    RawField& level = f[field_of(3, kLevels, 4)];
    for (std::size_t k = 9; k < level.data_words(); ++k) level.set_data_real(k, 0.0);  // rows 2 ... 4
  });
  for (const char* threads : {"1", "4"}) {
    const RunOutcome r = run_nephrun(fx, {std::string("OMP_NUM_THREADS=") + threads});
    EXPECT_TRUE(r.result.aborted());
    EXPECT_EQ(last_line(r.result.out), "0*** ERROR *** FLOATING-POINT EXCEPTION: DIVISION BY ZERO IN STEP 3, ROW 2")
        << threads << " threads";
    // Steps 1 and 2 whole on every unit, nothing of step 3.
    EXPECT_EQ(read_fields(fx.output(11)).size(), 2u);
    EXPECT_EQ(read_fields(fx.output(12)).size(), 2 * kLevels);
  }
}

TEST(PipelineThreads, OutputOnAFullDeviceEndsAsInOrder) {
  RunFixture fx(history());
  std::vector<std::string> args = sample::command_arguments("", "");
  args[6 + 5] = "/dev/full";  // unit 16
  const RunOutcome in_order = run_nephrun(fx, {"OMP_NUM_THREADS=4", "NEPHRUN_PIPELINE=off"}, -1, args);
  const RunOutcome pipelined = run_nephrun(fx, {"OMP_NUM_THREADS=4"}, -1, args);
  EXPECT_EQ(last_line(in_order.result.out), banner("RECPUT", -1)) << in_order.result.out;
  expect_same(pipelined, in_order, "full device");
}

// A small file system of its own that fills up in step 2 of unit 12 (a
// tmpfs, mounted for the test where the test may mount).
class SmallDevice {
 public:
  SmallDevice(const std::string& dir, const char* size) : dir_(dir) {
    ::mkdir(dir.c_str(), 0755);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDevice() {
    if (mounted_) ::umount(dir_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(PipelineThreads, OutputOnADeviceThatFillsInStep2EndsAsInOrder) {
  sample::HistoryOptions o = history();
  o.ilg = 65;
  o.ilat = 32;  // unit 12 takes some 21 kB a step
  RunFixture fx(o);
  std::vector<std::string> args = sample::command_arguments("", "");
  args[7] = fx.path("small/icld.rec");
  RunOutcome runs[2];
  const char* pipeline[2] = {"NEPHRUN_PIPELINE=off", "NEPHRUN_PIPELINE=on"};
  for (int k = 0; k < 2; ++k) {
    SmallDevice device(fx.path("small"), "32k");
    if (!device.mounted()) GTEST_SKIP() << "no small file system can be mounted here (needs root)";
    runs[k] = run_nephrun(fx, {"OMP_NUM_THREADS=4", pipeline[k]}, -1, args);
    runs[k].outputs[1] = read_file(fx.path("small/icld.rec"));
  }
  EXPECT_EQ(last_line(runs[0].result.out).rfind("0********  END  RECPUT", 0), 0u) << runs[0].result.out;
  EXPECT_NE(runs[0].result.out.find("FILE " + fx.path("small/icld.rec") + ": No space left on device"),
            std::string::npos)
      << runs[0].result.out;
  // The writes of step 2 stopped at unit 12: unit 11 holds both steps.
  EXPECT_EQ(read_fields(fx.output(11)).size(), 2u);
  expect_same(runs[1], runs[0], "a device that fills in step 2");
}

// Two faults in neighbouring steps: whichever comes first in the steps one
// after another ends the run, with the same log, end, status and bytes in
// order and pipelined, whatever the number of threads.
struct FaultPair {
  const char* name;
  std::function<void(RunFixture&)> prepare;
  // Bytes a file may take (-1: no limit), in steps of unit 12.
  std::size_t steps_before_the_limit;
  bool unit12_on_small_device;  // a file system that fills up in step 2
  const char* last_line_start;  // of every run's log
  const char* log_holds;        // a line of every run's log
};

void PrintTo(const FaultPair& c, std::ostream* os) { *os << c.name; }

class PipelineFaultPairs : public ::testing::TestWithParam<FaultPair> {};

// A temperature of zero in a level of a step makes its rows divide by zero.
void zero_temperature(RunFixture& fx, int step) {
  fx.edit(1, [step](auto& f) {
    RawField& level = f[field_of(step, kLevels, 4)];
    for (std::size_t k = 0; k < level.data_words(); ++k) level.set_data_real(k, 0.0);
  });
}

TEST_P(PipelineFaultPairs, EndAsTheFirstFaultInOrder) {
  const FaultPair& c = GetParam();
  sample::HistoryOptions o = history();
  if (c.unit12_on_small_device) o.ilg = 65, o.ilat = 32;  // unit 12 takes some 21 kB a step
  RunFixture fx(o);
  c.prepare(fx);
  long long limit = -1;
  if (c.steps_before_the_limit > 0) {
    RunFixture whole(o);
    const std::size_t per_step = run_nephrun(whole, {"NEPHRUN_PIPELINE=off"}).outputs[1].size() / kSteps;
    limit = static_cast<long long>(c.steps_before_the_limit * per_step + 50);
  }
  std::vector<std::string> args = sample::command_arguments("", "");
  if (c.unit12_on_small_device) args[7] = fx.path("small/icld.rec");
  auto run = [&](const std::vector<std::string>& env) {
    std::unique_ptr<SmallDevice> device;
    if (c.unit12_on_small_device) {
      device = std::make_unique<SmallDevice>(fx.path("small"), "32k");
      if (!device->mounted()) return RunOutcome{};
    }
    RunOutcome r = run_nephrun(fx, env, limit, args);
    if (device) r.outputs[1] = read_file(fx.path("small/icld.rec"));
    return r;
  };
  const RunOutcome in_order = run({"OMP_NUM_THREADS=1", "NEPHRUN_PIPELINE=off"});
  if (c.unit12_on_small_device && in_order.outputs.empty())
    GTEST_SKIP() << "no small file system can be mounted here (needs root)";
  EXPECT_EQ(last_line(in_order.result.out).rfind(c.last_line_start, 0), 0u) << in_order.result.out;
  EXPECT_NE(in_order.result.out.find(c.log_holds), std::string::npos) << in_order.result.out;
  expect_same(run({"OMP_NUM_THREADS=4", "NEPHRUN_PIPELINE=off"}), in_order, std::string(c.name) + " in order");
  for (const char* threads : {"1", "2", "4", "16"}) {
    const RunOutcome pipelined = run({std::string("OMP_NUM_THREADS=") + threads});
    expect_same(pipelined, in_order, std::string(c.name) + " pipelined on " + threads + " threads");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineFaultPairs,
    ::testing::Values(
        FaultPair{"FailedWriteInStep2TrapInTheRowsOfStep3", [](RunFixture& fx) { zero_temperature(fx, 3); }, 1,
                  false, "0********  END  RECPUT", "File too large"},
        FaultPair{"EndOfUnit3InStep4FailedWriteOfStep3",
                  [](RunFixture& fx) {
                    const std::vector<std::size_t> at = record_offsets(fx.input(3));
                    write_file(fx.input(3), read_file(fx.input(3)).substr(0, at[2 * 3]));
                  },
                  2, false, "0********  END  RECPUT", "File too large"},
        FaultPair{"DamagedLnspInStep3TrapInTheRowsOfStep2",
                  [](RunFixture& fx) {
                    const std::vector<std::size_t> at = record_offsets(fx.input(3));
                    write_file(fx.input(3), read_file(fx.input(3)).substr(0, at[2 * 2 + 1] + 20));
                    zero_temperature(fx, 2);
                  },
                  0, false, "0*** ERROR *** FLOATING-POINT EXCEPTION: DIVISION BY ZERO IN STEP 2",
                  "0*** ERROR *** FLOATING-POINT EXCEPTION"},
        FaultPair{"MissingTemperatureLevelInStep3FullDiskInStep2",
                  [](RunFixture& fx) {
                    fx.edit(1, [](auto& f) { f.erase(f.begin() + static_cast<long>(field_of(3, kLevels, 2))); });
                  },
                  0, true, "0********  END  RECPUT", "No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// An allocation that fails on the committing thread at each point of a step,
// while the lanes run beside it (the reads of the next step, the writes of the
// one before): the run ends with the memory line and an abort, after its
// lanes are joined, with no report of a sanitizer (the lanes never outlive
// the slots they work on). The outputs hold whole steps, the same on every
// unit, each as the complete run wrote it. The grid is large enough that the
// lanes are still at work when the allocation fails.
TEST(PipelineFaults, AnAllocationFailureOnTheCommittingThreadEndsTheRunWithItsLine) {
  sample::HistoryOptions options = history();
  options.ilg = 129;
  options.ilat = 64;
  options.levels = 35;
  RunFixture fx(options);
  const RunOutcome complete = run_nephrun(fx, {"OMP_NUM_THREADS=4"});
  ASSERT_TRUE(complete.result.exited_normally()) << complete.result.out;
  std::vector<std::size_t> per_step;
  for (int u = 11; u <= 22; ++u) per_step.push_back(read_fields(fx.output(u)).size() / kSteps);
  for (const char* point : {"lanes-started", "rows", "packing", "computed", "release"}) {
    for (int step : {1, 3, kSteps}) {
      for (const char* threads : {"2", "4", "16"}) {
        const std::string what = std::string(point) + " of step " + std::to_string(step) + " on " + threads;
        for (int u = 11; u <= 22; ++u) std::remove(fx.output(u).c_str());
        const RunOutcome r = run_nephrun(fx, {std::string("OMP_NUM_THREADS=") + threads,
                                              "NEPHRUN_TEST_FAIL_ALLOCATION=" + std::string(point) + " " +
                                                  std::to_string(step)});
        EXPECT_TRUE(r.result.aborted()) << what << ": " << r.result.err;
        EXPECT_EQ(last_line(r.result.out), "0*** ERROR *** NOT ENOUGH MEMORY: THE RUN CANNOT GO ON") << what;
        EXPECT_EQ(r.result.err.find("Sanitizer"), std::string::npos) << what << ": " << r.result.err;
        EXPECT_EQ(r.result.err.find("terminate"), std::string::npos) << what << ": " << r.result.err;
        std::size_t steps = kSteps + 1;
        for (int u = 11; u <= 22; ++u) {
          const std::size_t fields = read_fields(fx.output(u)).size();
          if (steps > kSteps) steps = fields / per_step[u - 11];
          EXPECT_EQ(fields, steps * per_step[u - 11]) << what << ": unit " << u;
          EXPECT_EQ(complete.outputs[u - 11].rfind(r.outputs[u - 11], 0), 0u) << what << ": unit " << u;
        }
        EXPECT_LT(steps, static_cast<std::size_t>(step) + 1) << what;
      }
    }
  }
}

// Without OMP_NUM_THREADS the rows get one thread per CPU the process may run
// on, as its affinity mask says.
TEST(PipelineThreads, DefaultFollowsTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs two CPUs";
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c)
    if (CPU_ISSET(c, &before)) CPU_SET(c, &two), ++taken;
  RunFixture fx(history());
  const std::string profile = fx.path("profile.txt");
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  unsetenv("OMP_NUM_THREADS");
  const RunOutcome r = run_nephrun(fx, {"NEPHRUN_PROFILE=" + profile});
  sched_setaffinity(0, sizeof before, &before);
  ASSERT_TRUE(r.result.exited_normally()) << r.result.out;
  EXPECT_NE(read_file(profile).find("\nthreads 2\npipeline on\n"), std::string::npos) << read_file(profile);
}

}  // namespace
}  // namespace nephrun::testing
