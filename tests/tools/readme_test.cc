// The examples of README.md and docs/tools.md run as they are written, in a
// fresh folder that holds what they expect of the source tree (its tools/,
// the built build/bin and build/python, an empty docs/), twice in a row:
// each command succeeds both times, what a command is shown to print is what
// it prints, the files they write and what they print are the same the
// second time, and the pictures they draw into docs/ are the ones the source
// tree holds.
// tools/run-sample.sh runs too, with a cmake on PATH that does nothing (the
// programs are built already), and the commands it prints after "next:"
// then run twice as well.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sample/history.h"
#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSource = NEPHRUN_SOURCE_DIR;

// One example: shell commands (a line ending in a backslash joined with the
// next) or a Python program, and the lines shown under the commands as
// their output (standard output and error), if any.
struct Example {
  std::string where;  // "README.md:278"
  bool python = false;
  std::vector<std::string> commands;
  std::vector<std::string> shown;
};

// Whether a line of an indented block is a command: it begins with a
// program the examples run. The other lines show what the commands before
// them print.
bool is_command(const std::string& line) {
  for (const char* start : {"tools/", "build/bin/", "/usr/bin/python3 ", "PYTHONPATH=", "cdo ", "ncdump ", "sh ", "cd ",
                            "head ", "cmp ", "for "}) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// The code blocks of a Markdown file: blocks indented by four blanks (six
// inside a list item) after a blank line, and fenced blocks marked python.
// Other fenced blocks show output or placeholders and are not examples.
std::vector<Example> examples_of(const std::string& file) {
  const std::vector<std::string> lines = split_lines(read_file(kSource + "/" + file));
  std::vector<Example> found;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    if (line.rfind("```", 0) == 0) {
      const bool python = line == "```python";
      Example e{file + ":" + std::to_string(k + 1), true, {}, {}};
      std::string code;
      for (++k; k < lines.size() && lines[k].rfind("```", 0) != 0; ++k) code += lines[k] + "\n";
      e.commands.push_back(code);
      if (python) found.push_back(e);
      continue;
    }
    const std::size_t indent = line.find_first_not_of(' ');
    const bool after_blank = k > 0 && lines[k - 1].empty();
    if (!after_blank || indent == std::string::npos || (indent != 4 && indent != 6)) continue;
    Example e{file + ":" + std::to_string(k + 1), false, {}, {}};
    for (; k < lines.size() && lines[k].rfind(std::string(indent, ' '), 0) == 0; ++k) {
      const std::string text = lines[k].substr(indent);
      if (!e.commands.empty() && e.commands.back().ends_with("\\")) {
        e.commands.back().pop_back();
        e.commands.back() += text.substr(text.find_first_not_of(' '));
      } else if (e.shown.empty() && is_command(text)) {
        e.commands.push_back(text);
      } else {
        e.shown.push_back(text);
      }
    }
    --k;  // the line after the block
    found.push_back(e);
  }
  return found;
}

// The blocks that are no example to run here, by their first line: each
// must still be in its file, so that the list stays true.
const std::map<std::string, std::string> kNotRun = {
    {"tools/check.sh", "builds and runs every test, this one among them"},
    {"nephrun T Q LNSP PBLT TCV GC CLDS ICLD TLWC IEMI ITAC ZTAC LWCD RADE RHC BCLD BTAC BEMI CARDS LOG", "a synopsis"},
    {"python3 -m pip install .", "installs into the user's own environment"},
    {"rec2nc IN... -o OUT.nc [--cards FILE | --coord NAME --lid PA [--lay N]]", "a synopsis"},
    {"rec2nc: /missing/x.nc: cannot write it: the folder /missing does not exist", "a message alone"},
};

std::string first_line(const Example& e) {
  if (!e.commands.empty()) return e.commands.front().substr(0, e.commands.front().find('\n'));
  return e.shown.empty() ? "" : e.shown.front();
}

