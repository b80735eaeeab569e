// The words of recplot's titles and captions: what a field is, and which
// step and level a picture shows.
#pragma once

#include <set>
#include <string>

#include "common/numeric.h"

namespace nephrun::tools {

// The field's long name and its units: "total cloud cover ... (1)"; the
// caption of a colour bar begins with it. `block` chooses the layer-block
// meaning of "ICLD", "ITAC" and "IEMI".
std::string field_words(integer name, bool block);

// "NAME: long name (units), WHAT", the title of a picture of the field.
std::string field_title(integer name, bool block, const std::string& what);

// A model level: "level 669 (0.669)", the code with its value (sigma or
// eta, the decimal of the code), the code alone when it cannot be decoded.
std::string level_text(integer code);

// What a map of one field shows, from its step, its level code and all the
// level codes of its name in the file: "step 0" for a field of one level,
// code 1 (the surface fields, the column totals), which has no level to
// name; "step 0, level 901 (block 1)" for a layer block; else "step 0, " and
// the level_text of its code.
std::string map_subject(integer step, integer level, bool block, const std::set<integer>& levels);

}  // namespace nephrun::tools
