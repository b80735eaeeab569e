// nc2rec's vertical targets on their own: which level codes a conversion
// writes (the option's, an export's own, the source levels' exact or
// rounded codes), whether the source values are taken as they are, the lid
// of the card, and the refusals of levels the program cannot hold.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/recfile.h"
#include "common/vertical.h"
#include "history/pressure.h"
#include "nc2rec/fields.h"
#include "nc2rec/vertical_targets.h"
#include "tools/nc_fixture.h"

namespace nephrun::testing {
namespace {

using nc2rec::LevelOptions;
using nc2rec::VerticalCoordinate;
using Kind = VerticalCoordinate::Kind;

VerticalCoordinate sigma(std::vector<real> values, real ptop = 0.0) {
  VerticalCoordinate vc;
  vc.kind = Kind::Sigma;
  vc.name = "lev";
  vc.sigma = std::move(values);
  vc.ptop = ptop;
  return vc;
}

VerticalCoordinate pressure(std::vector<real> plev) {
  VerticalCoordinate vc;
  vc.kind = Kind::Pressure;
  vc.name = "plev";
  vc.plev = std::move(plev);
  return vc;
}

// An export's own levels: its codes (file order; none when empty),
// coordinate and lid.
VerticalCoordinate exported(VerticalCoordinate vc, std::vector<long long> codes, std::string coord,
                            std::optional<real> lid) {
  vc.program = VerticalCoordinate::Program{std::move(coord), std::move(codes), lid, std::nullopt};
  if (vc.program->codes->empty()) vc.program->codes.reset();
  return vc;
}

// The fields of a conversion whose temperature is on `vc`.
nc2rec::FoundFields fields_on(const VerticalCoordinate& vc) {
  nc2rec::FoundFields f;
  nc2rec::SourceVariable v;
  v.path = "in.nc";
  v.name = "ta";
  v.vertical = vc;
  f.temp.sources = {v};
  return f;
}

struct Case {
  const char* what;
  VerticalCoordinate source;
  LevelOptions options;
  std::vector<integer> codes;  // top first
  bool direct;
  std::string lid_field;
  std::string refusal;  // "" for none
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"sigma codes exactly, bottom first in the file", sigma({900 * 0.001, 700 * 0.001, 300 * 0.001, 100 * 0.001}), {}, {100, 300, 700, 900}, true,
       "        0.", ""},
      {"the same on another coordinate: interpolated", sigma({900 * 0.001, 700 * 0.001, 300 * 0.001, 100 * 0.001}), {.coord = tools::parse_coordinate("ETA")},
       {100, 300, 700, 900}, false, "        0.", ""},
      {"sigma near codes but not exactly theirs: rounded, interpolated", sigma({0.9, 0.7, 0.3, 0.1}), {},
       {100, 300, 700, 900}, false, "        0.", ""},
      {"sigma with a top pressure: rounded codes", sigma({0.9, 0.5}, 1000.0), {}, {505, 901}, false, "        0.", ""},
      {"pressure levels: their sigma at 1013.25 hPa rounded", pressure({100000.0, 85000.0, 50000.0, 20000.0}), {},
       {197, 493, 839, 987}, false, "        0.", ""},
      {"the option's codes", sigma({0.9, 0.7, 0.3, 0.1}), {.levels = {200, 500, 850}}, {200, 500, 850}, false,
       "        0.", ""},
      {"an export's own codes, coordinate and lid", exported(sigma({0.9, 0.5}), {903, 497}, "ET15", 500.0), {},
       {497, 903}, false, "      500.", ""},
      {"a lid up to the program's floor shows as 0", exported(sigma({0.9, 0.5}), {900, 500}, "ET15", 1.0e-11), {},
       {500, 900}, false, "        0.", ""},
      {"the option's lid over the export's", exported(sigma({0.9, 0.5}), {900, 500}, "ET15", 500.0), {.lid = 250.0},
       {500, 900}, false, "      250.", ""},
      {"the option's codes out of order", sigma({0.9, 0.1}), {.levels = {500, 300}}, {}, false, "",
       "the levels 500 and 300 are not in order from the top down"},
      {"more levels than the program holds", sigma({0.9, 0.1}), {.levels = std::vector<integer>(maxl + 1, 500)}, {},
       false, "",
       std::to_string(maxl + 1) + " levels: the program holds at most " + std::to_string(maxl) +
           " (choose them with --levels)"},
      {"a lid that the card cannot hold", sigma({0.9, 0.1}), {.lid = 0.123456789012}, {}, false, "",
       "--lid 0.123456789012E+00 does not fit the 10 columns of the card"},
      {"a level at or above the lid", sigma({0.9, 0.001}), {.coord = tools::parse_coordinate("ETA"), .lid = 500.0}, {}, false, "",
       "the level code -100 lies at or above the lid of 500 Pa"},
      {"two levels at one pressure", pressure({50000.0, 50000.0}), {}, {}, false, "",
       "in.nc: two levels of \"plev\" have the same pressure"},
      {"an export without codes", exported(sigma({0.9, 0.5}), {}, "ET15", 500.0), {}, {}, false, "",
       "in.nc: the level coordinate \"lev\": its level_code does not hold a code for each level (give --levels)"},
  };
  return c;
}

TEST(Nc2recVerticalTargets, CodesCoordinateAndLidOfEachSource) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const nc2rec::FoundFields f = fields_on(c.source);
    nc2rec::VerticalTargets t;
    const std::string refusal = refusal_of([&] { t = nc2rec::vertical_targets(f, c.options); });
    EXPECT_EQ(refusal, c.refusal);
    if (!refusal.empty()) continue;
    EXPECT_EQ(t.codes, c.codes);
    EXPECT_EQ(t.direct, c.direct);
    EXPECT_EQ(t.lid_field, c.lid_field);
    ASSERT_EQ(t.ach.size(), c.codes.size());
    // The coefficients are the program's of the codes, top first: p rises
    // from level to level at any surface pressure.
    for (std::size_t l = 1; l < t.ach.size(); ++l)
      EXPECT_GT(t.ach[l] + t.bch[l] * 100000.0, t.ach[l - 1] + t.bch[l - 1] * 100000.0);
  }
}

// The lid the levels' coefficients take is the program's: any lid up to
// its floor counts as the floor; the card shows the lid as given.
TEST(Nc2recVerticalTargets, TheCoefficientsTakeTheLidAsTheProgramDoes) {
  struct LidCase {
    real lid, plid;
    const char* field;
  };
  const LidCase lids[] = {{0.0, history::kLidFloor, "        0."},
                          {1.0e-11, history::kLidFloor, "     1e-11"},
                          {250.0, 250.0, "      250."}};
  for (const LidCase& c : lids) {
    SCOPED_TRACE(c.lid);
    const nc2rec::VerticalTargets t =
        nc2rec::vertical_targets(fields_on(sigma({0.9, 0.5})), {.coord = tools::parse_coordinate("ETA"), .lid = c.lid});
    EXPECT_EQ(t.plid, c.plid);
    EXPECT_EQ(t.lid_field, c.field);
  }
}

}  // namespace
}  // namespace nephrun::testing
