// Folders a tool is given to write into: what the tools find there, and the
// scripts and programs that refuse a user's folder untouched and, in a folder
// of their own, replace only what they made.
#include "common/owned_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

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

RunResult bash(const std::vector<std::string>& args, const std::string& cwd) {
  return run_program("/bin/bash", args, cwd, "bash", 60);
}

// A script of the shared helper's kind: it claims $1 and makes the names
// that follow in it (a name ending in "/" a folder with a file), then ends
// with status $2.
const char* const kScript =
    "source '" NEPHRUN_SOURCE_DIR "/tools/owned-folder.sh'\n"
    "dir=$1 status=$2\n"
    "shift 2\n"
    "claim_folder \"$dir\" .nephrun-test test.sh\n"
    "for n in \"$@\"; do\n"
    "  case $n in */) mkdir -p \"$dir/$n\"; echo x >\"$dir/$n/f\" ;; *) echo made >\"$dir/$n\" ;; esac\n"
    "done\n"
    "exit \"$status\"\n";

std::string made_list(const std::string& dir) {
  const std::string mark = read_file(dir + "/.nephrun-test");
  return mark.substr(mark.find('\n') + 1);
}

TEST(ScriptFolders, AMarkedFolderLosesOnlyWhatTheScriptMade) {
  TempDir dir;
  write_file(dir.file("test.sh"), kScript);
  const std::string out = dir.file("out");
  ASSERT_EQ(bash({dir.file("test.sh"), out, "0", "a.rec", "sub/"}, dir.path()).exit_code, 0);
  EXPECT_EQ(made_list(out), "a.rec\nsub\n");
  write_file(out + "/notes.txt", "mine");  // the user's, after the run
  // A run that fails on the way still lists what it made.
  RunResult failed = bash({dir.file("test.sh"), out, "5", "b.rec"}, dir.path());
  EXPECT_EQ(failed.exit_code, 5);
  EXPECT_FALSE(file_exists(out + "/a.rec"));
  EXPECT_FALSE(fs::exists(out + "/sub"));
  EXPECT_EQ(made_list(out), "b.rec\n");
  ASSERT_EQ(bash({dir.file("test.sh"), out, "0", "c.rec"}, dir.path()).exit_code, 0);
  EXPECT_FALSE(file_exists(out + "/b.rec"));
  EXPECT_EQ(read_file(out + "/notes.txt"), "mine");
  EXPECT_EQ(made_list(out), "c.rec\n");
  // An empty folder is taken as a new one.
  fs::create_directory(dir.file("empty"));
  EXPECT_EQ(bash({dir.file("test.sh"), dir.file("empty"), "0", "d.rec"}, dir.path()).exit_code, 0);
  EXPECT_TRUE(file_exists(dir.file("empty/.nephrun-test")));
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
      RunResult r = run_program(c.argv[0], args, users.dir.path(), "", 60);
      EXPECT_EQ(r.exit_code, 1) << c.who << " " << place << r.err;
      const std::string full = users.dir.file(place);
      const std::string why = place == "home" ? "the folder " + full + " holds files that " +
                                                    (c.who.starts_with("nephrun-") ? std::string("this program") : c.who) +
                                                    " did not make (it has no " + c.mark +
                                                    "); nothing in it was changed: name a new or an empty folder"
                                              : full + " is not a folder";
      EXPECT_EQ(r.err, c.who + ": " + why + "\n") << c.who << " " << place;
      EXPECT_EQ(snapshot(users.dir.path()), before) << c.who << " " << place;
    }
  }
}

}  // namespace
}  // namespace nephrun::testing
