/*
 * Gathers the texts of failed checks in the order they come and throws them together as one
 * ToolError.
 */
#include "nc2rec/problems.h"

#include <algorithm>

#include "common/recfile.h"

namespace nephrun::nc2rec {

void Problems::add(const std::string& text) {
  if (std::find(texts_.begin(), texts_.end(), text) == texts_.end()) texts_.push_back(text);
}

void Problems::attempt(const std::function<void()>& check) {
  try {
    // Only a ToolError is gathered; a std::bad_alloc, for one, goes on to the caller and ends the
    // checks.
    check();
  } catch (const tools::ToolError& e) {
    add(e.what());
  }
}

void Problems::refuse_if_any() const {
  if (texts_.size() == 1) throw tools::ToolError(texts_[0]);
  if (texts_.size() > 1) {
    std::string text = "the input files have " + std::to_string(texts_.size()) + " problems:";
    for (const std::string& p : texts_) text += "\nnc2rec: " + p;
    throw tools::ToolError(text);
  }
}

}  // namespace nephrun::nc2rec
