#include "nc2rec/field_units.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/recfile.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

// The units a field's values may be in, each with the values it holds in
// them: the first is the unit it is converted to.
struct UnitFit {
  const char* unit;
  real lo, hi;
};
const UnitFit kTemperatureFits[] = {{"K", 100.0, 400.0}, {"degC", -173.15, 126.85}};
// (Models leave small negative humidities.)
const UnitFit kHumidityFits[] = {{"kg/kg", -0.01, 0.1}, {"g/kg", -10.0, 100.0}};
const UnitFit kPressureFits[] = {{"Pa", 20000.0, 120000.0}, {"hPa", 200.0, 1200.0}};
const UnitFit kFractionFits[] = {{"1", 0.0, 1.0}, {"%", 0.0, 100.0}};

// The smallest and largest value of the first time of a variable (none
// when it holds no number or cannot be read).
std::optional<std::pair<real, real>> value_span(const SourceVariable& v) {
  std::vector<real> raw, scratch;
  try {
    v.read_raw(0, raw, scratch, "its first time");
  } catch (const ToolError&) {
    return std::nullopt;
  }
  std::optional<std::pair<real, real>> span;
  for (real r : raw) {
    if (v.no_data(r)) continue;
    const real x = v.value(r);
    if (!std::isfinite(x)) continue;
    if (!span) span = {x, x};
    span->first = min_of(span->first, x);
    span->second = max_of(span->second, x);
  }
  return span;
}

// The first unit whose values the span fits ("" for none).
std::string fitting_unit(const std::pair<real, real>& span, std::span<const UnitFit> fits) {
  for (const UnitFit& f : fits)
    if (span.first >= f.lo && span.second <= f.hi) return f.unit;
  return "";
}

std::string span_text(const std::pair<real, real>& span) {
  return tools::short_number(span.first) + " ... " + tools::short_number(span.second);
}

// Every source of a field has the same units.
void check_same_units(const Track& t) {
  const SourceVariable& v = t.sources[0];
  for (const SourceVariable& w : t.sources) {
    if (w.has_units != v.has_units || w.units != v.units) {
      throw ToolError(w.where() + " has the unit \"" + w.units + "\", " + v.where() + " \"" + v.units + "\"");
    }
  }
}

// The conversion of a field found to fits[0]'s unit. Without a units
// attribute the values are taken in that unit when `assume_target`, else
// refused.
Conversion conversion(const UnitSystem& units, const Track& t, Field field, bool assume_target,
                      std::span<const UnitFit> fits) {
  Conversion out;
  if (!t.present()) return out;
  const char* what = field_entry(field).what;
  const std::string& to = fits[0].unit;
  const SourceVariable& v = t.sources[0];
  check_same_units(t);
  const std::optional<std::pair<real, real>> span = value_span(v);
  const std::string fit = span ? fitting_unit(*span, fits) : "";
  const std::string give = "give --units " + v.name + "=";
  const std::string hint = fit.empty() ? "; " + give + "UNIT if you know it"
                                       : "; its values, " + span_text(*span) + ", fit " + fit + ": " + give + fit +
                                             " if that is their unit";
  if (!v.has_units && !assume_target) throw ToolError(v.where() + " (" + what + ") has no units attribute" + hint);
  try {
    out = units.conversion(v.has_units ? v.units : to, to, v.where() + " (" + what + ")");
  } catch (const ToolError& e) {
    throw ToolError(e.what() + hint);
  }
  if (!span || fit.empty() || fit == v.units) return out;
  const real a = out(span->first), b = out(span->second);
  const std::pair<real, real> converted = {min_of(a, b), max_of(a, b)};
  if (!fitting_unit(converted, fits.first(1)).empty()) return out;
  std::fprintf(stderr,
               "nc2rec: note: %s (%s) in \"%s\" reads %s %s; its values, %s, fit %s: %s%s if that is their unit\n",
               v.where().c_str(), what, v.has_units ? v.units.c_str() : to.c_str(), span_text(converted).c_str(),
               to.c_str(), span_text(*span).c_str(), fit.c_str(), give.c_str(), fit.c_str());
  return out;
}

}  // namespace

FieldConversions field_conversions(const FoundFields& f, const UnitSystem& units, Problems& problems) {
  FieldConversions c;
  problems.attempt([&] { c.temp = conversion(units, f.temp, Field::Temperature, false, kTemperatureFits); });
  problems.attempt([&] { c.shum = conversion(units, f.shum, Field::Humidity, true, kHumidityFits); });
  problems.attempt([&] { c.ps = conversion(units, f.ps, Field::SurfacePressure, false, kPressureFits); });
  problems.attempt([&] { c.land = conversion(units, f.land, Field::LandFraction, true, kFractionFits); });
  problems.attempt([&] { c.ice = conversion(units, f.ice, Field::IceFraction, true, kFractionFits); });
  return c;
}

}  // namespace nephrun::nc2rec
