// Counts in the progress lines of the programs: "1 step", "3 steps",
// "1 of 3 steps", "0 of 1 step" (the noun agrees with the last number).
#pragma once

#include <string>

namespace nephrun {

// `done` things named by `noun` (singular), "done of total" when total > 0.
inline std::string counted(long long done, long long total, const std::string& noun) {
  const long long last = total > 0 ? total : done;
  std::string text = std::to_string(done);
  if (total > 0) text += " of " + std::to_string(total);
  return text + " " + noun + (last == 1 ? "" : "s");
}

}  // namespace nephrun
