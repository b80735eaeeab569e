/*
 * Sets up a run in a temporary directory: the constructor writes a synthetic history there, tests
 * may then edit its input files or cards, and run starts the program in that directory. The
 * remaining helpers take or build the banner line that tests compare.
 */
#include "support/run_fixture.h"

#include <cstdlib>

namespace nephrun::testing {

sample::HistoryOptions RunFixture::small_history() {
  sample::HistoryOptions o;
  o.ilg = 9;
  o.ilat = 4;
  o.levels = 5;
  o.steps = 2;
  o.density = 1;
  o.seed = 7;
  return o;
}

RunFixture::RunFixture(const sample::HistoryOptions& options) { sample::write_history(dir_.path(), options); }

std::string RunFixture::input(int unit) const {
  const int units[6] = {1, 2, 3, 7, 8, 9};
  for (int k = 0; k < 6; ++k)
    if (units[k] == unit) return path(sample::kInputFiles[k]);
  // An unknown unit yields an empty path instead of an error.
  return "";
}

// Units 11 to 22 map to indices 0 to 11; the unit is not checked.
std::string RunFixture::output(int unit) const { return path(sample::kOutputFiles[unit - 11]); }

void RunFixture::edit(int unit, const std::function<void(std::vector<RawField>&)>& change) {
  std::vector<RawField> fields = read_fields(input(unit));
  change(fields);
  write_fields(input(unit), fields);
}

void RunFixture::set_cards(const std::vector<std::string>& cards) {
  std::string text;
  for (const auto& c : cards) text += c + "\n";
  write_file(path("Input_Cards"), text);
}

RunResult RunFixture::run(const std::vector<std::string>& extra_env) const {
  for (const auto& kv : extra_env) putenv(const_cast<char*>(kv.c_str()));
  return run_with(sample::command_arguments("", ""));
}

RunResult RunFixture::run_with(const std::vector<std::string>& args) const {
  return run_program(program_path("nephrun"), args, dir(), "nephrun");
}

std::string last_line(const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  return lines.empty() ? "" : lines.back();
}

std::string banner(const std::string& name, long long code) {
  const std::string fill = code >= 0 ? "--------" : "********";
  // Pads or cuts the name to exactly eight characters.
  std::string padded = (name + "        ").substr(0, 8);
  std::string n = std::to_string(code);
  std::string line = "0" + fill + "  END  " + padded;
  for (int i = 0; i < 9; ++i) line += fill;
  // Right-aligns the code in eight columns, sign included: -4 gets six spaces before it.
  return line + std::string(8 - n.size(), ' ') + n;
}

}  // namespace nephrun::testing
