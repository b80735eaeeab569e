#include "nc2rec/source.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <sstream>

#include "common/recfile.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using AttributeKind = InputDataset::AttributeKind;

std::optional<std::string> text_att(const InputDataset& ds, int varid, const char* name) {
  const std::optional<InputDataset::AttributeShape> att = ds.attribute(varid, name);
  if (!att || att->kind != AttributeKind::Text) return std::nullopt;
  std::string s = ds.attribute_text(varid, name);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::optional<real> number_att(const InputDataset& ds, int varid, const char* name) {
  const std::optional<InputDataset::AttributeShape> att = ds.attribute(varid, name);
  if (!att || att->length < 1 || att->kind == AttributeKind::Text) return std::nullopt;
  // The attributes read as numbers hold one value (_FillValue, scale_factor ...).
  if (att->length > 64) {
    throw ToolError(std::string("attribute ") + name + " holds " + std::to_string(att->length) + " values");
  }
  return ds.attribute_numbers(varid, name)[0];
}

// A whole-number attribute of up to `most` values (an attribute of another
// type or length: none).
std::optional<std::vector<long long>> integers_att(const InputDataset& ds, int varid, const char* name,
                                                   std::size_t most) {
  const std::optional<InputDataset::AttributeShape> att = ds.attribute(varid, name);
  if (!att || att->length < 1 || att->length > most || att->kind != AttributeKind::Integers) return std::nullopt;
  return ds.attribute_integers(varid, name);
}

// The coordinate variable of a dimension: same name, one dimension, that one.
std::optional<int> coordinate_variable(const InputDataset& ds, int dimid) {
  const std::optional<int> varid = ds.variable_id(ds.dimension_name(dimid));
  if (!varid) return std::nullopt;
  const std::vector<int> dims = ds.variable_dimensions(*varid);
  if (dims.size() != 1 || dims[0] != dimid) return std::nullopt;
  return varid;
}

// Every value of a coordinate or a formula term; more than `most` (its
// dimensions multiplied, without overflow) are refused before reading.
std::vector<real> all_values(const InputDataset& ds, int varid, const std::string& what, std::size_t most) {
  std::size_t n = 1;
  for (int d : ds.variable_dimensions(varid)) {
    const std::size_t len = ds.dimension_length(d);
    if (len != 0 && n > most / len) {
      throw ToolError(what + ": \"" + ds.variable_name(varid) + "\" has more than the " + std::to_string(most) +
                      " values it may have (its dimension \"" + ds.dimension_name(d) + "\" has " +
                      std::to_string(len) + ")");
    }
    n *= len;
  }
  std::vector<real> v(n);
  if (n > 0) ds.read_all(varid, v.data(), n, what);
  // Packed coordinates are rare but legal.
  const std::optional<real> scale = number_att(ds, varid, "scale_factor");
  const std::optional<real> offset = number_att(ds, varid, "add_offset");
  if (scale || offset) {
    for (real& x : v) x = x * scale.value_or(1.0) + offset.value_or(0.0);
  }
  return v;
}

// The classifications take the variable's units as --units leaves them.
bool is_latitude(const InputDataset& ds, int varid, const std::optional<std::string>& units) {
  const std::string sn = lower(text_att(ds, varid, "standard_name").value_or(""));
  const std::string u = lower(units.value_or(""));
  const std::string name = lower(ds.variable_name(varid));
  return sn == "latitude" || u == "degrees_north" || u == "degree_north" || u == "degree_n" || u == "degrees_n" ||
         u == "degreen" || u == "degreesn" || ((name == "lat" || name == "latitude") && sn.empty());
}

bool is_longitude(const InputDataset& ds, int varid, const std::optional<std::string>& units) {
  const std::string sn = lower(text_att(ds, varid, "standard_name").value_or(""));
  const std::string u = lower(units.value_or(""));
  const std::string name = lower(ds.variable_name(varid));
  return sn == "longitude" || u == "degrees_east" || u == "degree_east" || u == "degree_e" || u == "degrees_e" ||
         u == "degreee" || u == "degreese" || ((name == "lon" || name == "longitude") && sn.empty());
}

bool is_time(const InputDataset& ds, int varid, const std::optional<std::string>& units) {
  const std::string sn = lower(text_att(ds, varid, "standard_name").value_or(""));
  const std::string axis = lower(text_att(ds, varid, "axis").value_or(""));
  const std::string u = lower(units.value_or(""));
  return sn == "time" || axis == "t" || u.find(" since ") != std::string::npos;
}

bool is_vertical(const InputDataset& ds, int varid, const std::optional<std::string>& u, const UnitSystem& units) {
  const std::string sn = lower(text_att(ds, varid, "standard_name").value_or(""));
  const std::string axis = lower(text_att(ds, varid, "axis").value_or(""));
  const std::string name = lower(ds.variable_name(varid));
  if (axis == "z" || text_att(ds, varid, "positive") || text_att(ds, varid, "formula_terms")) return true;
  if (sn == "air_pressure" || sn.rfind("atmosphere_", 0) == 0) return true;
  if (u && !u->empty() && units.convertible(*u, "Pa")) return true;
  return name == "lev" || name == "plev" || name == "level";
}

// "a: var1 b: var2" into {a: var1, b: var2}.
std::map<std::string, std::string> formula_terms(const std::string& text) {
  // A word ending in a colon opens a term and the next word closes it. Words without an open key
  // are dropped, so "a:A" without a space yields no term, and a repeated key keeps its last value.
  std::map<std::string, std::string> terms;
  std::istringstream in(text);
  std::string word, key;
  while (in >> word) {
    if (word.size() > 1 && word.back() == ':') {
      key = word.substr(0, word.size() - 1);
    } else if (!key.empty()) {
      terms[key] = word;
      key.clear();
    }
  }
  return terms;
}

// Puts the rows south to north and the points eastwards from the first longitude at or after 0,
// and records in row_from and point_from which file index each came from. Values themselves are
// not moved; a reader uses these indices with offset_of.
HorizontalGrid build_grid(const std::vector<real>& lat, const std::vector<real>& lon, const std::string& what) {
  HorizontalGrid g;
  const std::size_t nlat = lat.size(), nlon = lon.size();
  for (real v : lat)
    if (!std::isfinite(v) || v < -90.0 || v > 90.0) throw ToolError(what + ": a latitude is not within -90 ... 90");
  for (real v : lon)
    if (!std::isfinite(v)) throw ToolError(what + ": a longitude is not a number");
  // Comparisons are strict, so a repeated latitude clears both flags and is refused. A single row
  // leaves both true and is taken as ascending.
  bool up = true, down = true;
  for (std::size_t j = 1; j < nlat; ++j) {
    up = up && lat[j] > lat[j - 1];
    down = down && lat[j] < lat[j - 1];
  }
  if (!up && !down) throw ToolError(what + ": the latitudes are neither ascending nor descending");
  for (std::size_t j = 0; j < nlat; ++j) {
    // For file latitudes 60, 0, -60 the rows come from indices 2, 1, 0 and g.lat becomes -60, 0,
    // 60.
    const std::size_t from = up ? j : nlat - 1 - j;
    g.row_from.push_back(from);
    g.lat.push_back(lat[from]);
  }
  std::vector<real> east(nlon);
  for (std::size_t i = 0; i < nlon; ++i) {
    real x = std::fmod(lon[i], 360.0);
    if (x < 0.0) x += 360.0;
    // A tiny negative longitude such as -1e-14 rounds to exactly 360 when 360 is added, which
    // would fall outside [0, 360).
    if (x >= 360.0) x -= 360.0;
    east[i] = x;
  }
  std::vector<std::size_t> order(nlon);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices, not values, so the file position of each point survives. Longitudes -180, -90,
  // 0, 90 become 180, 270, 0, 90 in east, and order is 2, 3, 0, 1.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return east[a] < east[b]; });
  const real spacing = 360.0 / static_cast<real>(nlon);
  for (std::size_t i = 0; i < nlon; ++i) {
    const real expected = east[order[0]] + static_cast<real>(i) * spacing;
    // The tolerance scales with the spacing: 0.0001 degrees for 360 points. Regional grids fail
    // here, and so does a repeated end point: 0, 90, 180, 270, 360 gives a spacing of 72, but the
    // second sorted value is again 0.
    if (std::fabs(east[order[i]] - expected) > 1.0e-4 * spacing) {
      throw ToolError(what + ": the " + std::to_string(nlon) + " longitudes are not a whole circle at equal spacing (" +
                      tools::short_number(spacing) + " degrees): the program's rows go once around the globe");
    }
    g.point_from.push_back(order[i]);
    g.lon.push_back(east[order[i]]);
  }
  return g;
}

}  // namespace

