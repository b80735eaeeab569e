// Capturing the printed log (unit 6) in the vcoord tests.
#pragma once

#include <string>
#include <vector>

#include "jobctl/units.h"
#include "support/test_support.h"

namespace nephrun::testing {

// Runs `body` with unit 6 bound to a file of `dir` and returns the lines it
// printed. For bodies that return: a run end belongs in a death test, where
// the child binds unit 6 itself (bind_log) and the parent reads the file.
template <class Body>
std::vector<std::string> logged_lines(const TempDir& dir, Body body) {
  const std::string path = dir.file("log");
  connect_unit(6, path, UnitForm::Text);
  body();
  close_unit(6);
  return split_lines(read_file(path));
}

inline void bind_log(const std::string& path) { connect_unit(6, path, UnitForm::Text); }

}  // namespace nephrun::testing
