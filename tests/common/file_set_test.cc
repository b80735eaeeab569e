// A set of files committed into a folder: what a set that is not committed
// leaves, which temporaries a run removes, the lock between two writers in
// one process, and the statuses of nephrun-folder, the scripts' command.
#include "common/file_set.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace nephrun::testing {
namespace {

namespace fs = std::filesystem;

// The lock file and the temporary folders take their names from this one (".m.lock",
// ".m.tmp-t-123"). The tests below spell those out as literals, so a change here has to be made
// there too.
const std::string kMark = ".m";

// Maps each path relative to `dir` to the file's bytes, or to "/" for a folder, so that comparing
// two maps shows an entry added, removed or changed, and an empty folder counts as well.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files[fs::relative(e.path(), dir).string()] = e.is_directory() ? "/" : read_file(e.path().string());
  files.erase(kMark + ".lock");  // its holder's name changes with every run
  return files;
}

TEST(FileSet, ASetNotCommittedLeavesTheFolderAsFound) {
  struct Case {
    std::string what;
    // Gets the path of a folder that does not exist yet; the first case leaves it so.
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"a new folder", [](const std::string&) {}},
      {"an empty folder", [](const std::string& d) { fs::create_directory(d); }},
      {"a folder of the tool's",
       [](const std::string& d) {
         fs::create_directory(d);
         // The first line says who made the folder and the names it made follow, one a line: here
         // "a" is the tool's and "notes" is not.
         write_file(d + "/" + kMark, "made by t\na\n");
         write_file(d + "/a", "earlier");
         write_file(d + "/notes", "the user's");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string out = dir.file("out");
    c.make(out);
    const bool existed = fs::exists(out);
    // The directory iterator throws on a path that does not exist, hence the empty map for a new
    // folder.
    const auto before = existed ? tree(out) : std::map<std::string, std::string>{};
    {
      // The inner block ends the set's life without a commit, so the checks after it see what its
      // destructor leaves. In the marked folder "a" has an earlier version to keep, while "b"
      // would be new.
      FileSet set(out, kMark, "t", {"a", "b"});
      write_file(set.temporary(0), "new");
      write_file(set.temporary(1), "new");
    }
    // A folder that was absent before must be gone again, not merely empty. The assertion also
    // stops the test before tree() would walk a missing folder.
    ASSERT_EQ(fs::exists(out), existed);
    if (existed) {
      EXPECT_EQ(tree(out), before);
    }
  }
}

TEST(FileSet, ARunRemovesTheTemporariesOfDeadRunsAndNothingElse) {
  TempDir dir;
  const std::string out = dir.file("out");
  fs::create_directory(out);
  write_file(out + "/" + kMark, "made by t\n");
  fs::create_directories(out + "/.m.tmp-t-123/inner");  // a dead run's
  write_file(out + "/.m.tmp-t-123/a", "partial");
  // Near misses of a run's folder name: a letter after the digits, no digits at all, another mark,
  // and no leading dot.
  for (const char* kept : {".m.tmp-t-12a/", ".m.tmp-t-/", ".other.tmp-t-5/", "m.tmp-t-7/"})
    fs::create_directories(out + "/" + kept);
  write_file(out + "/.m.tmp-t-99", "a file, not a run's folder");
  // The dead run's folder goes as the set is constructed; the checks that follow come before any
  // commit.
  FileSet set(out, kMark, "t", {"a"});
  EXPECT_FALSE(fs::exists(out + "/.m.tmp-t-123"));
  for (const char* kept : {".m.tmp-t-12a", ".m.tmp-t-", ".other.tmp-t-5", "m.tmp-t-7", ".m.tmp-t-99"})
    EXPECT_TRUE(fs::exists(out + "/" + kept)) << kept;

  // While this set holds the folder, a second one refuses and leaves the
  // live set's temporaries alone.
  write_file(set.temporary(0), "on its way");
  EXPECT_THROW(FileSet(out, kMark, "t", {"a"}), FolderRefused);
  EXPECT_EQ(read_file(set.temporary(0)), "on its way");
  set.commit();
  EXPECT_EQ(read_file(out + "/a"), "on its way");
  // The mark listed nothing before, so "a" comes from the commit.
  EXPECT_EQ(marked_names(out, kMark), std::vector<std::string>{"a"});
}

TEST(FileSet, NamesThatAreNotOneEntryAreRejected) {
  TempDir dir;
  // Each name is tried alone. A line break would split a name in the mark's list, and the last
  // three collide with the mark, its lock and a run's temporaries.
  for (const std::string name : {"", ".", "..", "a/b", "a\nb", ".m", ".m.lock", ".m.tmp-t-1"})
    EXPECT_THROW(FileSet(dir.file("out"), kMark, "t", {name}), std::invalid_argument) << name;
  // The names are checked before the folder is created.
  EXPECT_FALSE(fs::exists(dir.file("out")));
}

TEST(NephrunFolder, StatusesAndMessages) {
  TempDir dir;
  fs::create_directory(dir.file("out"));
  write_file(dir.file("out/" + kMark), "made by t\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  };
  // Status 2 is for arguments the command cannot use, 1 for a claim or lock that fails. Descriptor
  // 99 is expected not to be open in the child, which gives the system's "Bad file descriptor".
  const std::vector<Case> cases = {
      {{}, 2, "usage: nephrun-folder claim DIR MARK WHO\n"},
      {{"claim", "out", kMark}, 2, "usage: "},
      {{"lock", "x", "1", "out", kMark, "t", "a"}, 2, "usage: "},
      {{"lock", "7", "0", "out", kMark, "t", "a"}, 2, "usage: "},
      {{"lock", "99", "1", "out", kMark, "t", "a"}, 1, "t: cannot lock out/.m.lock: Bad file descriptor\n"},
      {{"frobnicate", "out"}, 2, "usage: "},
      {{"claim", "out/" + kMark, kMark, "t"}, 1, "t: out/.m is not a folder\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_program(program_path("nephrun-folder"), c.args, dir.path());
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    // Compares only as many characters as the case gives, so "usage: " matches whatever text
    // follows it.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  // A claim makes the missing folder, marks it with an empty list and prints the path of its lock
  // file, relative as DIR was given.
  const RunResult claimed = run_program(program_path("nephrun-folder"), {"claim", "new", kMark, "t"}, dir.path());
  EXPECT_EQ(claimed.exit_code, 0) << claimed.err;
  EXPECT_EQ(claimed.out, "new/.m.lock\n");
  EXPECT_EQ(marked_names(dir.file("new"), kMark), std::vector<std::string>{});
  EXPECT_TRUE(file_exists(dir.file("new/" + kMark)));
  const RunResult help = run_program(program_path("nephrun-folder"), {"--help"}, dir.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Exit status: 0 done"), std::string::npos);
}

}  // namespace
}  // namespace nephrun::testing
