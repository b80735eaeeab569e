// nc2rec's output folder: the states it is found in, a file of the user's
// that comes in while it writes, runs ended by signals, and two conversions
// into one folder at once. Every case runs the built tool as a child
// process on a history that nephrun-sample writes and rec2nc exports.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sample/history.h"
#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

namespace fs = std::filesystem;

const std::string kMark = ".nephrun-nc2rec";
const std::vector<std::string> kNames = {"temp.rec", "shum.rec", "lnsp.rec", "pblt.rec",
                                         "tcv.rec",  "gc.rec",   "cards"};

// Two NetCDF histories, made once: a small one, and one large enough that a
// conversion is caught while it writes.
struct Inputs {
  TempDir dir;
  Inputs() {
    make("small.nc", {"--grid", "9x4", "--levels", "3", "--steps", "2", "--density", "1"});
    make("large.nc", {"--grid", "129x64", "--levels", "35", "--steps", "20", "--density", "1", "--seed", "2"});
  }
  void make(const std::string& name, std::vector<std::string> args) {
    const std::string history = dir.file(name + ".history");
    args.push_back(history);
    const RunResult made = run_tool("nephrun-sample", args, dir.path());
    EXPECT_EQ(made.exit_code, 0) << made.err;
    const RunResult exported = run_tool(
        "rec2nc",
        {"temp.rec", "shum.rec", "lnsp.rec", "pblt.rec", "tcv.rec", "gc.rec", "-o", "../" + name, "--cards",
         "Input_Cards"},
        history);
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

const Inputs& inputs() {
  static const Inputs made;
  return made;
}

RunResult convert(const std::string& input, const std::string& folder, const std::string& cwd,
                  const std::function<void(int)>& while_running = nullptr) {
  RunOptions options;
  options.argv0 = "nc2rec";
  options.while_running = while_running;
  options.timeout_seconds = 300;
  return run_program(program_path("nc2rec"), {inputs().file(input), "-o", folder, "--density", "1", "--time-step",
                                              "1200"},
                     cwd, options);
}

// Every entry under `dir` with its bytes: what "untouched" compares.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files[fs::relative(e.path(), dir).string()] =
        e.is_directory() ? "/" : e.is_symlink() ? "->" : read_file(e.path().string());
  return files;
}

// The temporary folders of nc2rec runs in `dir`.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(kMark + ".tmp-nc2rec-", 0) == 0) found.push_back(e.path().string());
  return found;
}

// A temporary folder holding a file with bytes in it: a run on its way.
bool writing(const std::string& dir) {
  std::error_code ec;
  for (const std::string& t : temporaries(dir))
    for (const auto& e : fs::directory_iterator(t, ec))
      if (e.is_regular_file(ec) && e.file_size(ec) > 0 && !ec) return true;
  return false;
}

std::string mark_names(const std::string& dir) {
  const std::string mark = read_file(dir + "/" + kMark);
  return mark.substr(mark.find('\n') + 1);
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  return text;
}

// The set a conversion of `input` writes, from a run into a new folder.
std::map<std::string, std::string> reference(const std::string& input) {
  static std::map<std::string, std::map<std::string, std::string>> made;
  auto it = made.find(input);
  if (it != made.end()) return it->second;
  TempDir dir;
  const RunResult r = convert(input, "ref", dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> set;
  for (const std::string& n : kNames) set[n] = read_file(dir.file("ref/" + n));
  return made[input] = set;
}

void expect_set(const std::string& dir, const std::string& input) {
  for (const auto& [name, bytes] : reference(input)) {
    ASSERT_TRUE(file_exists(dir + "/" + name)) << name;
    EXPECT_TRUE(read_file(dir + "/" + name) == bytes) << name << " is not " << input << "'s";
  }
  EXPECT_EQ(mark_names(dir), listed(kNames));
  EXPECT_TRUE(temporaries(dir).empty());
}

TEST(Nc2recCommit, FolderStates) {
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;  // the folder "hist" in the test's folder
    std::string message;                            // empty: written; "HIST" stands for the folder's path
  };
  auto earlier_run = [](const std::string& hist) { ASSERT_EQ(convert("small.nc", hist, "/").exit_code, 0); };
  const std::vector<Case> cases = {
      {"a new folder", [](const std::string&) {}, ""},
      {"an empty folder", [](const std::string& hist) { fs::create_directory(hist); }, ""},
      {"a folder of an earlier run, with a file of the user's beside",
       [&](const std::string& hist) {
         earlier_run(hist);
         write_file(hist + "/notes.txt", "mine");
       },
       ""},
      {"a folder of the user's with an Input_Cards for a whole job",
       [](const std::string& hist) {
         fs::create_directory(hist);
         write_file(hist + "/temp.rec", "the user's");
         write_file(hist + "/Input_Cards", "  NEPHRUN    2  SIG\n*EOR\n  NEXTPROG     1\n");
       },
       "the folder HIST holds files that nc2rec did not make (it has no .nephrun-nc2rec); nothing in it was "
       "changed: name a new or an empty folder"},
      {"a file", [](const std::string& hist) { write_file(hist, "mine"); }, "HIST is not a folder"},
      {"gc.rec a folder of the user's in nc2rec's folder",
       [&](const std::string& hist) {
         earlier_run(hist);
         fs::remove(hist + "/gc.rec");
         fs::create_directory(hist + "/gc.rec");
         write_file(hist + "/gc.rec/mine", "mine");
       },
       "HIST/gc.rec is a folder, not the file nc2rec made there; nothing in HIST was changed: move it away or "
       "name another folder"},
      {"gc.rec a folder the mark does not list",
       [](const std::string& hist) {
         fs::create_directory(hist);
         write_file(hist + "/" + kMark, "made by nc2rec\n");
         fs::create_directory(hist + "/gc.rec");
       },
       "HIST/gc.rec is a folder that nc2rec did not make (.nephrun-nc2rec does not list it); nothing in HIST "
       "was changed: move it away or name another folder"},
      {"temp.rec a file the mark does not list",
       [&](const std::string& hist) {
         earlier_run(hist);
         write_file(hist + "/" + kMark, "made by nc2rec\nshum.rec\n");
       },
       "HIST/temp.rec is a file that nc2rec did not make (.nephrun-nc2rec does not list it); nothing in HIST "
       "was changed: move it away or name another folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string hist = dir.file("hist");
    c.make(hist);
    const auto before = snapshot(dir.path());
    const RunResult r = convert("small.nc", "hist", dir.path());
    if (c.message.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      expect_set(hist, "small.nc");
      if (before.count("hist/notes.txt")) {
        EXPECT_EQ(read_file(hist + "/notes.txt"), "mine");
      }
      continue;
    }
    std::string message = c.message;
    for (std::size_t at; (at = message.find("HIST")) != std::string::npos;) message.replace(at, 4, "hist");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "nc2rec: " + message + "\n");
    EXPECT_EQ(r.out, "");
    // The lock file (its holder's name) is nc2rec's own, in a folder of its
    // own.
    auto after = snapshot(dir.path());
    EXPECT_EQ(after.count("hist/" + kMark + ".lock"), before.count("hist/" + kMark) ? 1u : 0u);
    after.erase("hist/" + kMark + ".lock");
    auto unchanged = before;
    unchanged.erase("hist/" + kMark + ".lock");
    EXPECT_TRUE(after == unchanged);
  }
}

