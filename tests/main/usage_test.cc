// --help, --version and the progress line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/run_fixture.h"

namespace nephrun::testing {
namespace {

// Both options have to be the sole argument to be answered. The directory starts without input, so
// a normal end also shows that neither needs a card file.
TEST(Usage, HelpAndVersionAloneAnswerAndEndNormally) {
  TempDir dir;
  RunResult help = run_program(program_path("nephrun"), {"--help"}, dir.path());
  EXPECT_TRUE(help.exited_normally());
  // A search limited to position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(help.out.rfind("usage: nephrun ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Input_Cards"), std::string::npos);
  RunResult version = run_program(program_path("nephrun"), {"--version"}, dir.path());
  EXPECT_TRUE(version.exited_normally());
  EXPECT_EQ(version.out, "nephrun 1.0.0\n");
  // Nothing was opened or split.
  EXPECT_FALSE(file_exists(dir.file("Input_Cards")));
}

// With a second argument the same word is taken as a file name: the log's first line echoes both,
// and a file called --help appears in the directory.
TEST(Usage, HelpAmongOtherArgumentsIsAFileName) {
  TempDir dir;
  RunResult r = run_program(program_path("nephrun"), {"--help", "x"}, dir.path(), "nephrun");
  EXPECT_EQ(split_lines(r.out).front(), "0** nephrun(--help,x)");
  EXPECT_TRUE(file_exists(dir.file("--help")));
}

TEST(Progress, SilentWhenStandardErrorIsNoTerminal) {
  RunFixture fx;
  RunResult r = fx.run();
  ASSERT_TRUE(r.exited_normally());
  EXPECT_EQ(r.err, "");
}

// Each update starts with a carriage return, so it overwrites the one before. The log goes to
// run.log here, which leaves standard error to the progress line alone.
TEST(Progress, UpdatesOneLineOnATerminal) {
  RunFixture fx;
  const std::vector<std::string> args = sample::command_arguments("", "run.log");
  RunOptions terminal;
  terminal.stderr_on_terminal = true;
  const RunResult r = run_program(program_path("nephrun"), args, fx.dir(), terminal);
  ASSERT_TRUE(r.exited_normally()) << r.err;
  const std::string& screen = r.err;
  EXPECT_NE(screen.find("\rnephrun: 1 step done"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\rnephrun: 2 steps done"), std::string::npos) << screen;
  EXPECT_NE(screen.find("steps/s"), std::string::npos);
  // The log is untouched by it.
  EXPECT_EQ(read_file(fx.path("run.log")).find("steps done"), std::string::npos);
}

}  // namespace
}  // namespace nephrun::testing
