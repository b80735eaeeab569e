// nc2rec's table of fields on its own: which variable of a file each field
// is taken from, by the option's name, the record name an export carries,
// the standard name or the short name, which fields are looked for at all
// under the options, and what a search that finds nothing says.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/recfile.h"
#include "history/units.h"
#include "nc2rec/cfunits.h"
#include "nc2rec/fields.h"
#include "nc2rec/problems.h"
#include "nc2rec/source.h"
#include "tools/nc_fixture.h"

namespace nephrun::testing {
namespace {

using nc2rec::FieldNames;
using nc2rec::FoundFields;

// A variable found as the field, or "" for none, in the order of
// FoundFields: temp, shum, ps, lnsp, land, ice, gc, pblt, tcv.
using Found = std::array<std::string, 9>;

Found names_of(const FoundFields& f) {
  Found out;
  const auto tracks = f.all();
  for (std::size_t k = 0; k < tracks.size(); ++k)
    if (tracks[k]->present()) out[k] = tracks[k]->sources[0].name;
  return out;
}

// A surface variable of the CF history's grid carrying the record name of
// `unit` (none for 0), as rec2nc exports it.
NcVar exported(const std::string& name, integer unit, const Cf& cf) {
  NcVar v{name, {"time", "lat", "lon"}, {}, {{"units", "1"}}};
  if (unit != 0) v.text["record_name"] = history::field_name(unit);
  v.values.assign(cf.time.size() * cf.lat.size() * cf.lon.size(), 0.0);
  return v;
}

// Renames variable `from` of the file's description, its standard name
// dropped, a record name given instead (none for "").
void rename(NcSpec& s, const std::string& from, const std::string& to, integer record_unit) {
  NcVar& v = s.var(from);
  v.name = to;
  v.text.erase("standard_name");
  if (record_unit != 0) v.text["record_name"] = history::field_name(record_unit);
}

struct Case {
  const char* what;
  std::function<void(NcSpec&, const Cf&)> change;
  FieldNames names;
  Found found;
  const char* problem;  // the problem of the search ("" for none)
};

const Case kCases[] = {
    {"the CF file: by standard name", [](NcSpec&, const Cf&) {}, {},
     {"ta", "hus", "ps", "", "sftlf", "siconc", "", "", ""}, ""},
    {"by the record names of an export",
     [](NcSpec& s, const Cf& cf) {
       rename(s, "ta", "T", unit::kTemperature);
       rename(s, "hus", "Q", unit::kMoisture);
       s.vars.push_back(exported("LNSP", unit::kSurfacePressure, cf));
       s.vars.push_back(exported("GC", unit::kGroundCover, cf));
       s.vars.push_back(exported("PBLT", unit::kBoundaryLayerTop, cf));
       s.vars.push_back(exported("TCV", unit::kConvectionTop, cf));
     },
     {},
     {"T", "Q", "", "LNSP", "", "", "GC", "PBLT", "TCV"},
     ""},
    {"a variable made from a record says so by its own standard name: not the record",
     [](NcSpec& s, const Cf&) { s.var("ps").text["record_name"] = history::field_name(unit::kSurfacePressure); }, {},
     {"ta", "hus", "ps", "", "sftlf", "siconc", "", "", ""}, ""},
    {"by the short names, without standard names",
     [](NcSpec& s, const Cf&) {
       for (const char* v : {"ta", "hus", "ps", "sftlf", "siconc"}) s.var(v).text.erase("standard_name");
     },
     {},
     {"ta", "hus", "ps", "", "sftlf", "siconc", "", "", ""},
     ""},
    {"by the options' names",
     [](NcSpec& s, const Cf&) {
       rename(s, "ta", "air", 0);
       rename(s, "ps", "pres", 0);
     },
     {.temp = "air", .ps = "pres"},
     {"air", "hus", "pres", "", "sftlf", "siconc", "", "", ""},
     ""},
    {"a named pressure in place of the record",
     [](NcSpec& s, const Cf& cf) { s.vars.push_back(exported("LNSP", unit::kSurfacePressure, cf)); }, {.ps = "ps"},
     {"ta", "hus", "ps", "", "sftlf", "siconc", "", "", ""}, ""},
    {"named fractions in place of the ground cover record",
     [](NcSpec& s, const Cf& cf) { s.vars.push_back(exported("GC", unit::kGroundCover, cf)); }, {.land = "sftlf"},
     {"ta", "hus", "ps", "", "sftlf", "siconc", "", "", ""}, ""},
    {"a constant ground cover: none looked for", [](NcSpec&, const Cf&) {}, {.gc_constant = "water"},
     {"ta", "hus", "ps", "", "", "", "", "", ""}, ""},
    {"a ground cover named", [](NcSpec& s, const Cf& cf) { s.vars.push_back(exported("cover", 0, cf)); },
     {.gc = "cover"}, {"ta", "hus", "ps", "", "", "", "cover", "", ""}, ""},
    {"land without sea ice", [](NcSpec& s, const Cf&) { s.drop("siconc"); }, {},
     {"ta", "hus", "ps", "", "sftlf", "", "", "", ""}, ""},
    {"a required field missing names what was looked for", [](NcSpec& s, const Cf&) { s.drop("ta"); }, {},
     {"", "hus", "ps", "", "sftlf", "siconc", "", "", ""},
     "no air temperature: no variable with the record name \"TEMP\", the standard name air_temperature, the name ta "
     "in the input files (name one with --temp VAR)"},
    {"no surface pressure: the record is not required, the pressure is", [](NcSpec& s, const Cf&) { s.drop("ps"); },
     {}, {"ta", "hus", "", "", "sftlf", "siconc", "", "", ""},
     "no surface pressure: no variable with the standard name surface_air_pressure, the name ps in the input files "
     "(name one with --ps VAR)"},
    {"a named variable missing names the option", [](NcSpec&, const Cf&) {}, {.shum = "q"},
     {"ta", "", "ps", "", "sftlf", "siconc", "", "", ""}, "no input file has the variable q (--shum)"},
    {"no land fraction and no ground cover", [](NcSpec& s, const Cf&) { s.drop("sftlf"); }, {},
     {"ta", "hus", "ps", "", "", "", "", "", ""},
     "no ground cover: no variable with the standard name land_area_fraction or the name sftlf in the input files "
     "(name one with --land VAR, a ready ground cover with --gc VAR, or choose --gc-constant water|land)"},
    {"two variables of one standard name",
     [](NcSpec& s, const Cf&) {
       NcVar copy = s.var("ta");
       copy.name = "ta2";
       s.vars.push_back(copy);
     },
     {},
     {"", "hus", "ps", "", "sftlf", "siconc", "", "", ""},
     "the variables ta, ta2 all have the standard name air_temperature: name the air temperature with --temp VAR"},
};

TEST(Nc2recFields, EachFieldIsFoundByTheTable) {
  const nc2rec::UnitSystem units;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Cf cf;
    NcSpec spec = cf.spec();
    c.change(spec, cf);
    write_nc(dir.file("in.nc"), spec);
    const nc2rec::InputFiles files({dir.file("in.nc")});
    const nc2rec::SourceFinder finder(files, units);
    nc2rec::Problems problems;
    const FoundFields found = nc2rec::find_fields(finder, c.names, problems);
    EXPECT_EQ(names_of(found), c.found);
    const std::string problem = refusal_of([&] { problems.refuse_if_any(); });
    // A problem of one file is named after the file.
    const std::string in_file = dir.file("in.nc") + ": " + c.problem;
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "");
    } else if (problem != c.problem) {
      EXPECT_EQ(problem, in_file);
    }
  }
}

// The problems of several searches are named together, each once.
TEST(Nc2recFields, TheProblemsOfEverySearchAreNamedTogetherEachOnce) {
  nc2rec::Problems problems;
  problems.add("first");
  problems.attempt([] { throw nephrun::tools::ToolError("second"); });
  problems.attempt([] {});
  problems.add("first");
  EXPECT_EQ(refusal_of([&] { problems.refuse_if_any(); }),
            "the input files have 2 problems:\nnc2rec: first\nnc2rec: second");
  nc2rec::Problems none;
  EXPECT_EQ(refusal_of([&] { none.refuse_if_any(); }), "");
}

}  // namespace
}  // namespace nephrun::testing
