// What the program's inputs and outputs hold, for titles and attributes.
#pragma once

#include <set>
#include <string>

#include "common/numeric.h"

namespace nephrun::tools {

struct FieldDescription {
  std::string long_name;
  std::string units;          // empty when not known
  std::string standard_name;  // empty when there is none
};

// True for the layer-block records of the program: "ICLD", "ITAC" or "IEMI"
// whose level codes in a file are all within 901 ... 905 (block n at code
// 900 + n). The per-level files of the same names hold the model's level
// codes, which may include one of 901 ... 905 among many others, so the test
// is made on all the codes of the name in one file.
bool is_block_name(integer name);
bool are_block_levels(const std::set<integer>& levels);

// The description of a field by its name word; `block` selects the
// layer-block meaning. Names the program does not use get their own name as
// the long name and no units.
FieldDescription describe_field(integer name, bool block);

}  // namespace nephrun::tools
