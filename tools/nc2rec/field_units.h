// The units of the fields found: each is converted to the unit the program
// holds it in. A unit that does not convert is refused with the unit its
// values fit, if any; one that converts to values that do not fit the
// field, while the values as they are would fit another unit, is noted.
#pragma once

#include "nc2rec/cfunits.h"
#include "nc2rec/fields.h"
#include "nc2rec/problems.h"

namespace nephrun::nc2rec {

// The conversions of the fields that are converted (identity for a field
// not found).
struct FieldConversions {
  Conversion temp, shum, ps, land, ice;
};

// The conversion of each field found; each refusal is added to `problems`.
FieldConversions field_conversions(const FoundFields& fields, const UnitSystem& units, Problems& problems);

}  // namespace nephrun::nc2rec
