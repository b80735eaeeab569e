// The diagnostic run on a sample history, as a child process of a benchmark.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sample/history.h"

namespace nephrun::bench {

// In the child of a fork: runs the program `exe` in `dir` on the sample's
// files there, its log in dir/nephrun.log and its standard output on
// /dev/null. Returns only as the exit status 127 of a child that could not
// start the program.
[[noreturn]] inline void exec_sample_run(const std::string& exe, const std::string& dir) {
  std::vector<std::string> args = {exe};
  for (const auto& a : sample::command_arguments("", "nephrun.log")) args.push_back(a);
  if (chdir(dir.c_str()) != 0) _exit(127);
  const int devnull = open("/dev/null", O_WRONLY);
  if (devnull < 0 || dup2(devnull, 1) < 0) _exit(127);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(exe.c_str(), argv.data());
  _exit(127);
}

}  // namespace nephrun::bench
