/*
 * Looks field names up in the history table and tells layer-block records from per-level ones by
 * the range of their level codes.
 */
#include "common/describe.h"

#include "common/recfile.h"
#include "history/units.h"
#include "jobctl/namewords.h"

namespace nephrun::tools {

bool is_block_name(integer name) { return history::is_block_name(name); }

bool are_block_levels(const std::set<integer>& levels) {
  // The set is ordered, so its first and last codes bound all others.
  return !levels.empty() && *levels.begin() >= 901 && *levels.rbegin() <= 905;
}

FieldDescription describe_field(integer name, bool block) {
  for (const history::Field& f : history::kFields) {
    if ((f.extent == history::Extent::kPerBlock) == block && nc4to8(f.name) == name)
      return {f.long_name, f.units, f.standard_name};
  }
  return {name_trimmed(name), "", ""};
}

}  // namespace nephrun::tools
