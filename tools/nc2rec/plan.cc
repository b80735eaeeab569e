/*
 * Turns the options and the open input files into a Plan. The searches and checks run first and
 * share one Problems list, so a single message can name what several of them found. The time axis
 * and the levels are built last, from fields that have passed those checks, and an error there is
 * thrown on its own.
 */
#include "nc2rec/plan.h"

#include <algorithm>
#include <cstdio>

#include "common/recfile.h"
#include "common/thread_count.h"
#include "history/units.h"
#include "nc2rec/problems.h"

namespace nephrun::nc2rec {

namespace {

// Notes of what was found, once nothing is refused.
void note_findings(const Plan& p) {
  const FoundFields& f = p.fields;
  if (f.land.present() && !f.ice.present()) {
    std::fprintf(stderr, "nc2rec: note: no sea-ice fraction found: no point is ice\n");
  }
  if (!f.pblt.present() || !f.tcv.present()) {
    const bool both = !f.pblt.present() && !f.tcv.present();
    const std::string pblt = std::string("\"") + history::field_name(unit::kBoundaryLayerTop) + "\"";
    const std::string tcv = std::string("\"") + history::field_name(unit::kConvectionTop) + "\"";
    const std::string which = both ? pblt + " and " + tcv : !f.pblt.present() ? pblt : tcv;
    const std::string options = both ? "--pblt, --tcv" : !f.pblt.present() ? "--pblt" : "--tcv";
    std::fprintf(stderr, "nc2rec: note: %s written as zero fields (no variable named with %s; they feed no output)\n",
                 which.c_str(), options.c_str());
  }
  if (p.grid.lon[0] != 0.0) {
    std::fprintf(stderr, "nc2rec: note: the first longitude is %s degrees east, not 0\n",
                 tools::short_number(p.grid.lon[0]).c_str());
  }
  // The first temperature source and its vertical coordinate are used without a test, so this
  // relies on refuse_if_any() having let the fields pass.
  if (!f.temp.sources[0].vertical->note.empty()) {
    std::fprintf(stderr, "nc2rec: note: %s\n", f.temp.sources[0].vertical->note.c_str());
  }
}

}  // namespace

Plan prepare(const ConversionOptions& o, const UnitSystem& units, const InputFiles& files) {
  Plan p;
  p.gc_constant = o.fields.gc_constant;
  p.land_above = o.land_above;
  p.ice_from = o.ice_from;
  p.density = o.density;
  p.threads = o.threads;
  // Only the automatic choice is limited: a default of 16 becomes 8 and one of 0 becomes 1, while
  // 16 asked for by option stays 16.
  if (p.threads == 0) p.threads = static_cast<unsigned>(std::clamp(default_thread_count(), 1, 8));

  // Every missing or unusable variable is named in one message: each search
  // and check adds its problem and the next goes on.
  const SourceFinder finder(files, units, o.source);
  Problems problems;
  // The order matters: the conversions, the grid and the time check all read the fields found
  // here.
  p.fields = find_fields(finder, o.fields, problems);
  p.conversions = field_conversions(p.fields, units, problems);
  p.grid = field_grid(p.fields, problems);
  check_time_axes(p.fields, problems);
  problems.refuse_if_any();
  note_findings(p);

  p.time = time_axis(p.fields, o.time_step);
  p.levels = vertical_targets(p.fields, o.levels);
  return p;
}

}  // namespace nephrun::nc2rec
