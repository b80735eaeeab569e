#include "nc2rec/vertical_targets.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/recfile.h"
#include "common/vertical.h"
#include "history/pressure.h"
#include "jobctl/namewords.h"
#include "nc2rec/cards.h"
#include "nc2rec/levels.h"
#include "vcoord/vcoord.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

// The temperature's levels, shared by the humidity, in order from the top
// (no two at one pressure).
void source_levels(const FoundFields& f, VerticalTargets& t) {
  t.source = *f.temp.sources[0].vertical;
  const VerticalCoordinate& vc = t.source;
  for (const Track* track : {&f.temp, &f.shum})
    for (const SourceVariable& v : track->sources)
      if (!v.vertical->same_as(vc)) {
        throw ToolError(v.where() + " is on other levels than " + f.temp.sources[0].where() +
                        ": temperature and humidity must share their levels");
      }
  const std::size_t nsrc = vc.levels();
  t.source_order.resize(nsrc);
  std::iota(t.source_order.begin(), t.source_order.end(), std::size_t{0});
  std::stable_sort(t.source_order.begin(), t.source_order.end(),
                   [&](std::size_t a, std::size_t b) { return vc.reference_pressure(a) < vc.reference_pressure(b); });
  for (std::size_t k = 1; k < nsrc; ++k) {
    if (vc.reference_pressure(t.source_order[k]) == vc.reference_pressure(t.source_order[k - 1])) {
      throw ToolError(f.temp.sources[0].path + ": two levels of \"" + vc.name + "\" have the same pressure");
    }
  }
}

// The program's own coordinate of an export: its coordinate, lid and
// interface rule for those the options do not give (the lid goes with the
// coordinate); its codes (top first) when --levels is not given.
std::vector<integer> own_settings(const VerticalTargets& t, const LevelOptions& o, const std::string& own_where,
                                  integer& coord, real& lid, integer& lay) {
  const VerticalCoordinate::Program& own = *t.source.program;
  auto unusable = [&](const std::string& attribute, const std::string& why, const std::string& option) {
    return ToolError(own_where + ": its " + attribute + " " + why + " (give " + option + ")");
  };
  if (!o.coord) {
    try {
      coord = tools::parse_coordinate(own.coord);
    } catch (const ToolError& e) {
      throw unusable("vertical_coordinate", "\"" + own.coord + "\" is no coordinate of the program", "--coord");
    }
    if (!o.lid) {
      if (!own.lid) throw unusable("lid_pressure", "is missing", "--lid");
      if (!(*own.lid >= 0.0 && *own.lid < 101320.0)) {
        throw unusable("lid_pressure", tools::short_number(*own.lid) + " is no lid from 0 to below 101320 Pa", "--lid");
      }
      // The program takes any lid up to 1e-10 Pa as 1e-10 Pa: the cards
      // show it as 0.
      lid = *own.lid <= history::kLidFloor ? 0.0 : *own.lid;
    }
  }
  if (!o.lay && own.lay) {
    if (!(*own.lay >= 0.0 && *own.lay <= 4.0 && *own.lay == std::floor(*own.lay))) {
      throw unusable("interface_rule", tools::short_number(*own.lay) + " is no rule 0 ... 4", "--lay");
    }
    lay = static_cast<integer>(*own.lay);
  }
  std::vector<integer> own_codes;
  if (o.levels.empty()) {
    if (!own.codes) throw unusable("level_code", "does not hold a code for each level", "--levels");
    for (std::size_t k : t.source_order) own_codes.push_back(static_cast<integer>((*own.codes)[k]));
  }
  return own_codes;
}

// The codes of sigma levels with a zero top that are codes exactly, top
// first (empty when one is not).
std::vector<integer> exact_codes(const VerticalTargets& t) {
  std::vector<integer> exact;
  const VerticalCoordinate& vc = t.source;
  if (vc.kind != VerticalCoordinate::Kind::Sigma || vc.ptop != 0.0) return exact;
  for (std::size_t k : t.source_order) {
    const std::optional<integer> c = exact_code(vc.sigma[k]);
    if (!c) break;
    exact.push_back(*c);
  }
  if (exact.size() != t.source_order.size()) exact.clear();
  return exact;
}

// The source levels' sigma at 1013.25 hPa rounded to codes, top first.
std::vector<integer> rounded_codes(const VerticalTargets& t, const std::string& path) {
  std::vector<integer> codes;
  for (std::size_t k : t.source_order) {
    const real thousandths = t.source.reference_pressure(k) / 101325.0 * 1000.0;
    const std::optional<integer> c = code_for(thousandths);
    if (!c) {
      throw ToolError(path + ": the level at " + tools::short_number(t.source.reference_pressure(k)) +
                      " Pa has no level code: give the levels with --levels");
    }
    codes.push_back(*c);
  }
  return codes;
}

