// Folders a tool is given to write into: what the tools find there, and the
// scripts and programs that refuse a user's folder untouched and, in a folder
// of their own, replace only what they made.
#include "common/owned_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "history/units.h"
#include "jobctl/jclpnt.h"
#include "support/test_support.h"

namespace nephrun::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSource = NEPHRUN_SOURCE_DIR;

// Every entry under `dir` with a digest of its bytes: what "untouched"
// compares.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files[fs::relative(e.path(), dir).string()] =
        e.is_directory() ? "/" : std::to_string(std::hash<std::string>{}(read_file(e.path().string())));
  return files;
}

TEST(OwnedFolder, StatesOfWhatIsFound) {
  TempDir dir;
  fs::create_directory(dir.file("empty"));
  fs::create_directory(dir.file("users"));
  write_file(dir.file("users/notes.txt"), "mine");
  fs::create_directory(dir.file("marked"));
  write_file(dir.file("marked/.mark"), "");
  write_file(dir.file("marked/data"), "made");
  write_file(dir.file("a-file"), "mine");
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  fs::create_symlink(dir.file("users"), dir.file("link-to-users"));
  struct Case {
    const char* name;
    FolderState state;
  };
  for (const Case& c : {Case{"absent", FolderState::Absent}, Case{"empty", FolderState::Empty},
                        Case{"users", FolderState::Foreign}, Case{"marked", FolderState::Marked},
                        Case{"a-file", FolderState::NotAFolder}, Case{"dangling", FolderState::NotAFolder},
                        Case{"link-to-users", FolderState::Foreign}})
    EXPECT_EQ(folder_state(dir.file(c.name), ".mark"), c.state) << c.name;
  mark_folder(dir.file("new/deeper"), ".mark", "a test");
  EXPECT_EQ(folder_state(dir.file("new/deeper"), ".mark"), FolderState::Marked);
  EXPECT_NE(read_file(dir.file("new/deeper/.mark")).find("made by a test"), std::string::npos);
  EXPECT_NE(refusal_reason(dir.file("users"), ".mark", FolderState::Foreign)
                .find("the folder " + dir.file("users") + " holds files that this program did not make (it has no "
                      ".mark)"),
            std::string::npos);
}

// The scripts' runs: nephrun-folder of this build, whatever build the
// script's source tree has.
RunResult bash(const std::vector<std::string>& args, const std::string& cwd, std::vector<std::string> env = {},
               std::function<void(int)> while_running = nullptr) {
  RunOptions options;
  options.argv0 = "bash";
  options.timeout_seconds = 60;
  options.env = std::move(env);
  options.env.push_back("NEPHRUN_FOLDER=" + program_path("nephrun-folder"));
  options.while_running = std::move(while_running);
  return run_program("/bin/bash", args, cwd, options);
}

// A script of the shared helper's kind: it claims $1 for the names that
// follow and makes them (a name ending in "/" a folder with a file), then
// commits them unless it ends with status $2. $USER_FILE, when set, is a
// file the user writes into the folder meanwhile; $WAIT_FOR a file the
// script waits for before it ends.
const char* const kScript =
    "source '" NEPHRUN_SOURCE_DIR "/tools/owned-folder.sh'\n"
    "dir=$1 status=$2\n"
    "shift 2\n"
    "claim_folder \"$dir\" .nephrun-test test.sh \"${@%/}\"\n"
    "for n in \"$@\"; do\n"
    "  case $n in\n"
    "    */) mkdir -p \"$claimed_tmp/$n\"; echo x >\"$claimed_tmp/$n/f\" ;;\n"
    "    *) echo made >\"$claimed_tmp/$n\" ;;\n"
    "  esac\n"
    "done\n"
    "[ -z \"${USER_FILE:-}\" ] || echo \"the user's\" >\"$dir/$USER_FILE\"\n"
    "[ -z \"${WAIT_FOR:-}\" ] || while [ ! -e \"$WAIT_FOR\" ]; do sleep 0.01; done\n"
    "[ \"$status\" -ne 0 ] || commit_folder\n"
    "exit \"$status\"\n";

// A folder's entries but the lock file, whose holder's name changes with
// every run that takes it.
std::map<std::string, std::string> contents(const std::string& dir) {
  auto files = snapshot(dir);
  files.erase(".nephrun-test.lock");
  return files;
}

