// The fields nc2rec looks for in the input files, as one table, and the
// search that finds each one's variables by it.
//
// A row says what the field is called in messages, the option that names its
// variable, the record whose "record_name" attribute marks it in a history
// that rec2nc exported, its CF standard name and its usual short name,
// whether the conversion needs it and whether it has levels. Which rows are
// searched for depends on the options (the surface pressure as a record or
// as a pressure, the ground cover as a record, from the fractions or as a
// constant): find_fields says so.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.h"
#include "nc2rec/problems.h"
#include "nc2rec/source.h"

namespace nephrun::nc2rec {

enum class Field {
  Temperature,
  Humidity,
  LogSurfacePressure,
  SurfacePressure,
  GroundCover,
  LandFraction,
  IceFraction,
  BoundaryLayerTop,
  ConvectionTop,
};
inline constexpr std::size_t kFieldCount = 9;

struct FieldEntry {
  Field field;
  const char* what;           // "air temperature", for messages
  const char* option;         // "--temp"
  integer record_unit;        // the unit of the record it may be exported from (0: none)
  const char* standard_name;  // "" for none
  const char* short_name;     // "" for none
  bool required;              // refused when no variable is found (and none is named)
  bool level_field;           // on levels (else a surface field)
};

// The row of a field.
const FieldEntry& field_entry(Field field);
// What the field is looked for by: the variable `named` by its option when
// it is given, else the table's names.
FieldQuery query_for(Field field, const std::string& named);

// Where one field's value at each of the main time axis' times comes from.
struct Track {
  std::vector<SourceVariable> sources;
  std::vector<std::pair<std::size_t, std::size_t>> at;  // (source, file time index) per step
  bool present() const { return !sources.empty(); }
};

// The variables the options name (empty: found by the table).
struct FieldNames {
  std::string temp, shum, ps, land, ice, gc, pblt, tcv;
  std::string gc_constant;  // "water" or "land": no ground cover is looked for
};

// The fields found. The surface pressure is either a log record (lnsp) or a
// pressure (ps); the ground cover a ready one (gc), the fractions (land and
// ice) or none (a constant).
struct FoundFields {
  Track temp, shum, ps, lnsp, land, ice, gc, pblt, tcv;
  const Track& pressure() const { return lnsp.present() ? lnsp : ps; }
  std::array<Track*, kFieldCount> all() { return {&temp, &shum, &ps, &lnsp, &land, &ice, &gc, &pblt, &tcv}; }
  std::array<const Track*, kFieldCount> all() const {
    return {&temp, &shum, &ps, &lnsp, &land, &ice, &gc, &pblt, &tcv};
  }
};

// The variables of one field in every file that has one, checked for its
// levels. None is a ToolError when the field is named or required, else an
// empty track; levels that cannot be read are added to `problems`.
Track find_track(const SourceFinder& finder, Field field, const std::string& named, Problems& problems);

// Every field the options ask for; each search's problem is added to
// `problems` and the next search goes on.
FoundFields find_fields(const SourceFinder& finder, const FieldNames& names, Problems& problems);

}  // namespace nephrun::nc2rec
