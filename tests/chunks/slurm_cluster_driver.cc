// The Slurm engine on a single-node cluster that the tests start themselves
// (installing the packages when they are missing) and stop by the daemons'
// pid files, whatever the tests' outcome. A cluster that does not start is a
// failure, not a reason to skip.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "chunks/chunks_fixture.h"

namespace nephrun::testing::chunks {
namespace {

const std::string kScript = std::string(NEPHRUN_SOURCE_DIR) + "/tests/chunks/slurm_cluster.sh";

// A port on 127.0.0.1 that nothing listens on right now.
int free_port() {
  // No connection is made here: binding to port 0 lets the kernel pick an unused port, getsockname
  // reads back which one, and close gives it up so that a daemon can bind it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces zero the whole structure, so sin_port stays 0, which is the request for any free
  // port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname takes the buffer's size through n and writes the address's length back to it, so n
  // has to hold the size beforehand.
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  // The port comes back in network byte order; the script needs it as an ordinary number.
  return ntohs(a.sin_port);
}

// command -v is built into the shell, which std::system supplies; status 0 means that the command
// was found on PATH.
bool have(const char* command) { return std::system(("command -v " + std::string(command) + " >/dev/null").c_str()) == 0; }

// The cluster is started once for the whole suite, not for each test, so its state is static:
// SetUpTestSuite fills it, and SetUp checks it before each test. Tests therefore share the
// daemons, while each one makes its own histories and work folder.
class SlurmCluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // One missing command is enough to run the installer. Its output goes into start_log_ and its
    // status is not looked at: whether the cluster starts afterwards is what decides.
    if (!have("sbatch") || !have("slurmctld") || !have("munged")) {
      RunResult deps = run_program(std::string(NEPHRUN_SOURCE_DIR) + "/tools/deps.sh", {}, dir_->path(), "deps.sh", 600);
      start_log_ = deps.out + deps.err;
    }
    const int ctld = free_port();
    // The first port is already released when the second is asked for, so the kernel may hand out
    // the same number again; the loop draws until the two daemons have different ports.
    int slurmd = free_port();
    while (slurmd == ctld) slurmd = free_port();
    RunResult r = run_program("/bin/bash", {kScript, "start", dir_->path(), std::to_string(ctld), std::to_string(slurmd)},
                              dir_->path(), "bash", 120);
    start_log_ += r.out + r.err;
    // A failed start is only noted here; SetUp then fails each test with the collected log.
    started_ = r.exited_normally();
    // Set in the test process itself, so that the programs which inherit its environment find this
    // cluster's configuration.
    setenv("SLURM_CONF", dir_->file("slurm.conf").c_str(), 1);
  }
  // Stops the cluster even when started_ is false, since a failed start may leave some daemons
  // running. The script is given the folder's path, so it runs before dir_ is deleted.
  static void TearDownTestSuite() {
    run_program("/bin/bash", {kScript, "stop", dir_->path()}, dir_->path(), "bash", 60);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << "the single-node cluster did not start:\n" << start_log_; }

  static TempDir* dir_;
  static bool started_;
  static std::string start_log_;
};

TempDir* SlurmCluster::dir_ = nullptr;
bool SlurmCluster::started_ = false;
std::string SlurmCluster::start_log_;

const std::vector<std::string> kArray = {"--engine", "slurm", "--chunks", "4", "--cpus-per-task", "2"};

TEST_F(SlurmCluster, TwelveStepsInAJobArrayOfFourAreOneRun) {
  RunFixture history(history_options(12));
  Runs runs = run_both(history, kArray);
  EXPECT_EQ(runs.chunks(), 4);
  expect_same_result(runs);
  // Each task ran on the threads it was given.
  EXPECT_TRUE(file_exists(runs.work() + "/slurm/chunk-4.out"));
}

TEST_F(SlurmCluster, FloatingPointExceptionInAMiddleChunkEndsTheJoinAsOneRun) {
  RunFixture history(history_options(12));
  history.edit(1, [](auto& f) { f[5 * 5 + 2].set_data_real(3, 0.0); });
  Runs runs = run_both(history, {"--engine", "slurm", "--chunk-steps", "3"});
  // Without an abort in the single run, the comparison below would pass without having tested one.
  ASSERT_TRUE(runs.one.aborted());
  expect_same_result(runs);
}