// ---- InputFiles -------------------------------------------------------------

InputFiles::InputFiles(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) datasets_.push_back(std::make_unique<NetcdfDataset>(p));
}

InputFiles::InputFiles(std::vector<std::unique_ptr<InputDataset>> datasets) : datasets_(std::move(datasets)) {}

InputFiles::~InputFiles() = default;

// ---- VerticalCoordinate --------------------------------------------------------

std::size_t VerticalCoordinate::levels() const {
  // Only the vectors that belong to kind are filled, so the count has to come from the matching
  // one.
  switch (kind) {
    case Kind::Sigma:
      return sigma.size();
    case Kind::Hybrid:
      return b.size();
    default:
      return plev.size();
  }
}

real VerticalCoordinate::pressure(std::size_t k, real ps) const {
  switch (kind) {
    case Kind::Sigma:
      // With ptop 1000 Pa, sigma 0.5 and ps 101325 Pa this gives 1000 + 0.5 * 100325 = 51162.5 Pa.
      return ptop + sigma[k] * (ps - ptop);
    case Kind::Hybrid:
      // With ap 5000 Pa, b 0.5 and ps 101325 Pa this gives 5000 + 50662.5 = 55662.5 Pa.
      return ap[k] + b[k] * ps;
    default:
      return plev[k];
  }
}

