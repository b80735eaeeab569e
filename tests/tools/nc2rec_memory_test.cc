// nc2rec's search over a dataset described in memory: the same variables
// as a small NetCDF file prepare the same conversion and are refused with
// the same words, and the memory dataset refuses a description that does
// not hold together.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/recfile.h"
#include "nc2rec/cfunits.h"
#include "nc2rec/input_dataset.h"
#include "nc2rec/plan.h"
#include "nc2rec/source.h"
#include "tools/nc_fixture.h"

namespace nephrun::testing {
namespace {

using nc2rec::InputDataset;
using nc2rec::InputFiles;
using nc2rec::MemoryDataset;
using nc2rec::MemoryDimension;
using nc2rec::MemoryNumbers;
using nc2rec::MemoryVariable;
using nc2rec::Plan;

// The memory dataset is built with this name, and its refusals begin with it. The messages
// expected below spell it out as "dataset: ", and the comparison of refusals puts it in place of
// the file's path, so a change here has to be made in those texts too.
const char* const kMemoryPath = "dataset";

// A whole-number attribute (the writer of nc_fixture.h writes numbers as
// doubles), written as NC_INT.
struct WholeAttribute {
  std::string var, att;
  std::vector<long long> values;
};

// The file of `spec` with its whole-number attributes.
void write_file(const std::string& path, const NcSpec& spec, const std::vector<WholeAttribute>& whole) {
  // The file is written and closed first, then opened again for the whole-number attributes. The
  // ASSERTs leave only this function: a failure here is recorded, and the calling test still goes
  // on with the file as it stands.
  write_nc(path, spec);
  if (whole.empty()) return;
  int id = -1, varid = -1;
  ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &id), NC_NOERR);
  // An attribute can be added only in define mode. nc_close ends that mode itself, so there is no
  // nc_enddef.
  ASSERT_EQ(nc_redef(id), NC_NOERR);
  for (const WholeAttribute& w : whole) {
    ASSERT_EQ(nc_inq_varid(id, w.var.c_str(), &varid), NC_NOERR) << w.var;
    // The library converts the long long values to NC_INT and returns an error for one outside the
    // range of int, which fails the assertion.
    ASSERT_EQ(nc_put_att_longlong(id, varid, w.att.c_str(), NC_INT, w.values.size(), w.values.data()), NC_NOERR);
  }
  ASSERT_EQ(nc_close(id), NC_NOERR);
}

// The same description as a dataset in memory: the values as the file holds
// them (a float variable's rounded to float), a character variable as text.
std::unique_ptr<InputDataset> memory_of(const NcSpec& spec, const std::vector<WholeAttribute>& whole) {
  std::vector<MemoryDimension> dims;
  // NcSpec has one flag for an unlimited dimension, and it applies only to the dimension named
  // "time"; every other one is fixed here.
  for (const auto& [name, len] : spec.dims) dims.push_back({name, len, name == "time" && spec.time_unlimited});
  std::vector<MemoryVariable> vars;
  for (const NcVar& v : spec.vars) {
    EXPECT_TRUE(v.type == NC_DOUBLE || v.type == NC_FLOAT || v.type == NC_CHAR) << v.name;
    const bool single = v.type == NC_FLOAT;
    MemoryVariable m{v.name, v.dims, {}, v.values, v.type == NC_CHAR};
    if (single)
      for (real& x : m.values) x = static_cast<float>(x);
    for (const auto& [att, text] : v.text) m.attributes[att] = text;
    // The numeric attributes of a float variable are narrowed as its values are: 0.1 becomes the
    // float nearest to it, which prints differently at 17 digits.
    for (const auto& [att, x] : v.numbers) m.attributes[att] = MemoryNumbers{{single ? static_cast<float>(x) : x}};
    // Set last, so a whole-number attribute replaces a text or number of the same name. The flag
    // `true` marks the numbers as whole, and MemoryDataset then refuses a fraction among them.
    for (const WholeAttribute& w : whole)
      if (w.var == v.name) m.attributes[w.att] = MemoryNumbers{{w.values.begin(), w.values.end()}, true};
    vars.push_back(std::move(m));
  }
  return std::make_unique<MemoryDataset>(kMemoryPath, std::move(dims), std::move(vars));
}

InputFiles files_of(std::unique_ptr<InputDataset> dataset) {
  // Built with push_back because a braced list would have to copy its elements, and a unique_ptr
  // can't be copied.
  std::vector<std::unique_ptr<InputDataset>> datasets;
  datasets.push_back(std::move(dataset));
  return InputFiles(std::move(datasets));
}

