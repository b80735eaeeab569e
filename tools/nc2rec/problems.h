// The problems of the inputs, gathered so that every missing or unusable
// variable is named in one message: each check adds its problem and the
// next goes on.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nephrun::nc2rec {

class Problems {
 public:
  // Adds a problem (once: the same text again is not repeated).
  void add(const std::string& text);
  // Runs a check, a ToolError it throws added as a problem.
  void attempt(const std::function<void()>& check);
  // Refuses the inputs (ToolError) when there is a problem: one as it is,
  // more counted and one a line.
  void refuse_if_any() const;

 private:
  std::vector<std::string> texts_;
};

}  // namespace nephrun::nc2rec