bool VerticalCoordinate::same_as(const VerticalCoordinate& o) const {
  // Exact comparison: levels that differ by rounding count as different. The name is left out, so
  // equal levels under different variable names still match.
  return kind == o.kind && sigma == o.sigma && ptop == o.ptop && ap == o.ap && b == o.b && plev == o.plev;
}

Conversion pressure_conversion(const UnitSystem& units, const std::string& unit, const std::string& what) {
  return units.conversion(unit, "Pa", what);
}

// ---- SourceVariable -----------------------------------------------------------

std::string SourceVariable::where() const { return path + ": \"" + name + "\""; }

bool SourceVariable::no_data(real raw) const {
  // NaN needs its own test because it never equals anything, not even a NaN fill value. The
  // comparison is with packed values, so call this before value(): a fill of -32767 with scale
  // 0.01 would become -327.67 and no longer match.
  return std::isnan(raw) || (fill && raw == *fill) || (missing && raw == *missing);
}

// ---- SourceFinder -------------------------------------------------------------

std::optional<std::string> SourceFinder::units_of(const InputDataset& ds, int varid) const {
  if (!options_.units.empty()) {
    const auto it = options_.units.find(ds.variable_name(varid));
    if (it != options_.units.end()) return it->second;
  }
  return text_att(ds, varid, "units");
}

std::string unknown_variables(const InputFiles& files, const SourceOptions& options) {
  std::string names;
  for (const auto& [name, unit] : options.units) {
    bool found = false;
    for (std::size_t f = 0; f < files.size() && !found; ++f) {
      found = files.dataset(f).variable_id(name).has_value();
    }
    if (!found) names += (names.empty() ? "" : ", ") + name;
  }
  return names;
}

std::string SourceFinder::looked_for(const FieldQuery& q) {
  std::string s;
  // A name given by option is the whole search in find_in, so the message lists nothing else.
  if (!q.named.empty()) return "the name " + q.named + " (" + q.option + ")";
  if (!q.record_name.empty()) s += "the record name \"" + q.record_name + "\"";
  for (const std::string& n : q.standard_names) s += (s.empty() ? "" : ", ") + std::string("the standard name ") + n;
  for (const std::string& n : q.short_names) s += (s.empty() ? "" : ", ") + std::string("the name ") + n;
  return s;
}

std::optional<int> SourceFinder::find_in(std::size_t file, const FieldQuery& q) const {
  const InputDataset& ds = files_.dataset(file);
  if (!q.named.empty()) return ds.variable_id(q.named);
  const int nvars = ds.variable_count();
  // Data variables only: coordinate variables carry standard names too.
  std::vector<int> data;
  for (int v = 0; v < nvars; ++v) {
    const std::vector<int> dims = ds.variable_dimensions(v);
    if (dims.size() == 1 && ds.dimension_name(dims[0]) == ds.variable_name(v)) continue;
    if (dims.size() < 2) continue;
    data.push_back(v);
  }
  auto unique = [&](auto matches, const std::string& by) -> std::optional<int> {
    std::vector<int> found;
    for (int v : data)
      if (matches(v)) found.push_back(v);
    if (found.size() > 1) {
      std::string names;
      for (int v : found) names += (names.empty() ? "" : ", ") + ds.variable_name(v);
      throw ToolError(files_.path(file) + ": the variables " + names + " all have " + by + ": name the " + q.what +
                      " with " + q.option + " VAR");
    }
    if (found.empty()) return std::nullopt;
    return found[0];
  };
  if (!q.record_name.empty()) {
    // A variable made from a record (surface pressure from "LNSP") says so by
    // a standard name of its own: it is not the record itself.
    auto from_record = [&](int v) {
      if (text_att(ds, v, "record_name").value_or("") != q.record_name) return false;
      const std::optional<std::string> sn = text_att(ds, v, "standard_name");
      return !sn || std::find(q.standard_names.begin(), q.standard_names.end(), *sn) != q.standard_names.end();
    };
    if (auto v = unique(from_record, "the record name \"" + q.record_name + "\"")) return v;
  }
  for (const std::string& sn : q.standard_names) {
    if (auto v = unique([&](int v) { return text_att(ds, v, "standard_name").value_or("") == sn; },
                        "the standard name " + sn))
      return v;
  }
  for (const std::string& n : q.short_names) {
    const std::optional<int> varid = ds.variable_id(n);
    if (varid && std::find(data.begin(), data.end(), *varid) != data.end()) return varid;
  }
  return std::nullopt;
}

std::vector<SourceVariable> SourceFinder::find(const FieldQuery& q, bool level_field) const {
  std::vector<SourceVariable> found;
  for (std::size_t f = 0; f < files_.size(); ++f) {
    if (std::optional<int> v = find_in(f, q)) found.push_back(describe(f, *v, level_field));
  }
  return found;
}