// Seventeen significant digits tell any two different doubles apart, so equal text means equal
// values. Two NaNs print alike and so compare as equal, which == would deny. The longest text,
// with sign, point and exponent, has 24 characters and fits the buffer.
std::string exact(real x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

// Each element gets a space before it, so an empty list adds nothing. Integers and indices go
// through real too, which is exact up to 2^53.
template <class T>
std::string list(const std::vector<T>& v) {
  std::string s;
  for (const T& x : v) s += " " + exact(static_cast<real>(x));
  return s;
}

// Everything a plan holds that does not name its input, one line a part;
// the values of each variable found at its first and last time as read.
std::string summary(const Plan& p) {
  std::string s;
  s += "grid " + std::to_string(p.grid.nlat) + " x " + std::to_string(p.grid.nlon) + ":" + list(p.grid.lat) + " /" +
       list(p.grid.lon) + "\n";
  s += "time" + list(p.time.times) + " steps" + list(p.time.steps) + " delt " + exact(p.time.delt) + "\n";
  const nc2rec::VerticalTargets& l = p.levels;
  s += "levels kind " + std::to_string(static_cast<int>(l.source.kind)) + " " + l.source.name + " at";
  for (std::size_t k = 0; k < l.source.levels(); ++k) s += " " + exact(l.source.reference_pressure(k));
  // "-" stands for a source without a program, so a program on one side only shows up as a
  // difference.
  s += " note \"" + l.source.note + "\" program " + (l.source.program ? l.source.program->coord : "-") + "\n";
  s += "targets" + list(l.codes) + " from" + list(l.source_order) + " ach" + list(l.ach) + " bch" + list(l.bch) +
       " coord " + std::to_string(l.coord) + " lay " + std::to_string(l.lay) + " lid " + exact(l.lid) + " plid " +
       exact(l.plid) + " \"" + l.lid_field + "\" direct " + std::to_string(l.direct) + "\n";
  const nc2rec::FieldConversions& c = p.conversions;
  // The conversions are called rather than printed: one sample value goes through each, and the
  // results are compared.
  s += "conversions " + exact(c.temp(20.0)) + " " + exact(c.shum(0.5)) + " " + exact(c.ps(1000.0)) + " " +
       exact(c.land(0.5)) + " " + exact(c.ice(0.5)) + "\n";
  s += "gc \"" + p.gc_constant + "\" steps " + std::to_string(p.steps()) + "\n";
  // A field that was not found has no sources but still writes its "track" line, so a field
  // present in only one of two plans changes the text.
  for (const nc2rec::Track* t : p.fields.all()) {
    s += "track";
    for (const auto& [source, index] : t->at) s += " " + std::to_string(source) + ":" + std::to_string(index);
    s += "\n";
    for (const nc2rec::SourceVariable& v : t->sources) {
      s += "  " + v.name + " shape" + list(v.shape) + " axes " + std::to_string(v.time_axis) + " " +
           std::to_string(v.level_axis) + " " + std::to_string(v.lat_axis) + " " + std::to_string(v.lon_axis) +
           " calendar " + std::to_string(static_cast<int>(v.calendar)) + " units " + v.units +
           (v.has_units ? "" : " (none)") + " scale " + exact(v.scale) + " " + exact(v.offset) + " rows" +
           list(v.grid.row_from) + " points" + list(v.grid.point_from) + " levels " + std::to_string(v.level_count()) +
           " \"" + v.level_problem + "\" \"" + v.no_time_axis + "\"\n";
      std::vector<real> raw, scratch;
      // A variable without a time axis is read once, as time 0. With a single time the loop below
      // reads index 0 twice, which does no harm; `times` must be at least 1, since times - 1 is
      // unsigned and would wrap.
      const std::size_t times = v.time_axis >= 0 ? v.times.size() : 1;
      for (std::size_t time : {std::size_t{0}, times - 1}) {
        v.read_raw(time, raw, scratch, "time index " + std::to_string(time));
        s += "    " + std::to_string(time) + ":" + list(raw) + "\n";
      }
    }
  }
  return s;
}

// Variable `var` of the description on the dimensions `to` (an order of
// its own), its values moved with them.
void reorder(NcSpec& spec, const std::string& var, const std::vector<std::string>& to) {
  NcVar& v = spec.var(var);
  // With v.dims {time, lat, lon} and `to` {lon, time, lat}, from_of becomes {2, 0, 1}.
  std::vector<std::size_t> from_of(to.size());  // dimension of `to` -> its place in v.dims
  for (std::size_t a = 0; a < to.size(); ++a)
    for (std::size_t b = 0; b < v.dims.size(); ++b)
      if (v.dims[b] == to[a]) from_of[a] = b;
  std::vector<std::size_t> len(v.dims.size()), index(to.size(), 0);
  for (std::size_t b = 0; b < v.dims.size(); ++b) len[b] = spec.dim(v.dims[b]);
  std::vector<double> moved;
  // `index` walks the new order with its last dimension fastest, while `at` is the same point in
  // the old order and `c` its offset there. With old lengths time 2, lat 2, lon 3 and the new
  // order above, index {2, 1, 0} gives at {1, 0, 2} and c = (1 * 2 + 0) * 3 + 2 = 8.
  for (std::size_t n = 0; n < v.values.size(); ++n) {
    std::vector<std::size_t> at(v.dims.size());
    for (std::size_t a = 0; a < to.size(); ++a) at[from_of[a]] = index[a];
    std::size_t c = 0;
    for (std::size_t b = 0; b < v.dims.size(); ++b) c = c * len[b] + at[b];
    moved.push_back(v.values[c]);
    // Counts up like an odometer: the last index rises, and one that reaches its length goes back
    // to 0 and carries to the index before it.
    for (std::size_t a = to.size(); a-- > 0;) {
      if (++index[a] < len[from_of[a]]) break;
      index[a] = 0;
    }
  }
  // Values and dimensions are replaced together and only now, because the loop above reads both in
  // their old order.
  v.values = moved;
  v.dims = to;
}

// The parts apply in this order: `history` changes the Cf before spec() derives the description
// from it, `change` edits that description, and `options` sets what prepare is given. `whole` goes
// to both the file and the memory dataset.
struct Case {
  const char* what;
  std::function<void(Cf&)> history;
  std::function<void(NcSpec&)> change;
  std::function<void(nc2rec::ConversionOptions&)> options;
  std::vector<WholeAttribute> whole;
};

// A generic lambda, so that one object fits all three of the function types in Case.
const auto kSame = [](auto&) {};

const Case kPlans[] = {
    {"sigma levels", kSame, kSame, kSame, {}},
    {"sigma levels under a lid in hPa", [](Cf& cf) { cf.ptop_hpa = 1.0; }, kSame, kSame, {}},
    {"hybrid levels by their formula terms", [](Cf& cf) { cf.levels = Levels::Hybrid; }, kSame, kSame, {}},
    {"pressure levels", [](Cf& cf) { cf.levels = Levels::Pressure; }, kSame, kSame, {}},
    {"days of a 360-day calendar, north to south, longitudes from -120",
     [](Cf& cf) {
       cf.time_units = "days since 1990-01-01";
       cf.calendar = "360_day";
       cf.time = {0.0, 0.25, 0.5};
       cf.lat = {30.0, -30.0};
       cf.lon = {-120.0, 0.0, 120.0};
     },
     kSame, kSame, {}},
    {"the dimensions in another order, the time unlimited nowhere",
     kSame,
     [](NcSpec& s) {
       reorder(s, "ta", {"lon", "lat", "lev", "time"});
       reorder(s, "hus", {"lat", "time", "lon", "lev"});
       reorder(s, "ps", {"lon", "time", "lat"});
       // NetCDF's classic format takes an unlimited dimension only as the first of a variable, and
       // the orders above move time away from there.
       s.time_unlimited = false;
     },
     kSame, {}},
    {"units of the options and of attributes, packed values, float values",
     kSame,
     [](NcSpec& s) {
       // The units attribute of ta is left alone; the option below is what says degC. For ps the
       // attribute itself is changed along with the values: 100000 Pa is stored as 1000 hPa.
       for (double& x : s.var("ta").values) x -= 273.15;
       for (double& x : s.var("ps").values) x /= 100.0;
       s.var("ps").text["units"] = "hPa";
       NcVar& q = s.var("hus");
       // Doubled values with a scale factor of 0.5 unpack to the original ones: 0.01 is stored as
       // 0.02 and read back as 0.01.
       for (double& x : q.values) x *= 2.0;
       q.numbers["scale_factor"] = 0.5;
       q.numbers["add_offset"] = 0.0;
       s.var("sftlf").type = NC_FLOAT;
     },
     [](nc2rec::ConversionOptions& o) { o.source.units = {{"ta", "degC"}, {"zz", "K"}}; }, {}},
    {"levels of an exported history: its coordinate, codes and lid as attributes",
     kSame,
     [](NcSpec& s) {
       s.var("lev").text["vertical_coordinate"] = "SIG";
       s.var("lev").numbers["lid_pressure"] = 0.0;
     },
     kSame, {{"lev", "level_code", {950, 700, 300, 100}}}},
};

// The same variables in a file and in memory prepare the same conversion.
TEST(Nc2recMemory, TheVariablesOfAFileInMemoryPrepareTheSamePlan) {
  const nc2rec::UnitSystem units;
  for (const Case& c : kPlans) {
    SCOPED_TRACE(c.what);
    Cf cf;
    c.history(cf);
    NcSpec spec = cf.spec();
    c.change(spec);
    nc2rec::ConversionOptions options;
    c.options(options);
    // Declared before the InputFiles, so the folder is removed only after they are destroyed.
    TempDir dir;
    write_file(dir.file("in.nc"), spec, c.whole);
    const InputFiles file({dir.file("in.nc")});
    const InputFiles memory = files_of(memory_of(spec, c.whole));
    const Plan from_file = nc2rec::prepare(options, units, file);
    const Plan from_memory = nc2rec::prepare(options, units, memory);
    // The summary includes values read from each variable found, so this compares the reading of
    // both datasets as well as their descriptions.
    EXPECT_EQ(summary(from_memory), summary(from_file));
    EXPECT_EQ(nc2rec::unknown_variables(memory, options.source), nc2rec::unknown_variables(file, options.source));
    // Only the last case has whole-number attributes. Its codes are given as 950, 700, 300, 100
    // and come out ascending in the plan. Another case with such attributes would need its own
    // expected codes here.
    if (!c.whole.empty()) {
      EXPECT_EQ(from_memory.levels.codes, (std::vector<integer>{100, 300, 700, 950}));
    }
  }
}

// What the file is refused with, the dataset in memory is, but for its name.
TEST(Nc2recMemory, WhatAFileIsRefusedWithADatasetInMemoryIsToo) {
  struct Refusal {
    const char* what;
    std::function<void(Cf&)> history;
    std::function<void(NcSpec&)> change;
    const char* says;  // a part of the message
  };
  const Refusal refusals[] = {
      {"no temperature", kSame, [](NcSpec& s) { s.drop("ta"); },
       "no air temperature: no variable with the record name \"TEMP\""},
      {"a temperature of text",
       kSame,
       [](NcSpec& s) {
         // The numbers are cleared along with the change of type, since memory_of would otherwise
         // hand them on for a variable marked as text.
         s.var("ta").type = NC_CHAR;
         s.var("ta").values.clear();
       },
       "\"ta\" holds text, not numbers"},
      {"a time dimension without its coordinate", kSame, [](NcSpec& s) { s.drop("time"); },
       "the time dimension \"time\" has no coordinate variable"},
      {"a time axis without units", kSame, [](NcSpec& s) { s.var("time").text.erase("units"); },
       "the time axis \"time\" has no units"},
      {"latitudes out of order", [](Cf& cf) { cf.lat = {-30.0, 30.0, 0.0}; }, kSame,
       "the latitudes are neither ascending nor descending"},
      {"a formula term naming a variable the input lacks", [](Cf& cf) { cf.levels = Levels::Hybrid; },
       [](NcSpec& s) { s.drop("ap"); }, "its formula term ap names \"ap\", which the file lacks"},
  };
  const nc2rec::UnitSystem units;
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    Cf cf;
    r.history(cf);
    NcSpec spec = cf.spec();
    r.change(spec);
    TempDir dir;
    write_file(dir.file("in.nc"), spec, {});
    const InputFiles file({dir.file("in.nc")});
    const InputFiles memory = files_of(memory_of(spec, {}));
    std::string from_file = refusal_of([&] { nc2rec::prepare({}, units, file); });
    const std::string from_memory = refusal_of([&] { nc2rec::prepare({}, units, memory); });
    // Replaces every mention of the path, not just the first. The loop ends because the name put
    // in does not itself contain the path.
    for (std::size_t at; (at = from_file.find(dir.file("in.nc"))) != std::string::npos;)
      from_file.replace(at, dir.file("in.nc").size(), kMemoryPath);
    // Equal messages alone would also pass if both inputs were accepted, or both refused for some
    // other reason; this check ties the refusal to the cause the case sets up.
    EXPECT_NE(from_memory.find(r.says), std::string::npos) << from_memory;
    EXPECT_EQ(from_memory, from_file);
  }
}

