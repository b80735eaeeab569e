// Outputs that cannot be written: a full device, a file-size limit, a
// read-only file, a directory in place of a file, and a log that cannot be
// written. The run ends with the record writer's error (RECPUT -1 or -2) and
// a line naming the unit and the file, or with the open error line; what the
// outputs hold stays readable, whole field by whole field.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/run_fixture.h"
#include "robust/robust_support.h"

namespace nephrun::testing::robust {
namespace {

const History& history() {
  static const History h = [] {
    sample::HistoryOptions o = small_history(2, 3);
    return History::make(o);
  }();
  return h;
}


std::vector<std::string> arguments_with(int unit, const std::string& file) {
  std::vector<std::string> args = sample::command_arguments("", "");
  args[static_cast<std::size_t>(6 + unit - 11)] = file;
  return args;
}

// The two lines a failed write of `unit` ends the log with.
void expect_write_failure(const ChildResult& r, int unit, const std::string& file, const std::string& reason) {
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 2u) << describe(r, r.out);
  EXPECT_TRUE(r.aborted()) << describe(r, r.out);
  const std::string failed =
      "0*** ERROR *** WRITE FAILED ON UNIT " + std::to_string(unit) + " FILE " + file + ": " + reason;
  EXPECT_EQ(lines[lines.size() - 2], failed) << describe(r, r.out);
  const std::string& last = lines.back();
  EXPECT_TRUE(last == banner("RECPUT", -1) || last == banner("RECPUT", -2)) << last;
}

// Every output except `unit` holds whole fields.
void expect_whole_outputs(const RunDir& dir, int except_unit = 0) {
  for (int u = 11; u <= 22; ++u) {
    if (u == except_unit) continue;
    std::string why;
    EXPECT_GE(count_fields(dir.output(u), &why), 0) << "unit " << u << ": " << why;
  }
}

// /dev/full, where the environment has it.
bool have_full_device() {
  struct stat st;
  return ::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
}
#define SKIP_WITHOUT_FULL_DEVICE() \
  if (!have_full_device()) GTEST_SKIP() << "no /dev/full here (a full device is needed)"

class FullDevice : public ::testing::TestWithParam<int> {};

TEST_P(FullDevice, EndsWithTheWriterErrorNamingUnitAndFile) {
  SKIP_WITHOUT_FULL_DEVICE();
  const int unit = GetParam();
  RunDir dir(history());
  dir.prepare();
  ChildResult r = run_child(program_path("nephrun"), arguments_with(unit, "/dev/full"), dir.path());
  expect_write_failure(r, unit, "/dev/full", "No space left on device");
  // Nothing of a field reaches the device, so nothing is known to be stored:
  // the label record failed.
  EXPECT_EQ(last_line(r.out), banner("RECPUT", -1));
  expect_whole_outputs(dir, unit);
}

INSTANTIATE_TEST_SUITE_P(Units, FullDevice, ::testing::Values(11, 16, 22),
                         [](const auto& info) { return "Unit" + std::to_string(info.param); });

// What unit 12 holds after a whole run in dir ("" when the run failed).
std::string unit12_of_a_whole_run(RunDir& dir) {
  dir.prepare();
  ChildResult whole = run_nephrun(dir.path());
  EXPECT_EQ(classify(whole, whole.out), End::Normal) << describe(whole, whole.out);
  return classify(whole, whole.out) == End::Normal ? read_file(dir.output(12)) : std::string();
}

// A file-size limit (ulimit -f) that a level output reaches in the middle of a
// field of the second step: the file keeps its whole fields and loses the cut
// one, and the run ends as for any failed write, not by the limit's signal.
TEST(FileSizeLimit, CutFieldIsRemovedAndTheRunEndsWithTheWriterError) {
  const History& h = history();
  RunDir dir(h);
  const std::string full = unit12_of_a_whole_run(dir);
  ASSERT_FALSE(full.empty());
  const std::size_t per_step = full.size() / 2;
  ASSERT_EQ(per_step * 2, full.size());
  const std::size_t field = per_step / static_cast<std::size_t>(h.nlev);
  // Inside the data record of unit 12's first field of step 2; no other file
  // of the run grows that large before it.
  const long long limit = static_cast<long long>(per_step + field - 20);

  dir.prepare();
  ChildOptions o;
  o.file_size_limit = limit;
  ChildResult r = run_nephrun(dir.path(), o);
  ASSERT_EQ(classify(r, r.out), End::Error) << describe(r, r.out);
  expect_write_failure(r, 12, "icld.rec", "File too large");
  EXPECT_EQ(last_line(r.out), banner("RECPUT", -2)) << "the label record was stored";
  // Unit 12 holds its first step exactly, and every other output whole fields.
  EXPECT_EQ(read_file(dir.output(12)), full.substr(0, per_step));
  expect_whole_outputs(dir);
}

// A label record that does not fit: the file ends after its last whole field.
TEST(FileSizeLimit, LabelRecordCutEndsWithMinusOne) {
  const History& h = history();
  RunDir dir(h);
  const std::string full = unit12_of_a_whole_run(dir);
  ASSERT_FALSE(full.empty());
  const std::size_t per_step = full.size() / 2;
  dir.prepare();
  ChildOptions o;
  o.file_size_limit = static_cast<long long>(per_step + 30);  // inside the label record of step 2
  ChildResult r = run_nephrun(dir.path(), o);
  expect_write_failure(r, 12, "icld.rec", "File too large");
  EXPECT_EQ(last_line(r.out), banner("RECPUT", -1));
  EXPECT_EQ(read_file(dir.output(12)), full.substr(0, per_step));
  expect_whole_outputs(dir);
}

// A file-size limit met by the writes of the last step, which write the files
// of different units at once: every output and the log end as the steps one
// after another on one thread leave them. The other level outputs reach the
// limit too, at later fields, and the block outputs come after the failed
// field: all of that is cut off again.
TEST(FileSizeLimit, LastStepWrittenAtOnceEndsAsInOrder) {
  const History& h = history();
  RunDir dir(h);
  const std::string full = unit12_of_a_whole_run(dir);
  ASSERT_FALSE(full.empty());
  const long long per_step = static_cast<long long>(full.size() / 2);
  const long long field = per_step / h.nlev;
  struct Case {
    const char* where;
    long long limit;
  };
  const Case cases[] = {
      {"data record of unit 12's first field of step 2", per_step + field - 20},
      {"label record of unit 12's first field of step 2", per_step + 30},
      {"unit 12's last field of step 2", 2 * per_step - 20},
      {"unit 12's second field of step 1 (the write lane)", field + 30},
  };
  const auto run_with = [&](long long limit, const char* threads, const char* pipeline) {
    dir.prepare();
    ChildOptions o;
    o.file_size_limit = limit;
    o.env = {std::string("OMP_NUM_THREADS=") + threads, std::string("NEPHRUN_PIPELINE=") + pipeline};
    return run_nephrun(dir.path(), o);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const ChildResult in_order = run_with(c.limit, "1", "off");
    expect_write_failure(in_order, 12, "icld.rec", "File too large");
    std::vector<std::string> outputs;
    for (int u = 11; u <= 22; ++u) outputs.push_back(read_file(dir.output(u)));
    const ChildResult at_once = run_with(c.limit, "4", "on");
    EXPECT_EQ(at_once.out, in_order.out);
    EXPECT_EQ(at_once.exit_code, in_order.exit_code);
    EXPECT_EQ(at_once.signal, in_order.signal);
    for (int u = 11; u <= 22; ++u)
      EXPECT_EQ(read_file(dir.output(u)), outputs[static_cast<std::size_t>(u - 11)]) << "unit " << u;
  }
}

// A file the program may open but not write. As root, permissions do not
// stop a write: the file is made immutable where the file system allows it.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : path_(path) {
    write_file(path_, "");
    ::chmod(path_.c_str(), 0444);
    if (geteuid() == 0) {
      int fd = ::open(path_.c_str(), O_RDONLY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      }
      if (fd >= 0) ::close(fd);
    }
    int probe = ::open(path_.c_str(), O_WRONLY);
    unwritable_ = probe < 0;
    if (probe >= 0) ::close(probe);
  }
  ~ReadOnlyFile() {
    if (immutable_) {
      int fd = ::open(path_.c_str(), O_RDONLY);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    }
  }
  bool unwritable() const { return unwritable_; }

 private:
  std::string path_;
  bool immutable_ = false;
  bool unwritable_ = false;
};