namespace {

// The level coordinate variable lv of n levels of an open file, read into a
// VerticalCoordinate: its coefficients by the formula terms, the attributes
// A_var, B_var and P0_var of older files or the names --hybrid gives, each
// in the units the coordinate needs. `lw` names it in messages.
class LevelReader {
 public:
  using UnitsOf = std::function<std::optional<std::string>(const InputDataset&, int)>;
  LevelReader(const InputDataset& ds, int lv, std::size_t n, const std::string& lw, const UnitSystem& units,
              UnitsOf units_of)
      : ds_(ds), lv_(lv), n_(n), lw_(lw), units_(units), units_of_(std::move(units_of)) {
    terms_ = formula_terms(text_att(ds, lv, "formula_terms").value_or(""));
  }
  const std::map<std::string, std::string>& terms() const { return terms_; }

  // A variable named by a term or an attribute (`by`: "its formula term b").
  int named(const std::string& name, const std::string& by) const {
    const std::optional<int> v = ds_.variable_id(name);
    if (!v) throw ToolError(lw_ + ": " + by + " names \"" + name + "\", which the file lacks");
    return *v;
  }
  // The variable of formula term `key`, if the coordinate has that term.
  std::optional<int> term(const std::string& key) const {
    const auto it = terms_.find(key);
    if (it == terms_.end()) return std::nullopt;
    return named(it->second, "its formula term " + key);
  }
  // The values of a coefficient (`of`: "its formula term b", for messages;
  // `tag`: "term b", for its units) in `to`. A pure number (the term a, or a
  // named A times p0: a x p0 is the pressure) keeps its values whatever unit
  // labels it: some tools label it with p0's.
  std::vector<real> level_values(int v, const std::string& of, const std::string& tag, const char* to,
                                 bool pure_number) const {
    std::vector<real> values = all_values(ds_, v, lw_, n_);
    if (values.size() != n_) {
      throw ToolError(lw_ + ": " + of + " holds " + std::to_string(values.size()) + " values for " +
                      std::to_string(n_) + " levels");
    }
    const std::string u = units_of_(ds_, v).value_or(std::string(to) == "Pa" ? "Pa" : "1");
    if (pure_number && !units_.convertible(u, "1")) return values;
    units_.conversion(u, to, lw_ + " (" + tag + ")").apply(values.data(), values.size());
    return values;
  }
  // A single pressure (Pa).
  real scalar(int v, const std::string& of, const std::string& tag) const {
    std::vector<real> values = all_values(ds_, v, lw_, 1);
    if (values.size() != 1) throw ToolError(lw_ + ": " + of + " is not a single value");
    const std::string u = units_of_(ds_, v).value_or("Pa");
    return pressure_conversion(units_, u, lw_ + " (" + tag + ")")(values[0]);
  }
  std::optional<std::string> units_of(int v) const { return units_of_(ds_, v); }

  // Hybrid coefficients named by --hybrid (by_option) or by the attributes
  // A_var, B_var and P0_var of older files: p = A x p0 + B x ps, with p0 =
  // 100000 Pa when none is given; an A in units of pressure without a p0 is
  // the pressure part itself.
  void named_hybrid(const HybridNames& h, bool by_option, VerticalCoordinate& vc) const;
  // Hybrid coefficients by the formula terms: b, and ap or a and p0.
  void formula_hybrid(const std::string& hint, VerticalCoordinate& vc) const;