// Every regular file under `dir` (relative name -> bytes) but those that
// name when or by which process they were made: the NetCDF exports and the
// attributes of Zarr stores (their history attribute), locks, and the logs
// of nephrun.run's work folder, which keep every run's log.
std::map<std::string, std::string> written_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.path().extension() == ".nc" || e.path().extension() == ".lock" || name.rfind("my-run/", 0) == 0) continue;
    const std::string leaf = e.path().filename().string();
    if (name.find(".zarr/") != std::string::npos && (leaf == ".zattrs" || leaf == ".zmetadata")) continue;
    files[name] = read_file(e.path().string());
  }
  return files;
}

// A shell script run in `dir` with the stub folder first on PATH.
RunResult run_shell(const std::string& script, const std::string& dir, const std::string& stubs) {
  const char* path = std::getenv("PATH");
  return run_program("/usr/bin/env", {"PATH=" + stubs + ":" + (path ? path : "/usr/bin:/bin"), "/bin/sh", "-c", script},
                     dir, "", 300);
}

struct Ran {
  std::vector<std::string> out;  // each example's standard output
  std::string sample_next;       // the last "next:" commands of tools/run-sample.sh
};

// Runs every example in `dir`, each one as a whole; an example with output
// shown runs each command with its standard error on its standard output,
// and its output must be the lines shown.
Ran run_examples(const std::vector<Example>& examples, const std::string& dir, const std::string& stubs) {
  Ran ran;
  for (const Example& e : examples) {
    SCOPED_TRACE(e.where);
    std::string script = "set -e\n";
    if (e.python) {
      write_file(stubs + "/example.py", e.commands.front());
      script += "PYTHONPATH=build/python /usr/bin/python3 " + stubs + "/example.py\n";
    } else if (e.shown.empty()) {
      for (const std::string& c : e.commands) script += c + "\n";
    } else {
      // What a command is shown to print is checked, not its status: the
      // docs show refusals (a damaged file, a field the file lacks).
      script = "";
      for (const std::string& c : e.commands) script += "{ " + c + "\n} 2>&1 || true\n";
    }
    const RunResult r = run_shell(script, dir, stubs);
    EXPECT_EQ(r.exit_code, 0) << script << r.out << r.err;
    if (!e.shown.empty()) {
      std::string shown;
      for (const std::string& line : e.shown) shown += line + "\n";
      EXPECT_EQ(r.out, shown) << script;
    }
    ran.out.push_back(r.out);
    const std::size_t next = r.out.rfind("next: ");
    if (e.commands.front().rfind("tools/run-sample.sh", 0) == 0 && next != std::string::npos) {
      ran.sample_next.clear();
      for (const std::string& line : split_lines(r.out.substr(next))) {
        if (line.rfind("next: ", 0) != 0 && line.rfind("      ", 0) != 0) break;
        ran.sample_next += line.substr(6) + "\n";
      }
    }
  }
  return ran;
}