// The sigma of each target code, the codes checked: at most the program's
// levels, each decodable, between the top and the surface, top first.
std::vector<real> target_sigma(const std::vector<integer>& codes, bool by_option) {
  if (codes.size() > static_cast<std::size_t>(maxl)) {
    throw ToolError(std::to_string(codes.size()) + " levels: the program holds at most " + std::to_string(maxl) +
                    " (choose them with --levels)");
  }
  std::vector<real> sh;
  for (std::size_t l = 0; l < codes.size(); ++l) {
    if (!tools::level_decodable(codes[l])) {
      throw ToolError("the level code " + std::to_string(codes[l]) + " cannot be decoded");
    }
    sh.push_back(lvdcode_value(codes[l]) * 0.001);
    if (!(sh.back() > 0.0) || sh.back() > 1.0) {
      throw ToolError("the level code " + std::to_string(codes[l]) + " stands for " + tools::short_number(sh.back()) +
                      ", not a level between the top (above 0) and the surface (1)" +
                      (by_option ? "" : ": choose the levels with --levels"));
    }
    if (l > 0 && !(sh[l] > sh[l - 1])) {
      throw ToolError("the levels " + std::to_string(codes[l - 1]) + " and " + std::to_string(codes[l]) +
                      " are not in order from the top down" + (by_option ? "" : ": choose them with --levels"));
    }
  }
  return sh;
}

// The lid in the card's columns and as the program takes it; the levels'
// coefficients.
void coefficients(VerticalTargets& t, const std::vector<real>& sh, const std::string& lid_refused, integer sig) {
  const std::optional<std::string> lid = card_field(t.lid);
  if (!lid) throw ToolError(lid_refused + tools::exact_number(t.lid) + " does not fit the 10 columns of the card");
  t.lid_field = *lid;
  t.plid = history::floored_lid(t.lid);
  if (t.coord != sig) {
    const real etoit = t.plid / 101320.0;
    for (std::size_t l = 0; l < sh.size(); ++l) {
      if (!(sh[l] > etoit)) {
        throw ToolError("the level code " + std::to_string(t.codes[l]) + " lies at or above the lid of " +
                        tools::short_number(t.plid) + " Pa");
      }
    }
  }
  t.ach.assign(sh.size(), 0.0);
  t.bch.assign(sh.size(), 0.0);
  coordab(t.ach.data(), t.bch.data(), static_cast<integer>(sh.size()), sh.data(), t.coord, t.plid);
}

// Hybrid source levels whose coefficients are the program's, level for
// level (an export of rec2nc on its own coordinate).
bool same_hybrid_levels(const VerticalTargets& t) {
  const std::size_t nsrc = t.source_order.size();
  if (t.source.kind != VerticalCoordinate::Kind::Hybrid || t.codes.size() != nsrc) return false;
  bool same = true;
  for (std::size_t l = 0; l < nsrc && same; ++l)
    same = t.source.ap[t.source_order[l]] == t.ach[l] && t.source.b[t.source_order[l]] == t.bch[l];
  return same;
}

}  // namespace

VerticalTargets vertical_targets(const FoundFields& f, const LevelOptions& o) {
  VerticalTargets t;
  source_levels(f, t);
  const std::string& path = f.temp.sources[0].path;
  const integer sig = nc4to8(" SIG");
  const bool own = t.source.program.has_value();
  const std::string own_where = path + ": the level coordinate \"" + t.source.name + "\"";
  t.coord = o.coord.value_or(sig);
  t.lid = o.lid.value_or(0.0);
  t.lay = o.lay.value_or(2);
  std::vector<integer> own_codes;
  if (own) own_codes = own_settings(t, o, own_where, t.coord, t.lid, t.lay);

  const std::vector<integer> exact = exact_codes(t);
  if (!o.levels.empty()) {
    t.codes = o.levels;
  } else if (!own_codes.empty()) {
    t.codes = own_codes;
  } else {
    t.codes = rounded_codes(t, path);
    if (!exact.empty()) t.codes = exact;
  }
  t.direct = !exact.empty() && t.codes == exact && t.coord == sig;
  const std::vector<real> sh = target_sigma(t.codes, !o.levels.empty());
  coefficients(t, sh, o.lid || !own ? "--lid " : own_where + ": its lid_pressure ", sig);
  if (!t.direct) t.direct = same_hybrid_levels(t);
  return t;
}

}  // namespace nephrun::nc2rec