 private:
  const InputDataset& ds_;
  int lv_;
  std::size_t n_;
  const std::string& lw_;
  const UnitSystem& units_;
  UnitsOf units_of_;
  std::map<std::string, std::string> terms_;
};

void LevelReader::named_hybrid(const HybridNames& h, bool by_option, VerticalCoordinate& vc) const {
  vc.kind = VerticalCoordinate::Kind::Hybrid;
  auto of = [&](const char* role, const std::string& name) {
    return by_option ? "\"" + name + "\" (--hybrid " + role + ")" : "its " + std::string(role) + "_var \"" + name + "\"";
  };
  auto by = [&](const char* role) {
    return by_option ? std::string("--hybrid's ") + role : "its " + std::string(role) + "_var";
  };
  const int av = named(h.a, by("A")), bv = named(h.b, by("B"));
  vc.b = level_values(bv, of("B", h.b), h.b, "1", false);
  std::optional<real> p0_pa = h.p0_value;
  if (!p0_pa && !h.p0.empty()) {
    if (const std::optional<int> p0v = ds_.variable_id(h.p0)) {
      p0_pa = scalar(*p0v, of("P0", h.p0), h.p0);
    } else if (by_option) {
      named(h.p0, by("P0"));  // refused: a P0 named on the command line must be there
    }
  }
  if (!p0_pa && units_.convertible(units_of(av).value_or("1"), "Pa")) {
    vc.ap = level_values(av, of("A", h.a), h.a, "Pa", false);
    return;
  }
  if (!p0_pa) {
    p0_pa = 100000.0;
    vc.note = lw_ + ": p0 taken as 100000 Pa (" +
              (h.p0.empty() ? std::string("none is given") : "its P0_var names \"" + h.p0 + "\", which the file lacks") +
              ")";
  }
  for (real x : level_values(av, of("A", h.a), h.a, "1", true)) vc.ap.push_back(x * *p0_pa);
}

void LevelReader::formula_hybrid(const std::string& hint, VerticalCoordinate& vc) const {
  vc.kind = VerticalCoordinate::Kind::Hybrid;
  const std::optional<int> bv = term("b");
  if (!bv) {
    throw ToolError(lw_ + ": its formula_terms lack b (\"a: A b: B ps: PS p0: P0\" or \"ap: AP b: B ps: PS\")" + hint);
  }
  vc.b = level_values(*bv, "its formula term b", "term b", "1", false);
  if (std::optional<int> apv = term("ap")) {
    vc.ap = level_values(*apv, "its formula term ap", "term ap", "Pa", false);
    return;
  }
  const std::optional<int> av = term("a"), p0v = term("p0");
  if (!av || !p0v) {
    throw ToolError(lw_ +
                    ": its formula_terms lack ap, or a and p0 (\"a: A b: B ps: PS p0: P0\" or "
                    "\"ap: AP b: B ps: PS\")" +
                    hint);
  }
  const std::vector<real> a = level_values(*av, "its formula term a", "term a", "1", true);
  const real p0 = scalar(*p0v, "its formula term p0", "term p0");
  for (real x : a) vc.ap.push_back(x * p0);
}

// The program's own coordinate of the levels, as attributes of a history
// that rec2nc exported say it (none without "vertical_coordinate").
std::optional<VerticalCoordinate::Program> program_levels(const InputDataset& ds, int lv, std::size_t n) {
  const std::optional<std::string> coord = text_att(ds, lv, "vertical_coordinate");
  if (!coord) return std::nullopt;
  VerticalCoordinate::Program p;
  p.coord = *coord;
  p.codes = integers_att(ds, lv, "level_code", n);
  if (p.codes && p.codes->size() != n) p.codes.reset();
  p.lid = number_att(ds, lv, "lid_pressure");
  p.lay = number_att(ds, lv, "interface_rule");
  return p;
}

}  // namespace

