// A diagnostic run in a temporary directory: a small synthetic history, edits
// to its files, and the program run as a child process on it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/record_file.h"
#include "sample/history.h"
#include "support/test_support.h"

namespace nephrun::testing {

class RunFixture {
 public:
  // A small grid (9 x 4 points, 5 levels, 2 steps, inputs at density 1).
  static sample::HistoryOptions small_history();

  explicit RunFixture(const sample::HistoryOptions& options = small_history());

  const std::string& dir() const { return dir_.path(); }
  std::string path(const std::string& name) const { return dir_.file(name); }
  // Input file of unit 1, 2, 3, 7, 8 or 9.
  std::string input(int unit) const;
  // Output file of unit 11 ... 22.
  std::string output(int unit) const;

  // Rewrites an input file through an edit of its fields.
  void edit(int unit, const std::function<void(std::vector<RawField>&)>& change);
  // Replaces the card file.
  void set_cards(const std::vector<std::string>& cards);

  // Runs nephrun with the program's 19 usual arguments (log on standard
  // output) in the fixture's directory.
  RunResult run(const std::vector<std::string>& extra_env = {}) const;
  RunResult run_with(const std::vector<std::string>& args) const;

  std::vector<RawField> output_fields(int unit) const { return read_fields(output(unit)); }

 private:
  TempDir dir_;
};

// The last line of a text (the end banner of a run).
std::string last_line(const std::string& text);
// The banner xit prints for name and code.
std::string banner(const std::string& name, long long code);

}  // namespace nephrun::testing