std::string made_list(const std::string& dir) {
  const std::string mark = read_file(dir + "/.nephrun-test");
  return mark.substr(mark.find('\n') + 1);
}

// The temporary folders of the test script's runs in `dir`.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(".nephrun-test.tmp-test.sh-", 0) == 0) found.push_back(e.path().string());
  return found;
}

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(ScriptFolders, AMarkedFolderReplacesOnlyWhatTheMarkLists) {
  TempDir dir;
  write_file(dir.file("test.sh"), kScript);
  const std::string out = dir.file("out");
  auto run = [&](const std::string& status, const std::vector<std::string>& names,
                 std::vector<std::string> env = {}) {
    std::vector<std::string> args = {dir.file("test.sh"), out, status};
    args.insert(args.end(), names.begin(), names.end());
    return bash(args, dir.path(), std::move(env));
  };
  ASSERT_EQ(run("0", {"a.rec", "sub/"}).exit_code, 0);
  EXPECT_EQ(made_list(out), "a.rec\nsub\n");
  EXPECT_EQ(read_file(out + "/sub/f"), "x\n");
  write_file(out + "/notes.txt", "mine");  // the user's, after the run
  write_file(out + "/a.rec", "edited");
  // A run that fails on the way leaves the folder as it was.
  const auto before = contents(out);
  EXPECT_EQ(run("5", {"b.rec"}).exit_code, 5);
  EXPECT_EQ(contents(out), before);

  struct Case {
    std::string what;
    std::vector<std::string> names;
    std::string user_file;  // written into the folder while the script runs
    int status;
    std::string list;       // the mark's list after the run
    std::string message;    // on standard error ("OUT" the folder)
  };
  const std::vector<Case> cases = {
      {"the set again", {"a.rec", "sub/"}, "", 0, "a.rec\nsub\n", ""},
      {"a file of the user's comes in beside the set", {"c.rec"}, "late.txt", 0, "c.rec\na.rec\nsub\n", ""},
      {"a name of the set taken by a file of the user's", {"notes.txt"}, "", 1, "c.rec\na.rec\nsub\n",
       "test.sh: OUT/notes.txt is a file that test.sh did not make (.nephrun-test does not list it); nothing in OUT "
       "was changed: move it away or name another folder\n"},
      {"a name of the set taken while the script runs", {"d.rec"}, "d.rec", 1, "c.rec\na.rec\nsub\n",
       "test.sh: OUT/d.rec is a file that test.sh did not make (.nephrun-test does not list it); nothing in OUT "
       "was changed: move it away or name another folder\n"},
      {"a folder where the set makes a file", {"sub"}, "", 1, "c.rec\na.rec\nsub\n",
       "test.sh: OUT/sub is a folder, not the file test.sh made there; nothing in OUT was changed: move it away "
       "or name another folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env;
    if (!c.user_file.empty()) env.push_back("USER_FILE=" + c.user_file);
    auto expected = contents(out);
    const RunResult r = run("0", c.names, env);
    EXPECT_EQ(r.exit_code, c.status);
    std::string message = c.message;
    for (std::size_t at; (at = message.find("OUT")) != std::string::npos;) message.replace(at, 3, out);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(made_list(out), c.list);
    EXPECT_TRUE(temporaries(out).empty());
    EXPECT_EQ(read_file(out + "/notes.txt"), "mine");
    if (!c.user_file.empty()) {
      EXPECT_EQ(read_file(out + "/" + c.user_file), "the user's\n");
    }
    if (c.status != 0) {
      if (!c.user_file.empty()) expected[c.user_file] = std::to_string(std::hash<std::string>{}("the user's\n"));
      EXPECT_EQ(contents(out), expected);
    }
  }
  EXPECT_EQ(read_file(out + "/a.rec"), "made\n");
  // An empty folder is taken as a new one.
  fs::create_directory(dir.file("empty"));
  EXPECT_EQ(bash({dir.file("test.sh"), dir.file("empty"), "0", "d.rec"}, dir.path()).exit_code, 0);
  EXPECT_EQ(made_list(dir.file("empty")), "d.rec\n");
}

// Two runs into one folder: the second refuses before it touches anything,
// naming the first (the script's shell); a run killed on the way leaves its
// temporaries, which the next one removes.
TEST(ScriptFolders, ASecondRunRefusesAndADeadRunsTemporariesGo) {
  TempDir dir;
  write_file(dir.file("test.sh"), kScript);
  const std::string out = dir.file("out"), go = dir.file("go");
  RunResult second;
  bool ran = false;
  int first_pid = 0;
  const std::vector<std::string> wait = {"WAIT_FOR=" + go};
  const RunResult first = bash({dir.file("test.sh"), out, "0", "a.rec"}, dir.path(), wait, [&](int pid) {
    if (ran || temporaries(out).empty() || !file_exists(temporaries(out)[0] + "/a.rec")) return;
    ran = true;
    first_pid = pid;
    const std::vector<std::string> during = temporaries(out);
    second = bash({dir.file("test.sh"), out, "0", "b.rec"}, dir.path());
    EXPECT_EQ(temporaries(out), during);
    write_file(go, "");
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "test.sh: the folder " + out + " is in use by test.sh on host " + host_name() +
                            ", process " + std::to_string(first_pid) +
                            "; nothing in it was changed: wait for it to end or name another folder\n");
  EXPECT_EQ(made_list(out), "a.rec\n");
  EXPECT_FALSE(file_exists(out + "/b.rec"));

  fs::remove(go);
  bool killed = false;
  const RunResult dead = bash({dir.file("test.sh"), out, "0", "a.rec"}, dir.path(), {"WAIT_FOR=" + go}, [&](int pid) {
    if (!killed && !temporaries(out).empty()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  });
  ASSERT_TRUE(killed);
  EXPECT_EQ(dead.signal, SIGKILL);
  EXPECT_EQ(temporaries(out).size(), 1u);
  EXPECT_EQ(bash({dir.file("test.sh"), out, "0", "a.rec"}, dir.path()).exit_code, 0);
  EXPECT_TRUE(temporaries(out).empty());
}

// nephrun-sample run again on its folder: a new history replaces the one
// its mark lists, and a name taken by anything else refuses it untouched.
TEST(SampleFolders, NephrunSampleReplacesOnlyWhatItsMarkLists) {
  TempDir dir;
  const std::string out = dir.file("out");
  auto sample = [&](const std::string& seed) {
    return run_program(program_path("nephrun-sample"), {"--grid", "9x4", "--levels", "3", "--seed", seed, "out"},
                       dir.path());
  };
  ASSERT_EQ(sample("1").exit_code, 0);
  const std::string first = read_file(out + "/temp.rec");
  write_file(out + "/notes.txt", "mine");
  ASSERT_EQ(sample("2").exit_code, 0);
  EXPECT_NE(read_file(out + "/temp.rec"), first);
  EXPECT_EQ(read_file(out + "/notes.txt"), "mine");
  const std::string mark = read_file(out + "/.nephrun-sample");
  EXPECT_EQ(mark.substr(mark.find('\n') + 1), "temp.rec\nshum.rec\nlnsp.rec\npblt.rec\ntcv.rec\ngc.rec\nInput_Cards\n");

  struct Case {
    std::string what;
    std::function<void()> make;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"gc.rec a folder",
       [&] {
         fs::remove(out + "/gc.rec");
         fs::create_directory(out + "/gc.rec");
       },
       out + "/gc.rec is a folder, not the file nephrun-sample made there"},
      {"shum.rec not listed",
       [&] { write_file(out + "/.nephrun-sample", "made by nephrun-sample\ntemp.rec\n"); },
       out + "/shum.rec is a file that nephrun-sample did not make (.nephrun-sample does not list it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const auto before = snapshot(out);
    const RunResult r = sample("3");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.substr(0, c.err.size() + 16), "nephrun-sample: " + c.err);
    auto after = snapshot(out);
    after.erase(".nephrun-sample.lock");
    auto unchanged = before;
    unchanged.erase(".nephrun-sample.lock");
    EXPECT_EQ(after, unchanged);
  }
}

// A folder of the user's and a file, where the scripts and the benchmark
// are told to write.
struct UsersPlaces {
  TempDir dir;
  UsersPlaces() {
    fs::create_directory(dir.file("home"));
    write_file(dir.file("home/thesis.tex"), "years of work");
    write_file(dir.file("a-file"), "mine");
  }
};

TEST(ScriptFolders, AUsersFolderIsRefusedUntouched) {
  struct Case {
    std::string who;                 // as the message names it
    std::vector<std::string> argv;   // the place is appended (bash runs scripts)
    std::string mark;
  };
  std::vector<Case> cases = {
      {"test.sh", {"/bin/bash", "test.sh", "PLACE", "0", "thesis.tex"}, ".nephrun-test"},
      {"run-sample.sh", {"/bin/bash", kSource + "/tools/run-sample.sh", "PLACE"}, ".nephrun-sample"},
      {"bench/chunks.sh", {"/bin/bash", kSource + "/bench/chunks.sh", "--dir", "PLACE"}, ".nephrun-bench"},
      {"nephrun-sample", {program_path("nephrun-sample"), "--grid", "9x4", "--levels", "3", "PLACE"}, ".nephrun-sample"},
  };
#ifdef NEPHRUN_HAVE_BENCH
  cases.push_back({"nephrun-bench", {program_path("nephrun-bench"), "--dir", "PLACE"}, ".nephrun-bench"});
#endif
  for (const Case& c : cases) {
    for (const std::string place : {"home", "a-file"}) {
      UsersPlaces users;
      write_file(users.dir.file("test.sh"), kScript);
      const auto before = snapshot(users.dir.path());
      std::vector<std::string> args(c.argv.begin() + 1, c.argv.end());
      // A name relative to the folder the command runs in.
      for (std::string& a : args)
        if (a == "PLACE") a = place;
      RunOptions options;
      options.timeout_seconds = 60;
      options.env = {"NEPHRUN_FOLDER=" + program_path("nephrun-folder")};
      RunResult r = run_program(c.argv[0], args, users.dir.path(), options);
      EXPECT_EQ(r.exit_code, 1) << c.who << " " << place << r.err;
      const std::string full = users.dir.file(place);
      const std::string why = place == "home" ? "the folder " + full + " holds files that " +
                                                    (c.who == "nephrun-bench" ? std::string("this program") : c.who) +
                                                    " did not make (it has no " + c.mark +
                                                    "); nothing in it was changed: name a new or an empty folder"
                                              : full + " is not a folder";
      EXPECT_EQ(r.err, c.who + ": " + why + "\n") << c.who << " " << place;
      EXPECT_EQ(snapshot(users.dir.path()), before) << c.who << " " << place;
    }
  }
}

}  // namespace
// The history's facts scripts take from nephrun-folder: the files and record
// names of the history's own table, a line each.
TEST(ScriptFacts, AreTheHistorysOwnTable) {
  std::string inputs, outputs;
  for (std::size_t k = 0; k < history::kInputCount; ++k) inputs += (k ? " " : "") + std::string(history::input_field(k).file);
  for (std::size_t k = 0; k < history::kOutputCount; ++k)
    outputs += (k ? " " : "") + std::string(history::output_field(k).file);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"inputs"}, inputs},
      {{"outputs"}, outputs},
      {{"shared-cards"}, kSharedCardsFile},
      {{"card-files"}, std::string(kOwnCardsFile) + " " + kScratchFile},
      {{"cards"}, kOwnCardsFile},
      {{"file", "11"}, history::field(unit::kTotalCloudCover).file},
      {{"name", "11"}, "CLDS"},
      {{"name", "9"}, "GC"},
      {{"file", "3"}, history::field(unit::kSurfacePressure).file},
  };
  for (const auto& [args, line] : cases) {
    std::vector<std::string> a = {"history"};
    a.insert(a.end(), args.begin(), args.end());
    const RunResult r = run_program(program_path("nephrun-folder"), a, ".");
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, line + "\n") << args[0];
  }
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{"file", "4"}, {"name", "x"}}) {
    const RunResult r = run_program(program_path("nephrun-folder"), {"history", bad[0], bad[1]}, ".");
    EXPECT_EQ(r.exit_code, 1) << bad[1];
    EXPECT_EQ(r.err, "nephrun-folder: " + bad[1] + " is no data unit\n");
  }
}

}  // namespace nephrun::testing