VerticalCoordinate SourceFinder::vertical(const InputDataset& ds, int lv, std::size_t n, const std::string& lw,
                                          bool level_field) const {
  VerticalCoordinate vc;
  vc.name = ds.variable_name(lv);
  const std::string sn = text_att(ds, lv, "standard_name").value_or("");
  const LevelReader r(ds, lv, n, lw, units_, [this](const InputDataset& d, int v) { return units_of(d, v); });
  const std::optional<std::string> a_var = text_att(ds, lv, "A_var"), b_var = text_att(ds, lv, "B_var");
  const bool attribute_names = a_var && b_var && r.terms().empty();
  const std::string hybrid_hint = level_field ? ": name its coefficients with --hybrid A,B[,P0]" : "";
  if (level_field && options_.hybrid) {
    r.named_hybrid(*options_.hybrid, true, vc);
  } else if (attribute_names) {
    r.named_hybrid({*a_var, *b_var, text_att(ds, lv, "P0_var").value_or(""), std::nullopt}, false, vc);
  } else if (sn == "atmosphere_sigma_coordinate") {
    vc.kind = VerticalCoordinate::Kind::Sigma;
    const std::optional<int> sv = r.term("sigma");
    vc.sigma = r.level_values(sv.value_or(lv), "its formula term sigma", "term sigma", "1", false);
    if (std::optional<int> pt = r.term("ptop")) vc.ptop = r.scalar(*pt, "its formula term ptop", "term ptop");
  } else if (sn == "atmosphere_hybrid_sigma_pressure_coordinate") {
    r.formula_hybrid(hybrid_hint, vc);
  } else {
    const std::string u = units_of(ds, lv).value_or("");
    if (sn == "air_pressure" || (!u.empty() && units_.convertible(u, "Pa"))) {
      vc.kind = VerticalCoordinate::Kind::Pressure;
      vc.plev = all_values(ds, lv, lw, n);
      pressure_conversion(units_, u.empty() ? "Pa" : u, lw).apply(vc.plev.data(), vc.plev.size());
    } else {
      throw ToolError(lw +
                      " is none of atmosphere_sigma_coordinate, atmosphere_hybrid_sigma_pressure_coordinate "
                      "(standard_name with formula_terms) and pressure levels (units of pressure)" +
                      hybrid_hint);
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const real p = vc.reference_pressure(k);
    if (!std::isfinite(p) || !(p > 0.0)) {
      throw ToolError(lw + ": level " + std::to_string(k) + " has no pressure above 0 at 1013.25 hPa");
    }
  }
  vc.program = program_levels(ds, lv, n);
  return vc;
}

// What describe knows of a variable's file and dimensions as it goes.
struct SourceFinder::Axes {
  const InputDataset* ds = nullptr;
  int varid = -1;
  std::string where;
  std::vector<int> dims, unlim;
  std::vector<std::string> names;  // of the dimensions
  std::optional<int> lat_var, lon_var, time_var, level_var;
  // Two-dimensional latitude and longitude named by "coordinates".
  std::optional<int> lat2, lon2;
  bool unlimited(int d) const { return std::find(unlim.begin(), unlim.end(), d) != unlim.end(); }
};

namespace {

// A dimension of none of the four roles.
bool of_no_role(const SourceVariable& s, std::size_t a) {
  const int axis = static_cast<int>(a);
  return axis != s.lat_axis && axis != s.lon_axis && axis != s.level_axis && axis != s.time_axis;
}

}  // namespace

// The variable's type, shape and dimensions, and the dimension of each role
// that a coordinate variable says.
SourceFinder::Axes SourceFinder::axes_of(SourceVariable& s, bool level_field) const {
  Axes a;
  a.ds = s.dataset;
  a.varid = s.varid;
  a.where = s.where();
  const InputDataset& ds = *s.dataset;
  if (ds.holds_text(a.varid, a.where)) throw ToolError(a.where + " holds text, not numbers");
  a.dims = ds.variable_dimensions(a.varid);
  for (int d : a.dims) s.shape.push_back(ds.dimension_length(d));
  for (int d : a.dims) a.names.push_back(ds.dimension_name(d));

  a.unlim = ds.unlimited_dimensions(a.where);

  if (std::optional<std::string> coords = text_att(ds, a.varid, "coordinates")) {
    std::istringstream in(*coords);
    for (std::string c; in >> c;) {
      const std::optional<int> found = ds.variable_id(c);
      if (!found) continue;
      const int cv = *found;
      if (ds.variable_dimensions(cv).size() != 2) continue;
      if (is_latitude(ds, cv, units_of(ds, cv))) a.lat2 = cv;
      if (is_longitude(ds, cv, units_of(ds, cv))) a.lon2 = cv;
    }
  }
  // The dimension of --hybrid's A is the level dimension of a level field,
  // whatever its coordinate variable says.
  int hybrid_dim = -1;
  if (level_field && options_.hybrid) {
    const std::optional<int> av = ds.variable_id(options_.hybrid->a);
    if (av && ds.variable_dimensions(*av).size() == 1) hybrid_dim = ds.variable_dimensions(*av)[0];
  }
  for (std::size_t k = 0; k < a.dims.size(); ++k) {
    const int d = a.dims[k];
    const std::optional<int> cv = coordinate_variable(ds, d);
    const int axis = static_cast<int>(k);
    const std::optional<std::string> cu = cv ? units_of(ds, *cv) : std::nullopt;
    if (cv && is_time(ds, *cv, cu)) {
      s.time_axis = axis, a.time_var = cv;
    } else if (cv && is_latitude(ds, *cv, cu)) {
      s.lat_axis = axis, a.lat_var = cv;
    } else if (cv && is_longitude(ds, *cv, cu)) {
      s.lon_axis = axis, a.lon_var = cv;
    } else if (cv && (is_vertical(ds, *cv, cu, units_) || d == hybrid_dim)) {
      s.level_axis = axis, a.level_var = cv;
    } else if (a.unlimited(d) && !cv) {
      throw ToolError(a.where + ": the time dimension \"" + a.names[k] + "\" has no coordinate variable");
    }
  }
  return a;
}

// Sizes before anything is read: the level and time dimensions here, the
// grid's with the latitudes and longitudes.
void SourceFinder::check_axis_sizes(const Axes& a, const SourceVariable& s) const {
  auto dimension_text = [&](int axis) {
    const std::size_t k = static_cast<std::size_t>(axis);
    return "dimension \"" + a.names[k] + "\" has " + std::to_string(s.shape[k]);
  };
  if (s.level_axis >= 0) {
    const std::size_t n = s.shape[static_cast<std::size_t>(s.level_axis)];
    if (n < 1) throw ToolError(a.where + ": its level " + dimension_text(s.level_axis) + " levels: it holds no level");
    if (n > kMostSourceLevels) {
      throw ToolError(a.where + ": its level " + dimension_text(s.level_axis) + " levels, more than the " +
                      std::to_string(kMostSourceLevels) + " nc2rec reads (the program holds " + std::to_string(maxl) +
                      ")");
    }
  }
  if (s.time_axis >= 0 && s.shape[static_cast<std::size_t>(s.time_axis)] > kMostTimes) {
    throw ToolError(a.where + ": its time " + dimension_text(s.time_axis) + " times, more than the " +
                    std::to_string(kMostTimes) + " one conversion takes: convert the times in parts");
  }
}

// The latitudes and longitudes of two-dimensional coordinates that describe
// a regular grid, and the variable's dimensions that carry them.
void SourceFinder::regular_grid(const Axes& a, SourceVariable& s, std::vector<real>& lat,
                                std::vector<real>& lon) const {
  const InputDataset& ds = *a.ds;
  const std::string& where = a.where;
  if (!a.lat2 || !a.lon2) {
    throw ToolError(where +
                    " has no latitude and longitude (coordinate variables, or two-dimensional ones "
                    "named by its coordinates attribute)");
  }
  const std::vector<int> ld = ds.variable_dimensions(*a.lat2);
  if (ds.variable_dimensions(*a.lon2) != ld) {
    throw ToolError(where + ": its latitude and longitude lie on different dimensions");
  }
  const std::size_t n0 = ds.dimension_length(ld[0]), n1 = ds.dimension_length(ld[1]);
  // Which of the two is the longitude is not known yet; either way the
  // grid holds n0 x n1 points.
  if (n0 == 0 || n1 == 0 || n0 > static_cast<std::size_t>(maxx) / n1) check_grid_size(n1, n0, where);
  const std::vector<real> la = all_values(ds, *a.lat2, where, n0 * n1), lo = all_values(ds, *a.lon2, where, n0 * n1);
  auto constant_along = [&](const std::vector<real>& v, int along) {
    for (std::size_t p = 0; p < n0; ++p)
      for (std::size_t q = 0; q < n1; ++q) {
        const real ref = along == 1 ? v[p * n1] : v[q];
        if (std::fabs(v[p * n1 + q] - ref) > 1.0e-6) return false;
      }
    return true;
  };
  int lat_dim, lon_dim;
  if (constant_along(la, 1) && constant_along(lo, 0)) {
    lat_dim = ld[0], lon_dim = ld[1];
    for (std::size_t p = 0; p < n0; ++p) lat.push_back(la[p * n1]);
    for (std::size_t q = 0; q < n1; ++q) lon.push_back(lo[q]);
  } else if (constant_along(la, 0) && constant_along(lo, 1)) {
    lat_dim = ld[1], lon_dim = ld[0];
    for (std::size_t q = 0; q < n1; ++q) lat.push_back(la[q]);
    for (std::size_t p = 0; p < n0; ++p) lon.push_back(lo[p * n1]);
  } else {
    throw ToolError(where +
                    ": its two-dimensional latitude and longitude are not a regular grid (latitude "
                    "constant along one dimension, longitude along the other): regrid it first, for example "
                    "with cdo remapbil");
  }
  for (std::size_t k = 0; k < a.dims.size(); ++k) {
    if (a.dims[k] == lat_dim) s.lat_axis = static_cast<int>(k);
    if (a.dims[k] == lon_dim) s.lon_axis = static_cast<int>(k);
  }
  if (s.lat_axis < 0 || s.lon_axis < 0) throw ToolError(where + ": its latitude and longitude are not on its dimensions");
}

// The latitudes and longitudes (one-dimensional coordinates, else
// two-dimensional ones), their sizes checked before they are read.
void SourceFinder::read_grid_values(const Axes& a, SourceVariable& s, std::vector<real>& lat,
                                    std::vector<real>& lon) const {
  if (s.lat_axis < 0 || s.lon_axis < 0) {
    regular_grid(a, s, lat, lon);
  } else {
    const std::size_t nlat = s.shape[static_cast<std::size_t>(s.lat_axis)];
    const std::size_t nlon = s.shape[static_cast<std::size_t>(s.lon_axis)];
    check_grid_size(nlon, nlat, a.where);
    lat = all_values(*a.ds, *a.lat_var, a.where, nlat);
    lon = all_values(*a.ds, *a.lon_var, a.where, nlon);
  }
  check_grid_size(lon.size(), lat.size(), a.where);
}

// Why dimension k of no other role is not the time axis ("has no
// coordinate variable").
std::string SourceFinder::not_time(const Axes& a, std::size_t k) const {
  const std::optional<int> cv = coordinate_variable(*a.ds, a.dims[k]);
  if (!cv) return "has no coordinate variable";
  const std::optional<std::string> u = units_of(*a.ds, *cv);
  const std::string give = " (give them with --units " + a.ds->variable_name(*cv) + "=\"UNIT since DATE\")";
  if (!u) return "has a coordinate variable without units" + give;
  return "has the units \"" + *u + "\", not \"<unit> since <date>\"" + give;
}

// Whether dimension k is meant as time, by its name, as the unlimited one or
// by the units of its coordinate variable (a unit of time, without a date).
bool SourceFinder::time_like(const Axes& a, std::size_t k) const {
  if (lower(a.names[k]).find("time") != std::string::npos) return true;
  if (a.unlimited(a.dims[k])) return true;
  const std::optional<int> cv = coordinate_variable(*a.ds, a.dims[k]);
  const std::optional<std::string> u = cv ? units_of(*a.ds, *cv) : std::nullopt;
  return u && !u->empty() && (units_.convertible(*u, "s") || units_.convertible(lower(*u), "s"));
}

// Without a time axis, why none of the dimensions is one; then the map of
// the dimensions' roles (a dimension it refuses that looks like time says
// why it is not).
void SourceFinder::map_dimensions(const Axes& a, SourceVariable& s) const {
  if (s.time_axis < 0) {
    for (bool strict : {true, false})
      for (std::size_t k = 0; k < a.dims.size() && s.no_time_axis.empty(); ++k)
        if (of_no_role(s, k) && (!strict || time_like(a, k)))
          s.no_time_axis = "its dimension \"" + a.names[k] + "\" " + not_time(a, k);
    if (s.no_time_axis.empty()) {
      s.no_time_axis =
          "none of its dimensions is one (a coordinate variable with the units \"<unit> since <date>\", the "
          "standard name time or the axis T)";
    }
  }
  try {
    s.map_ = DimensionMap(s.shape, a.names, s.time_axis, s.level_axis, s.lat_axis, s.lon_axis, a.where);
  } catch (const ToolError& e) {
    // The dimension it refuses: the first of no role that holds more than one value.
    for (std::size_t k = 0; k < a.dims.size(); ++k) {
      if (!of_no_role(s, k) || s.shape[k] == 1) continue;
      if (s.time_axis < 0 && time_like(a, k)) throw ToolError(std::string(e.what()) + ": it " + not_time(a, k));
      break;
    }
    throw;
  }
}

// The time axis in seconds from the calendar's origin.
void SourceFinder::read_times(const Axes& a, SourceVariable& s) const {
  if (!a.time_var) return;
  const InputDataset& ds = *a.ds;
  const int tv = *a.time_var;
  const std::string tw = s.path + ": the time axis \"" + ds.variable_name(tv) + "\"";
  s.calendar = parse_calendar(text_att(ds, tv, "calendar").value_or(""), tw);
  const std::optional<std::string> tu = units_of(ds, tv);
  if (!tu) throw ToolError(tw + " has no units");
  const TimeUnits t = parse_time_units(*tu, s.calendar, units_, tw);
  for (real v : all_values(ds, tv, tw, kMostTimes)) {
    if (!std::isfinite(v)) throw ToolError(tw + " holds a value that is not a number");
    s.times.push_back(t.origin + v * t.seconds_per_unit);
  }
  s.model_time_step = number_att(ds, tv, "model_time_step");
}

// The vertical coordinate: a problem of it is kept with the variable, so
// that the variable's other problems are found as well.
void SourceFinder::read_levels(const Axes& a, bool level_field, SourceVariable& s) const {
  if (!a.level_var) return;
  const std::string lw = s.path + ": the level coordinate \"" + a.ds->variable_name(*a.level_var) + "\"";
  try {
    s.vertical = vertical(*a.ds, *a.level_var, s.shape[static_cast<std::size_t>(s.level_axis)], lw, level_field);
  } catch (const ToolError& e) {
    s.level_problem = e.what();
  }
}

// Units, fill values and packing.
void SourceFinder::read_packing(const Axes& a, SourceVariable& s) const {
  const InputDataset& ds = *a.ds;
  const int varid = a.varid;
  if (std::optional<std::string> u = units_of(ds, varid)) {
    s.units = *u;
    s.has_units = true;
  }
  s.fill = number_att(ds, varid, "_FillValue");
  s.missing = number_att(ds, varid, "missing_value");
  const std::optional<real> scale = number_att(ds, varid, "scale_factor");
  const std::optional<real> offset = number_att(ds, varid, "add_offset");
  if (scale || offset) {
    s.scaled = true;
    s.scale = scale.value_or(1.0);
    s.offset = offset.value_or(0.0);
    for (const auto& [att, v] : {std::pair{"scale_factor", s.scale}, std::pair{"add_offset", s.offset}}) {
      if (!std::isfinite(v)) {
        throw ToolError(a.where + ": its " + att + " is " + tools::short_number(v) + ": no value unpacks to a number");
      }
    }
  }
  if (s.fill) return;
  // Without the attribute, values never written hold the type's default fill.
  s.fill = ds.default_fill(varid);
}

SourceVariable SourceFinder::describe(std::size_t file, int varid, bool level_field) const {
  SourceVariable s;
  s.file = file;
  s.path = files_.path(file);
  s.dataset = &files_.dataset(file);
  s.varid = varid;
  s.name = s.dataset->variable_name(varid);
  const Axes a = axes_of(s, level_field);
  check_axis_sizes(a, s);
  std::vector<real> lat, lon;
  read_grid_values(a, s, lat, lon);
  map_dimensions(a, s);
  s.grid = build_grid(lat, lon, a.where);
  read_times(a, s);
  read_levels(a, level_field, s);
  s.dataset->check_storage(varid, s.shape, s.time_axis, a.where);
  read_packing(a, s);
  return s;
}

}  // namespace nephrun::nc2rec
