// The program at first contact: asking for help, no arguments, a name that
// names no file, a log that cannot be opened, a second run in a folder whose
// cards the first run took. The log and the end stay what the program's rules
// make them; what is added goes to standard error.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "support/run_fixture.h"

namespace nephrun::testing {
namespace {

const std::string kNotConnected =
    "0*** ERROR *** UNIT 1 IS NOT CONNECTED: NO FILE WAS NAMED FOR IT ON THE COMMAND LINE";
const std::string kNoCards =
    "nephrun: Input_Cards holds no cards for this run (an earlier run in this folder may have taken them); "
    "name a card file at position 19 to run again\n";

// The usual arguments with argument `position` (1-based) replaced.
std::vector<std::string> arguments_with(std::size_t position, const std::string& name) {
  std::vector<std::string> args = sample::command_arguments("", "");
  if (args.size() < position) args.resize(position, "_");
  args[position - 1] = name;
  return args;
}

// `want` is the whole text, or a prefix and a suffix around one kAny.
constexpr const char* kAny = "@@";
void expect_text(const std::string& got, const std::string& want, const char* what) {
  const std::size_t any = want.find(kAny);
  if (any == std::string::npos) {
    EXPECT_EQ(got, want) << what;
    return;
  }
  const std::string head = want.substr(0, any), tail = want.substr(any + 2);
  EXPECT_TRUE(got.size() >= head.size() + tail.size() && got.rfind(head, 0) == 0 &&
              got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
      << what << ":\n" << got << "\nwanted:\n" << want;
}

struct FirstContact {
  const char* name;
  // Prepares the folder and returns the command line.
  std::function<std::vector<std::string>(RunFixture&)> prepare;
  int exit_code;  // -1: ended by `signal`
  int signal;
  std::string err;                  // standard error (kAny: see expect_text)
  std::string out_first, out_last;  // first and last line of standard output ("" : not checked)
  std::vector<std::string> made;      // files of the folder that exist after the run
  std::vector<std::string> not_made;  // and those that do not
  std::vector<std::string> empty = {};  // files that exist and are empty
};

void PrintTo(const FirstContact& c, std::ostream* os) { *os << c.name; }

class FirstContactRuns : public ::testing::TestWithParam<FirstContact> {};

TEST_P(FirstContactRuns, EndAsTheRulesSayAndExplainOnStandardError) {
  const FirstContact& c = GetParam();
  RunFixture fx;
  const std::vector<std::string> args = c.prepare(fx);
  const RunResult r = fx.run_with(args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  EXPECT_EQ(r.signal, c.signal) << r.out << r.err;
  expect_text(r.err, c.err, "standard error");
  const std::vector<std::string> lines = split_lines(r.out);
  if (!c.out_first.empty()) {
    ASSERT_FALSE(lines.empty());
    expect_text(lines.front() + "\n", c.out_first + "\n", "first line of standard output");
  }
  if (!c.out_last.empty()) {
    EXPECT_EQ(last_line(r.out), c.out_last);
  }
  for (const std::string& f : c.made) EXPECT_TRUE(file_exists(fx.path(f))) << f;
  for (const std::string& f : c.not_made) EXPECT_FALSE(file_exists(fx.path(f))) << f;
  for (const std::string& f : c.empty) {
    EXPECT_TRUE(file_exists(fx.path(f))) << f;
    EXPECT_EQ(read_file(fx.path(f)), "") << f;
  }
}

std::vector<std::string> usual(RunFixture&) { return sample::command_arguments("", ""); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstContactRuns,
    ::testing::Values(
        FirstContact{"Help", [](RunFixture&) { return std::vector<std::string>{"--help"}; }, 0, 0, "",
                     "usage: nephrun @@", "", {}, {"--help", "Ftn_Unit_5", "Scratch"}},
        FirstContact{"ShortHelp", [](RunFixture&) { return std::vector<std::string>{"-h"}; }, 0, 0, "",
                     "usage: nephrun @@", "", {}, {"-h", "Ftn_Unit_5", "Scratch"}},
        // The abort stays as it is, the split of the cards included.
        FirstContact{"NoArguments", [](RunFixture&) { return std::vector<std::string>{}; }, -1, SIGABRT,
                     "nephrun: no files named on the command line\nusage: nephrun T Q LNSP @@"
                     "(nephrun --help explains the arguments)\n",
                     "0** nephrun", kNotConnected, {"Ftn_Unit_5"}, {}},
        FirstContact{"MissingInput", [](RunFixture&) { return arguments_with(1, "tmep.rec"); }, -1, SIGABRT,
                     "nephrun: unit 1: no file tmep.rec existed; it was created empty\n", "", banner("NEPHRUN", -1),
                     {}, {}, {"tmep.rec"}},
        FirstContact{"MissingCardFile", [](RunFixture&) { return arguments_with(19, "cards.txt"); }, -1, SIGABRT,
                     "nephrun: unit 5: no file cards.txt existed; it was created empty\n", "", banner("NEPHRUN", -90),
                     {}, {"Ftn_Unit_5"}, {"cards.txt"}},
        // Outputs are made new by every run: not named.
        FirstContact{"NewOutputsAreNotNamed", usual, 0, 0, "", "", banner("NEPHRUN", 0), {"clds.rec", "bemi.rec"}, {}},
        FirstContact{"LogInAMissingFolder", [](RunFixture&) { return arguments_with(20, "nodir/log"); }, 0, 0,
                     "nephrun: cannot open the log file nodir/log: No such file or directory; "
                     "the log goes to standard output\n",
                     " ** nephrun(@@,output=nodir/log) **", banner("NEPHRUN", 0), {}, {"nodir"}},
        FirstContact{"SecondRunWithoutCards",
                     [](RunFixture& fx) {
                       // This program's section alone: the first run takes all.
                       std::vector<std::string> own;
                       for (const std::string& c : split_lines(read_file(fx.path("Input_Cards")))) {
                         if (c.rfind("*EOR", 0) == 0) break;
                         own.push_back(c);
                       }
                       fx.set_cards(own);
                       const RunResult first = fx.run_with(sample::command_arguments("", ""));
                       EXPECT_TRUE(first.exited_normally()) << first.out << first.err;
                       EXPECT_EQ(first.err, "");
                       return sample::command_arguments("", "");
                     },
                     -1, SIGABRT, kNoCards, "", banner("NEPHRUN", -90), {}, {}, {"Input_Cards", "Ftn_Unit_5"}},
        // A section that ends at once is no cards either, and the later
        // sections stay for the later programs.
        FirstContact{"EmptySectionBeforeTheNextOne",
                     [](RunFixture& fx) {
                       fx.set_cards({"*EOR", "  NEXTPROG"});
                       return sample::command_arguments("", "");
                     },
                     -1, SIGABRT, kNoCards, "", banner("NEPHRUN", -90), {"Input_Cards"}, {}, {"Ftn_Unit_5"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nephrun::testing
