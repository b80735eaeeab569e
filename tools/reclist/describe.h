// What the program's inputs and outputs hold, for titles and attributes.
#pragma once

#include <string>

#include "common/numeric.h"

namespace nephrun::tools {

struct FieldDescription {
  std::string long_name;
  std::string units;          // empty when not known
  std::string standard_name;  // empty when there is none
};

// True for the layer-block records of the program ("ICLD", "ITAC" and "IEMI"
// at level codes 901 ... 905, block n at 900 + n).
bool is_block_record(integer name, integer level);

// The description of a field by its name word; `block` selects the
// layer-block meaning. Names the program does not use get their own name as
// the long name and no units.
FieldDescription describe_field(integer name, bool block);

}  // namespace nephrun::tools
