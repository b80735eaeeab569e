/*
 * Builds a query from a field's table row and an optional variable name, runs it through the
 * finder and checks the levels of what comes back. find_fields makes each search inside an attempt
 * of its own, so a refused track stays empty while the later searches still run. Within one
 * attempt the order matters: a surface pressure is looked for only when no log record turned up,
 * and the fractions only when no ready ground cover did. The tracks returned have their sources
 * filled and their `at` lists still empty.
 */
#include "nc2rec/fields.h"

#include "common/recfile.h"
#include "history/units.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

// clang-format off
constexpr FieldEntry kFieldTable[kFieldCount] = {
  // field                      what                       option    record                      standard name            short     required level
  {Field::Temperature,        "air temperature",         "--temp", unit::kTemperature,        "air_temperature",       "ta",     true,  true},
  {Field::Humidity,           "specific humidity",       "--shum", unit::kMoisture,           "specific_humidity",     "hus",    true,  true},
  {Field::LogSurfacePressure, "log of surface pressure", "--ps",   unit::kSurfacePressure,    "",                      "",       false, false},
  {Field::SurfacePressure,    "surface pressure",        "--ps",   0,                         "surface_air_pressure",  "ps",     true,  false},
  {Field::GroundCover,        "ground cover",            "--gc",   unit::kGroundCover,        "",                      "",       false, false},
  {Field::LandFraction,       "land fraction",           "--land", 0,                         "land_area_fraction",    "sftlf",  false, false},
  {Field::IceFraction,        "sea-ice fraction",        "--ice",  0,                         "sea_ice_area_fraction", "siconc", false, false},
  {Field::BoundaryLayerTop,   "boundary-layer top",      "--pblt", unit::kBoundaryLayerTop,   "",                      "",       false, false},
  {Field::ConvectionTop,      "convection top",          "--tcv",  unit::kConvectionTop,      "",                      "",       false, false},
};
// clang-format on

constexpr bool table_in_order() {
  // A row left out of the table is caught too: the last entry is then zeroed, its field reads as
  // Temperature (0), and 0 is not 8.
  for (std::size_t k = 0; k < kFieldCount; ++k)
    if (static_cast<std::size_t>(kFieldTable[k].field) != k) return false;
  return true;
}
static_assert(table_in_order(), "the field table is in the order of Field");

}  // namespace

// The enumerator's value is the row index, without a bounds check: GroundCover is 4 and finds row
// 4.
const FieldEntry& field_entry(Field field) { return kFieldTable[static_cast<std::size_t>(field)]; }

FieldQuery query_for(Field field, const std::string& named) {
  const FieldEntry& e = field_entry(field);
  FieldQuery q;
  q.what = e.what;
  q.option = e.option;
  q.named = named;
  // Unit 0 and empty names are left out, so the query holds no empty name to match; GroundCover,
  // for one, is searched by its record name alone.
  if (e.record_unit != 0) q.record_name = history::field_name(e.record_unit);
  if (*e.standard_name) q.standard_names.push_back(e.standard_name);
  if (*e.short_name) q.short_names.push_back(e.short_name);
  return q;
}

Track find_track(const SourceFinder& finder, Field field, const std::string& named, Problems& problems) {
  const FieldEntry& e = field_entry(field);
  const FieldQuery q = query_for(field, named);
  Track t;
  t.sources = finder.find(q, e.level_field);
  if (t.sources.empty()) {
    // A named variable must exist even for an optional field: a missing --pblt VAR is refused,
    // while without the option the track is just empty.
    if (!q.named.empty()) throw ToolError("no input file has the variable " + q.named + " (" + q.option + ")");
    if (e.required) {
      throw ToolError("no " + q.what + ": no variable with " + SourceFinder::looked_for(q) +
                      " in the input files (name one with " + q.option + " VAR)");
    }
    return t;
  }
  for (SourceVariable& v : t.sources) {
    if (e.level_field && v.level_axis < 0) throw ToolError(v.where() + " (" + q.what + ") has no level dimension");
    // A level dimension of length 1 passes, as in a surface field of shape (time, 1, lat, lon).
    if (!e.level_field && v.level_axis >= 0 && v.level_count() != 1) {
      throw ToolError(v.where() + " (" + q.what + ") has " + std::to_string(v.level_count()) +
                      " levels; a surface field has one");
    }
    // Levels that cannot be read are a problem of their own: the variable
    // stays, for the problems of its units, grid and times.
    if (!v.level_problem.empty()) problems.add(v.level_problem);
    // A surface field with a height coordinate of one value.
    if (!e.level_field) v.vertical.reset();
  }
  return t;
}

namespace {

// The ground cover: a variable named with --gc, else a ground cover record
// (a history that rec2nc exported) unless the fractions are named, else the
// land fraction and, if there is one, the sea-ice fraction.
void find_ground_cover(const SourceFinder& finder, const FieldNames& names, FoundFields& f, Problems& problems) {
  if (!names.gc.empty()) {
    f.gc = find_track(finder, Field::GroundCover, names.gc, problems);
    return;
  }
  if (!names.gc_constant.empty()) return;
  // Naming either fraction skips the record search, leaving gc empty so that the fractions are
  // read below.
  if (names.land.empty() && names.ice.empty()) f.gc = find_track(finder, Field::GroundCover, "", problems);
  if (f.gc.present()) return;
  f.land = find_track(finder, Field::LandFraction, names.land, problems);
  if (!f.land.present()) {
    // The table does not mark land as required, so find_track returns an empty track and the
    // refusal here can list the other choices.
    throw ToolError(
        "no ground cover: no variable with the standard name land_area_fraction or the name sftlf "
        "in the input files (name one with --land VAR, a ready ground cover with --gc VAR, or "
        "choose --gc-constant water|land)");
  }
  // Ice may be missing unless it is named; land alone is enough.
  f.ice = find_track(finder, Field::IceFraction, names.ice, problems);
}

}  // namespace

FoundFields find_fields(const SourceFinder& finder, const FieldNames& names, Problems& problems) {
  FoundFields f;
  problems.attempt([&] { f.temp = find_track(finder, Field::Temperature, names.temp, problems); });
  problems.attempt([&] { f.shum = find_track(finder, Field::Humidity, names.shum, problems); });
  problems.attempt([&] {
    // A surface pressure record, unless a variable is named.
    if (names.ps.empty()) f.lnsp = find_track(finder, Field::LogSurfacePressure, "", problems);
    // With --ps given, lnsp is still empty here, so the named variable is searched for. This field
    // is the required one of the two, so finding neither is refused here.
    if (!f.lnsp.present()) f.ps = find_track(finder, Field::SurfacePressure, names.ps, problems);
  });
  problems.attempt([&] { find_ground_cover(finder, names, f, problems); });
  problems.attempt([&] { f.pblt = find_track(finder, Field::BoundaryLayerTop, names.pblt, problems); });
  problems.attempt([&] { f.tcv = find_track(finder, Field::ConvectionTop, names.tcv, problems); });
  return f;
}

}  // namespace nephrun::nc2rec