// A description that does not hold together is refused as it is made; the
// values of a variable that are not held here are refused as they are read.
TEST(Nc2recMemory, ADatasetInMemoryRefusesWhatDoesNotHoldTogether) {
  struct Made {
    const char* what;
    std::vector<MemoryDimension> dims;
    std::vector<MemoryVariable> vars;
    const char* says;
  };
  // The shape {y, x} has 2 * 3 = 6 values. A variable may leave its values out, as "t" does in the
  // consistent case, and one without dimensions, like "w", holds exactly one.
  const std::vector<MemoryDimension> xy = {{"y", 2}, {"x", 3}};
  const Made made[] = {
      {"a dimension it lacks", xy, {{"v", {"y", "z"}}}, "dataset: \"v\": its dimension \"z\" is none of the dataset's"},
      {"values of another count", xy, {{"v", {"y", "x"}, {}, {1, 2, 3, 4, 5}}},
       "dataset: \"v\": it holds 5 values for its shape of 6"},
      {"two dimensions of one name", {{"y", 2}, {"y", 3}}, {}, "dataset: two dimensions are named \"y\""},
      {"two variables of one name", xy, {{"v", {"y"}}, {"v", {"x"}}}, "dataset: two variables are named \"v\""},
      {"whole numbers that are not", xy, {{"v", {"y"}, {{"level_code", MemoryNumbers{{1.0, 2.5}, true}}}}},
       "dataset: \"v\": its attribute level_code of whole numbers holds 2.5"},
      {"a consistent one", xy, {{"v", {"y", "x"}, {}, {1, 2, 3, 4, 5, 6}}, {"w", {}, {}, {7}}, {"t", {"x"}}}, ""},
  };
  for (const Made& m : made) {
    SCOPED_TRACE(m.what);
    // Only the constructor matters, so the dataset is dropped at once. An empty `says` means that
    // it must not throw.
    EXPECT_EQ(refusal_of([&] { static_cast<void>(MemoryDataset(kMemoryPath, m.dims, m.vars)); }), m.says);
  }

  // The temperature's values left out: found and described, not read.
  const nc2rec::UnitSystem units;
  NcSpec spec = Cf().spec();
  // The dimensions stay, so the variable keeps its shape and the search can still describe it; the
  // refusal comes only from read_raw.
  spec.var("ta").values.clear();
  const InputFiles memory = files_of(memory_of(spec, {}));
  const nc2rec::SourceFinder finder(memory, units);
  const std::vector<nc2rec::SourceVariable> ta = finder.find(nc2rec::query_for(nc2rec::Field::Temperature, ""), true);
  ASSERT_EQ(ta.size(), 1u);
  std::vector<real> raw, scratch;
  EXPECT_EQ(refusal_of([&] { ta[0].read_raw(2, raw, scratch, "time index 2"); }),
            "dataset: \"ta\": cannot read time index 2: the values of \"ta\" are not held here");
}

