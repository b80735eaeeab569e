// Child-process runs of the job-control test driver (jobctl_driver.cc) in a
// fresh directory, and the expected texts of the log.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace nephrun::testing {

// The files of a directory: name -> contents ("<dir>" for a directory).
using Files = std::map<std::string, std::string>;

inline Files list_directory(const std::string& dir) {
  Files files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    files[name] = e.is_directory() ? "<dir>" : read_file(e.path().string());
  }
  return files;
}

// A card image: the text cut or padded to 80 columns.
inline std::string card_image(std::string text) {
  text.resize(80, ' ');
  return text;
}

// The card images as the card split writes them: 80 columns and a newline.
inline std::string card_lines(const std::vector<std::string>& texts) {
  std::string s;
  for (const auto& t : texts) s += card_image(t) + "\n";
  return s;
}

// The end banner, built here from its description (not from xit_banner).
inline std::string banner(std::string name, long long n) {
  const std::string fill = n >= 0 ? "--------" : "********";
  name.resize(8, ' ');
  std::string number = std::to_string(n);
  number = number.size() > 8 ? std::string(8, '*') : std::string(8 - number.size(), ' ') + number;
  std::string line = "0" + fill + "  END  " + name;
  for (int i = 0; i < 9; ++i) line += fill;
  return line + number + "\n";
}

// Sets an environment variable for the life of the object (unset when empty).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Runs the driver in `dir` with the unit list `units` (empty: the program's
// 20 units) and the steps `after` (see jobctl_driver.cc).
inline RunResult run_driver(const std::string& dir, const std::vector<std::string>& args,
                            const std::string& units = "", const std::string& after = "",
                            const std::string& argv0 = "./nephrun") {
  ScopedEnv u("NEPHRUN_DRIVER_UNITS", units);
  ScopedEnv a("NEPHRUN_DRIVER_AFTER", after);
  return run_program(program_path("jobctl_driver"), args, dir, argv0);
}

}  // namespace nephrun::testing
