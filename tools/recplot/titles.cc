/*
 * Puts together title and caption text from a field's description, its step and its level code,
 * choosing the wording by the kind of level.
 */
#include "recplot/titles.h"

#include "common/describe.h"
#include "common/recfile.h"
#include "recplot/ticks.h"

namespace nephrun::tools {

std::string field_words(integer name, bool block) {
  const FieldDescription d = describe_field(name, block);
  return d.units.empty() ? d.long_name : d.long_name + " (" + d.units + ")";
}

std::string field_title(integer name, bool block, const std::string& what) {
  return name_trimmed(name) + ": " + field_words(name, block) + ", " + what;
}

std::string level_text(integer code) {
  std::string text = "level " + std::to_string(code);
  if (level_decodable(code)) {
    const real value = level_coordinate(code);
    // The notation is chosen from this value alone, so one small level can carry an exponent while
    // its neighbours do not.
    text += " (" + value_text(value, notation_for({value})) + ")";
  }
  return text;
}

std::string map_subject(integer step, integer level, bool block, const std::set<integer>& levels) {
  std::string what = "step " + std::to_string(step);
  if (block) return what + ", level " + std::to_string(level) + " (block " + std::to_string(level - 900) + ")";
  // Code 1 is dropped only when it is the field's sole level; beside other codes it is named like
  // them.
  if (levels.size() == 1 && *levels.begin() == 1) return what;
  return what + ", " + level_text(level);
}

}  // namespace nephrun::tools