TEST_F(SlurmCluster, SubmittedAgainRerunsOnlyTheChunksWithoutAResult) {
  RunFixture history(history_options(12));
  Runs runs = run_both(history, kArray);
  expect_same_result(runs);
  const std::string work = runs.work();
  std::filesystem::remove_all(work + "/chunk-002/result");
  // Removed so that its presence after the second run would show that chunk 1 had been submitted
  // again.
  std::filesystem::remove(work + "/slurm/chunk-1.out");
  run_again(runs, kArray);
  expect_same_result(runs);
  EXPECT_TRUE(file_exists(work + "/slurm/chunk-2.out"));
  EXPECT_FALSE(file_exists(work + "/slurm/chunk-1.out"));  // chunk 1 was not submitted again
}

// Waits (two minutes at most) for the join job of a submission that did not
// wait to write its end, then takes the chunked run's log; false when it
// did not end in time.
bool join_job_ended(Runs& runs) {
  const std::string end = runs.work() + "/join/end";
  for (int i = 0; i < 1200 && !file_exists(end); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Looks once more after the loop, so that a file written during the last pause still counts.
  if (!file_exists(end)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its last lines and flush
  runs.chunked_log = read_file(runs.chunked_dir->file("run.log"));
  return true;
}

TEST_F(SlurmCluster, WithoutWaitingTheJoinJobFinishesTheRun) {
  RunFixture history(history_options(12));
  std::vector<std::string> args = sample::command_arguments("", "");
  args.push_back("run.log");
  std::vector<std::string> options = kArray;
  options.push_back("--no-wait");
  Runs runs = run_both(history, options, args);
  // This status is the submission's alone; the join job's own end is read from join/end below.
  ASSERT_EQ(runs.chunked.exit_code, 0) << runs.chunked.err;
  EXPECT_NE(runs.chunked.err.find("join job"), std::string::npos) << runs.chunked.err;
  const std::string end = runs.work() + "/join/end";
  ASSERT_TRUE(join_job_ended(runs)) << "the join job did not finish";
  // The driver exited before the run was over, so the chunked end is set to a normal one for the
  // comparison; the last check confirms that the join job really ended that way.
  runs.chunked.exit_code = 0;
  runs.chunked.signal = 0;
  expect_same_result(runs);
  EXPECT_EQ(read_file(end), "exit 0\n");
}

TEST_F(SlurmCluster, WithoutWaitingTheFolderStaysTakenUntilTheJoinJobHasEnded) {
  // The jobs begin two seconds after the submission: the second driver
  // surely meets them pending.
  RunFixture history(history_options(12));
  std::vector<std::string> args = sample::command_arguments("", "");
  args.push_back("run.log");
  // Built by hand instead of by run_both, because the second driver has to start between the
  // submission and the wait for the join job.
  Runs runs;
  runs.one_dir = copy_of(history);
  runs.chunked_dir = copy_of(history);
  runs.one = run_program(program_path("nephrun"), args, runs.one_dir->path(), "nephrun");
  runs.one_log = read_file(runs.one_dir->file("run.log"));
  std::vector<std::string> submit = {"--engine", "slurm", "--chunks", "4", "--no-wait", "--sbatch-args",
                                     "--begin=now+2", "--work", runs.work()};
  submit.insert(submit.end(), args.begin(), args.end());
  RunResult first = run_program(program_path("nephrun-chunks"), submit, runs.chunked_dir->path());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string array = "chunk array job ";
  const std::size_t at = first.err.find(array);
  ASSERT_NE(at, std::string::npos) << first.err;
  const std::size_t digits = at + array.size();
  // Takes the run of digits after the label: "chunk array job 17 ..." gives "17". If the digits
  // end the text, npos makes the length too large and substr stops at the end.
  const std::string array_id = first.err.substr(digits, first.err.find_first_not_of("0123456789", digits) - digits);
  RunResult second = run_program(program_path("nephrun-chunks"), submit, runs.chunked_dir->path());
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_NE(second.err.find("is in use by Slurm job " + array_id + " (of the submission by host "), std::string::npos)
      << second.err;
  ASSERT_TRUE(join_job_ended(runs)) << "the join job did not finish";
  runs.chunked.exit_code = 0;
  expect_same_result(runs);
  // The join job freed the folder and removed the chunks' folders.
  EXPECT_EQ(read_file(runs.work() + "/lock").find("slurm-job"), std::string::npos);
  EXPECT_EQ(runs.chunks(), 0);
  EXPECT_TRUE(file_exists(runs.work() + "/plan"));
}

TEST_F(SlurmCluster, AWaitingDriverNamesItsJobsInTheLockWhileTheyRun) {
  RunFixture history(history_options(12));
  const std::unique_ptr<TempDir> dir = copy_of(history);
  std::string during;
  RunOptions o;
  o.timeout_seconds = 300;
  o.while_running = [&](int) {
    const std::string lock = read_file(dir->file("work/lock"));
    // Each matching look replaces the one before, so the jobs are counted in the last lock seen
    // while the driver waited.
    if (lock.find("driver-waits=yes") != std::string::npos) during = lock;
  };
  std::vector<std::string> all = kArray;
  all.insert(all.end(), {"--work", "work"});
  for (const std::string& a : sample::command_arguments("", "")) all.push_back(a);
  RunResult r = run_program(program_path("nephrun-chunks"), all, dir->path(), o);
  EXPECT_TRUE(r.exited_normally()) << r.err;
  // The array and the join job, each as sbatch gave it.
  std::size_t jobs = 0;
  // Searching on from at + 1 steps past the match just found, so each entry is counted once.
  for (std::size_t at = during.find("slurm-job="); at != std::string::npos; at = during.find("slurm-job=", at + 1))
    ++jobs;
  EXPECT_EQ(jobs, 2u) << during;
  EXPECT_EQ(read_file(dir->file("work/lock")).find("slurm-job"), std::string::npos);
}

TEST_F(SlurmCluster, AStoppedDriverCancelsItsJobsAndLeavesTheLogAsItWas) {
  RunFixture history(history_options(8));
  std::unique_ptr<TempDir> dir = copy_of(history);
  const std::vector<std::string> args = sample::command_arguments("", "run.log");
  const std::string earlier = "a line of an earlier run\n";
  write_file(dir->file("run.log"), earlier);
  const std::vector<std::string> options = {"--engine", "slurm", "--chunks", "2", "--work", "work"};
  std::vector<std::string> first = options;
  // Only this first submission gets the holding program, which keeps the chunks running until the
  // signal; the later command is built from options without it.
  first.insert(first.end(), {"--nephrun", holding_nephrun(*dir)});
  for (const std::string& a : args) first.push_back(a);
  ChunkHolder one, two;
  std::string jobs;
  RunOptions o;
  o.timeout_seconds = 300;
  o.while_running = [&](int pid) {
    // Acts once, and only when both chunks have a holder: a filled jobs doubles as the mark that
    // the signal was sent. The lock is copied before the kill, while it still names the jobs.
    if (!jobs.empty() || !chunk_holder(dir->file("work"), 1, one) || !chunk_holder(dir->file("work"), 2, two)) return;
    jobs = read_file(dir->file("work/lock"));
    ::kill(pid, SIGTERM);
  };
  RunResult r = run_program(program_path("nephrun-chunks"), first, dir->path(), o);
  ASSERT_FALSE(jobs.empty()) << r.err;
  // The driver must end by the signal itself, not by an exit status of its own.
  EXPECT_EQ(r.signal, SIGTERM) << r.exit_code << r.err;
  std::vector<std::string> ids;
  // The prefix "slurm-job=" is 10 characters long, so "slurm-job=17" gives "17". The ids keep the
  // lock's order, which the message below must repeat.
  for (const std::string& line : split_lines(jobs))
    if (line.rfind("slurm-job=", 0) == 0) ids.push_back(line.substr(10));
  ASSERT_EQ(ids.size(), 2u) << jobs;
  EXPECT_NE(r.err.find("stopped by SIGTERM: the Slurm jobs " + ids[0] + " " + ids[1] + " were cancelled; "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir->file("run.log")), earlier);
  // Slurm ends the chunks' processes.
  const std::set<pid_t> chunk_processes = {one.task, one.run, two.task, two.run};
  // Waits up to 600 * 100 ms, one minute. The cluster's only node is this machine, so the chunks'
  // process ids can be looked up here.
  for (int i = 0; i < 600 && !alive_among(chunk_processes).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(alive_among(chunk_processes), std::set<pid_t>{});
  // Once Slurm has them as ended, the same command runs the chunks again and
  // joins as one run.
  std::filesystem::remove(dir->file("hold"));
  std::vector<std::string> again = options;
  for (const std::string& a : args) again.push_back(a);
  RunResult resumed;
  // Tries again only while the folder is refused as in use by a job, up to 100 times with 200 ms
  // between; any other outcome, a failure included, leaves the loop and is judged below.
  for (int i = 0; i < 100; ++i) {
    resumed = run_program(program_path("nephrun-chunks"), again, dir->path(), "", 300);
    if (resumed.err.find("is in use by Slurm job") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The log already held a line, so earlier is passed along for the comparison. dir is given away
  // here and must not be used afterwards.
  expect_one_run(history, std::move(dir), resumed, args, earlier);
}

}  // namespace
}  // namespace nephrun::testing::chunks