// One hyperslab of values in memory: every dimension's start and count.
TEST(Nc2recMemory, AHyperslabInMemoryIsTheValuesAtItsIndices) {
  std::vector<real> values(24);
  // Each value equals its own offset, so the expected ones can be worked out by hand: the slab
  // starting at {1, 1, 2} begins with 12 + 4 + 2 = 18.
  for (std::size_t c = 0; c < values.size(); ++c) values[c] = static_cast<real>(c);  // (k, j, i): 12k + 4j + i
  const MemoryDataset ds(kMemoryPath, {{"k", 2}, {"j", 3}, {"i", 4}}, {{"v", {"k", "j", "i"}, {}, values}});
  struct Slab {
    std::vector<std::size_t> start, count;
    std::vector<real> expected;
  };
  const Slab slabs[] = {
      {{1, 1, 2}, {1, 2, 2}, {18, 19, 22, 23}},
      {{0, 2, 0}, {2, 1, 3}, {8, 9, 10, 20, 21, 22}},
      {{0, 0, 3}, {2, 3, 1}, {3, 7, 11, 15, 19, 23}},
      {{1, 0, 0}, {1, 3, 4}, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
  };
  for (const Slab& s : slabs) {
    // read_slab gets a bare pointer and no size, so `expected` must have as many values as the
    // product of `count`; {2, 1, 3} needs 6.
    std::vector<real> got(s.expected.size());
    ds.read_slab(0, s.start, s.count, got.data(), "v");
    EXPECT_EQ(got, s.expected) << list(s.start);
  }
  std::vector<real> got(4);
  // Only j goes too far: 2 + 2 = 4 is past its length of 3, while k ends at 2 and i at 4, exactly
  // their lengths.
  EXPECT_EQ(refusal_of([&] { ds.read_slab(0, {1, 2, 2}, {1, 2, 2}, got.data(), "v"); }),
            "v: the hyperslab lies outside \"v\"");
}

}  // namespace
}  // namespace nephrun::testing