TEST(Readme, ExamplesRunAsWrittenTwiceInARow) {
  if (find_on_path("cdo").empty() || find_on_path("ncdump").empty()) GTEST_SKIP() << "no cdo or ncdump on PATH";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The examples' Python loads the extension, which a sanitized build's
  // interpreter cannot load without the sanitizers' runtimes.
  GTEST_SKIP() << "the examples run on the regular build";
#endif
  std::vector<Example> examples;
  std::map<std::string, bool> not_run_seen;
  for (const char* file : {"README.md", "docs/tools.md"}) {
    for (const Example& e : examples_of(file)) {
      const std::string first = first_line(e);
      if (kNotRun.count(first)) {
        not_run_seen[first] = true;
        continue;
      }
      EXPECT_TRUE(e.python || is_command(first)) << e.where << ": an example the test cannot tell how to run: " << first;
      examples.push_back(e);
    }
  }
  for (const auto& [first, why] : kNotRun) EXPECT_TRUE(not_run_seen[first]) << "no longer in the files: " << first;

  TempDir dir, stubs;
  ASSERT_EQ(::symlink((kSource + "/tools").c_str(), dir.file("tools").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("build").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(NEPHRUN_BIN_DIR, dir.file("build/bin").c_str()), 0);
  ASSERT_EQ(::symlink((fs::path(NEPHRUN_BIN_DIR).parent_path() / "python").c_str(), dir.file("build/python").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("docs").c_str(), 0777), 0);
  write_file(stubs.file("cmake"), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(stubs.file("cmake").c_str(), 0755), 0);

  std::map<std::string, std::string> first_files;
  Ran first;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first round" : "second round");
    const Ran ran = run_examples(examples, dir.path(), stubs.path());
    if (HasFailure()) return;
    // The sample came back from its export byte for byte (its cmp ran above).
    for (const char* f : sample::kInputFiles)
      EXPECT_TRUE(read_file(dir.file("sample-run/back/") + f) == read_file(dir.file("sample-run/") + f)) << f;
    EXPECT_NE(read_file(dir.file("cmip-run.log")).find("RECORDS TRANSFERRED THROUGH NEPHRUN"), std::string::npos);
    // The CMIP example prints the means over the sphere of the sample
    // tool's summary of the same run ("mean total cloud cover 0.6544").
    for (std::size_t k = 0; k < examples.size(); ++k) {
      if (examples[k].python || examples[k].commands.front().find("make-cmip-sample.py") == std::string::npos) continue;
      const RunResult summary = run_tool("nephrun-sample", {"--summary", "cmip-run/clds.rec"}, dir.path());
      ASSERT_EQ(summary.exit_code, 0) << summary.err;
      std::istringstream printed(ran.out[k].substr(ran.out[k].find('[') + 1));
      std::string summed, shown;
      for (const std::string& line : split_lines(summary.out)) {
        double mean = 0.0;
        printed >> mean;
        char rounded[32];
        std::snprintf(rounded, sizeof rounded, "%.4f", mean);
        shown += std::string(rounded) + " ";
        summed += line.substr(line.find("cover ") + 6, 6) + " ";
      }
      EXPECT_EQ(shown, summed) << ran.out[k] << summary.out;
      EXPECT_EQ(summed.size(), 4u * 7u) << summary.out;
    }

    // The commands tools/run-sample.sh prints to do next run as printed,
    // and again with the same outputs (the program's run on its cards).
    ASSERT_NE(ran.sample_next.find("build/bin/nephrun "), std::string::npos) << ran.sample_next;
    std::map<std::string, std::string> outputs;
    for (int again = 0; again < 2; ++again) {
      const RunResult r = run_shell("set -e\n" + ran.sample_next, dir.path(), stubs.path());
      ASSERT_EQ(r.exit_code, 0) << ran.sample_next << r.out << r.err;
      std::map<std::string, std::string> now;
      for (const char* f : sample::kOutputFiles) now[f] = read_file(dir.file("sample-run/") + f);
      now["clds.png"] = read_file(dir.file("sample-run/clds.png"));
      if (again == 0) outputs = now;
      else EXPECT_TRUE(now == outputs);
    }

    const std::map<std::string, std::string> files = written_files(dir.path());
    if (round == 0) {
      first_files = files;
      first = ran;
      continue;
    }
    // What the examples print is the same too, but for the history
    // attribute (ncdump's, the dataset's), which says when a file was made.
    auto without_history = [](const std::string& out) {
      std::string kept;
      for (const std::string& line : split_lines(out))
        if (line.find("history") == std::string::npos) kept += line + "\n";
      return kept;
    };
    ASSERT_EQ(ran.out.size(), first.out.size());
    for (std::size_t k = 0; k < ran.out.size(); ++k)
      EXPECT_EQ(without_history(ran.out[k]), without_history(first.out[k])) << examples[k].where;
    EXPECT_EQ(files.size(), first_files.size());
    for (const auto& [name, bytes] : first_files) EXPECT_TRUE(files.count(name) && files.at(name) == bytes) << name;
  }
  // The pictures of the docs are the ones the examples draw.
  int pictures = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir.file("docs"))) {
    ++pictures;
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(read_file(e.path().string()) == read_file(kSource + "/docs/" + name))
        << "docs/" << name << " is not the picture the examples draw";
  }
  EXPECT_EQ(pictures, 5);
}

}  // namespace
}  // namespace nephrun::testing