// A file the user puts into the folder while nc2rec writes: under one of
// the set's names it refuses the set at the end, and it is kept; under
// another name it is kept and not listed in the mark.
TEST(Nc2recCommit, AFileOfTheUsersThatComesInWhileItWrites) {
  struct Case {
    std::string name;
    int status;
  };
  for (const Case& c : {Case{"temp.rec", 1}, Case{"notes.txt", 0}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string hist = dir.file("hist");
    bool added = false;
    const RunResult r = convert("large.nc", "hist", dir.path(), [&](int) {
      if (!added && writing(hist)) {
        write_file(hist + "/" + c.name, "the user's");
        added = true;
      }
    });
    ASSERT_TRUE(added) << r.err;
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(read_file(hist + "/" + c.name), "the user's");
    EXPECT_TRUE(temporaries(hist).empty());
    if (c.status == 0) {
      expect_set(hist, "large.nc");
      continue;
    }
    EXPECT_EQ(r.err, "nc2rec: hist/temp.rec is a file that nc2rec did not make (.nephrun-nc2rec does not list it); "
                     "nothing in hist was changed: move it away or name another folder\n");
    for (const std::string& n : kNames) {
      if (n != c.name) {
        EXPECT_FALSE(fs::exists(hist + "/" + n)) << n;
      }
    }
  }
}

// A run ended by a signal it has no handler for leaves its temporary folder
// and the earlier set as they were; the next run removes the temporaries.
TEST(Nc2recCommit, TemporariesOfARunEndedBySignalGoWithTheNextRun) {
  for (int sig : {SIGKILL, SIGUSR1, SIGALRM, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    const std::string hist = dir.file("hist");
    ASSERT_EQ(convert("small.nc", "hist", dir.path()).exit_code, 0);
    bool sent = false;
    const RunResult r = convert("large.nc", "hist", dir.path(), [&](int pid) {
      if (!sent && writing(hist)) {
        ::kill(pid, sig);
        sent = true;
      }
    });
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(temporaries(hist).size(), 1u);
    for (const auto& [name, bytes] : reference("small.nc")) EXPECT_TRUE(read_file(hist + "/" + name) == bytes) << name;

    const RunResult next = convert("small.nc", "hist", dir.path());
    EXPECT_EQ(next.exit_code, 0) << next.err;
    expect_set(hist, "small.nc");
  }
}

// Two conversions into one folder at once: the second refuses before it
// touches anything, naming the first, whose temporaries it leaves alone;
// the folder then holds the first one's whole set.
TEST(Nc2recCommit, ASecondWriterRefusesNamingTheHolder) {
  TempDir dir;
  const std::string hist = dir.file("hist");
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  RunResult second;
  std::vector<std::string> during;
  bool ran = false;
  int first_pid = 0;
  const RunResult first = convert("large.nc", "hist", dir.path(), [&](int pid) {
    if (ran || !writing(hist)) return;
    ran = true;
    first_pid = pid;
    during = temporaries(hist);
    // The first one waits meanwhile, holding the folder.
    ::kill(pid, SIGSTOP);
    second = convert("small.nc", "hist", dir.path());
    EXPECT_EQ(temporaries(hist), during);
    ::kill(pid, SIGCONT);
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "nc2rec: the folder hist is in use by nc2rec on host " + std::string(host) + ", process " +
                            std::to_string(first_pid) +
                            "; nothing in it was changed: wait for it to end or name another folder\n");
  expect_set(hist, "large.nc");
}

}  // namespace
}  // namespace nephrun::testing