TEST(ReadOnlyOutput, EndsWithTheWriterErrorAndTheSystemsReason) {
  RunDir dir(history());
  dir.prepare();
  ReadOnlyFile file(dir.output(15));
  if (!file.unwritable())
    GTEST_SKIP() << "no read-only file can be made here (running as root on a file system without the "
                    "immutable attribute, or without the capability to set it)";
  int probe = ::open(dir.output(15).c_str(), O_WRONLY);
  const std::string reason = std::strerror(probe < 0 ? errno : 0);
  ChildResult r = run_nephrun(dir.path());
  expect_write_failure(r, 15, "itac.rec", reason);
  EXPECT_EQ(read_file(dir.output(15)), "");
  expect_whole_outputs(dir);
}

TEST(DirectoryAsOutput, EndsWithTheOpenErrorLine) {
  RunDir dir(history());
  dir.prepare();
  ASSERT_EQ(::mkdir(dir.output(13).c_str(), 0755), 0);
  ChildResult r = run_nephrun(dir.path());
  EXPECT_EQ(classify(r, r.out), End::Error) << describe(r, r.out);
  EXPECT_EQ(last_line(r.out), "0*** ERROR *** CANNOT OPEN UNIT 13 FILE tlwc.rec: Is a directory");
  ::rmdir(dir.output(13).c_str());
  expect_whole_outputs(dir);
}

// The log is the run's record: when it cannot be written, the run does not
// end normally, and standard error says why.
TEST(UnwritableLog, LogOnAFullDeviceEndsWithAnError) {
  SKIP_WITHOUT_FULL_DEVICE();
  RunDir dir(history());
  dir.prepare();
  std::vector<std::string> args = sample::command_arguments("", "output=/dev/full");
  ChildResult r = run_child(program_path("nephrun"), args, dir.path());
  EXPECT_TRUE(r.aborted()) << describe(r, r.out);
  EXPECT_EQ(r.err, "0*** ERROR *** WRITE FAILED ON UNIT 6 FILE /dev/full: No space left on device\n");
  expect_whole_outputs(dir);
}

TEST(UnwritableLog, StandardOutputOnAFullDeviceEndsWithAnError) {
  SKIP_WITHOUT_FULL_DEVICE();
  RunDir dir(history());
  dir.prepare();
  ChildOptions o;
  o.stdout_file = "/dev/full";
  ChildResult r = run_nephrun(dir.path(), o);
  EXPECT_TRUE(r.aborted()) << describe(r, r.out);
  EXPECT_EQ(r.err, "0*** ERROR *** WRITE FAILED ON UNIT 6 FILE standard output: No space left on device\n");
}

}  // namespace
}  // namespace nephrun::testing::robust
