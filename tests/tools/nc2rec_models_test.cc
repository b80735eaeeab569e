// nc2rec on files of other models, with the built tool as a child process:
// hybrid coefficients named by attributes of older files or by --hybrid,
// units given with --units where a file's are wrong, every problem of the
// inputs in one message, and why a time axis is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/nc_fixture.h"
#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

// Hybrid coefficients that are exact as A x 100000 Pa (multiples of 1/32),
// so that a file naming A and p0 and one naming ap hold the same levels.
const std::vector<double> kHyam = {0.03125, 0.0625, 0.125, 0.09375};

Cf hybrid_cf() {
  Cf cf;
  cf.levels = Levels::Hybrid;
  for (std::size_t k = 0; k < kHyam.size(); ++k) cf.ap[k] = kHyam[k] * 100000.0;
  return cf;
}

// The hybrid file of an older model: the coefficients hyam, hybm (and
// perhaps P0) as variables, the level coordinate without formula_terms.
NcSpec old_hybrid(const std::map<std::string, std::string>& level_attributes) {
  const Cf cf = hybrid_cf();
  NcSpec s = cf.spec();
  s.drop("ap");
  s.drop("b");
  s.vars.push_back({"hyam", {"lev"}, kHyam, {{"long_name", "hybrid A coefficient at layer midpoints"}}});
  s.vars.push_back({"hybm", {"lev"}, cf.b, {{"long_name", "hybrid B coefficient at layer midpoints"}}});
  NcVar& lev = s.var("lev");
  lev.text.erase("formula_terms");
  for (const auto& [att, value] : level_attributes) lev.text[att] = value;
  return s;
}

// Every file the tool wrote is the reference's.
void expect_same_history(const Conversion& got, const Conversion& reference) {
  for (const char* f : kWritten) EXPECT_EQ(read_file(got.file(f)), read_file(reference.file(f))) << f;
}

// A refusal: status 1, the message, nothing written.
void expect_refused(const Conversion& c, const std::string& message) {
  EXPECT_EQ(c.run.exit_code, 1) << c.run.err;
  EXPECT_NE(c.run.err.find("nc2rec: " + message), std::string::npos) << c.run.err;
  EXPECT_EQ(c.run.out, "");
  EXPECT_FALSE(file_exists(c.folder()));
}

// ---- Hybrid coefficients named by attributes or by --hybrid ------------------------

// Each way of naming the coefficients gives the history of the CF file
// with "ap: ap b: b ps: ps"; a p0 that is not given is 100000 Pa, and says
// so.
TEST(Nc2recModels, HybridCoefficientsNamedByAttributesOrTheOption) {
  const auto reference = convert(hybrid_cf().spec(), {});
  ASSERT_EQ(reference->run.exit_code, 0) << reference->run.err;
  const std::string p0_note = "nc2rec: note: in.nc: the level coordinate \"lev\": p0 taken as 100000 Pa ";
  struct Case {
    const char* what;
    std::function<NcSpec()> spec;
    std::vector<std::string> options;
    std::string note;  // "" for none
  };
  const std::map<std::string, std::string> named = {{"A_var", "hyam"}, {"B_var", "hybm"}};
  auto with_p0 = [](NcSpec s, double value, const char* units) {
    s.vars.push_back({"P0", {}, {value}, {{"units", units}}});
    return s;
  };
  auto plain = [] {
    NcSpec s = old_hybrid({});
    s.var("lev").text.erase("standard_name");
    return s;
  };
  const std::vector<Case> cases = {
      {"A_var, B_var and a P0_var of no variable",
       [] { return old_hybrid({{"A_var", "hyam"}, {"B_var", "hybm"}, {"P0_var", "P0"}}); },
       {},
       p0_note + "(its P0_var names \"P0\", which the file lacks)"},
      {"A_var and B_var alone", [&] { return old_hybrid(named); }, {}, p0_note + "(none is given)"},
      {"a P0 variable in hPa",
       [&] { return with_p0(old_hybrid({{"A_var", "hyam"}, {"B_var", "hybm"}, {"P0_var", "P0"}}), 1000.0, "hPa"); },
       {},
       ""},
      {"--hybrid on a level coordinate of no formula", plain, {"--hybrid", "hyam,hybm"}, p0_note + "(none is given)"},
      {"--hybrid with p0 in Pa", plain, {"--hybrid", "hyam,hybm,100000"}, ""},
      {"--hybrid with a p0 variable", [&] { return with_p0(plain(), 100000.0, "Pa"); }, {"--hybrid", "hyam,hybm,P0"},
       ""},
      {"--hybrid before the file's own formula_terms",
       [] {
         NcSpec s = old_hybrid({{"formula_terms", "sigma: lev ps: ps"}});
         s.var("lev").text["standard_name"] = "atmosphere_sigma_coordinate";
         return s;
       },
       {"--hybrid", "hyam,hybm"},
       p0_note + "(none is given)"},
      {"--hybrid on a level dimension that says nothing of itself",
       [] {
         // "nlev", of no attributes, is none of the dimensions nc2rec knows.
         NcSpec s = old_hybrid({});
         s.var("lev").text.clear();
         s.var("lev").name = "nlev";
         s.dims[1].first = "nlev";
         for (NcVar& v : s.vars) std::replace(v.dims.begin(), v.dims.end(), std::string("lev"), std::string("nlev"));
         return s;
       },
       {"--hybrid", "hyam,hybm,100000"},
       ""},
      {"an A in Pa without p0: the pressure part itself",
       [&] {
         NcSpec s = old_hybrid(named);
         NcVar& a = s.var("hyam");
         for (double& x : a.values) x *= 100000.0;
         a.text["units"] = "Pa";
         return s;
       },
       {},
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto c = convert(k.spec(), k.options);
    ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
    expect_same_history(*c, *reference);
    if (k.note.empty()) {
      EXPECT_EQ(c->run.err.find("p0 taken as"), std::string::npos) << c->run.err;
    } else {
      EXPECT_NE(c->run.err.find(k.note + "\n"), std::string::npos) << c->run.err;
    }
  }
  expect_program_runs(*convert(old_hybrid(named), {}));
}

TEST(Nc2recModels, HybridCoefficientsThatCannotBeUsedAreRefused) {
  struct Case {
    const char* what;
    std::function<void(NcSpec&)> edit;
    std::vector<std::string> options;
    std::string message;
  };
  const std::string lev = "in.nc: the level coordinate \"lev\"";
  const std::vector<Case> cases = {
      {"an A the file lacks", [](NcSpec&) {}, {"--hybrid", "hyax,hybm"},
       lev + ": --hybrid's A names \"hyax\", which the file lacks"},
      {"a P0 the file lacks", [](NcSpec&) {}, {"--hybrid", "hyam,hybm,P00"},
       lev + ": --hybrid's P0 names \"P00\", which the file lacks"},
      {"a B_var the file lacks", [](NcSpec& s) { s.var("lev").text = {{"A_var", "hyam"}, {"B_var", "hyb"}}; }, {},
       lev + ": its B_var names \"hyb\", which the file lacks"},
      {"an A of other levels",
       [](NcSpec& s) {
         s.dims.push_back({"ilev", 5});
         s.vars.push_back({"hyai", {"ilev"}, {0.0, 0.1, 0.2, 0.3, 0.4}});
       },
       {"--hybrid", "hyai,hybm"},
       lev + ": \"hyai\" has more than the 4 values it may have (its dimension \"ilev\" has 5)"},
      {"a P0 of no pressure",
       [](NcSpec& s) { s.vars.push_back({"P0", {}, {1.0}, {{"units", "m"}}}); },
       {"--hybrid", "hyam,hybm,P0"}, lev + " (P0) has the unit \"m\", which cannot be converted to Pa"},
      {"neither formula_terms nor attributes", [](NcSpec&) {}, {},
       lev + ": its formula_terms lack b (\"a: A b: B ps: PS p0: P0\" or \"ap: AP b: B ps: PS\"): name its "
             "coefficients with --hybrid A,B[,P0]"},
      {"levels of no known kind",
       [](NcSpec& s) { s.var("lev").text.erase("standard_name"); },
       {},
       lev + " is none of atmosphere_sigma_coordinate, atmosphere_hybrid_sigma_pressure_coordinate (standard_name "
             "with formula_terms) and pressure levels (units of pressure): name its coefficients with --hybrid "
             "A,B[,P0]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    NcSpec spec = old_hybrid({});
    k.edit(spec);
    expect_refused(*convert(spec, k.options), k.message);
  }
  for (const char* bad : {"hyam", "hyam,hybm,P0,x", "hyam,,P0", "hyam,hybm,-5", "hyam,hybm,1e400x"}) {
    SCOPED_TRACE(bad);
    const auto c = convert(old_hybrid({}), {"--hybrid", bad});
    EXPECT_EQ(c->run.exit_code, 2) << c->run.err;
    EXPECT_NE(c->run.err.find("--hybrid"), std::string::npos) << c->run.err;
    EXPECT_FALSE(file_exists(c->folder()));
  }
}

// ---- Units -----------------------------------------------------------------------------

// A unit that does not convert is refused with the unit the values fit;
// one that converts to values no such field has, while the values as they
// are fit another unit, is noted; --units gives the right one, for any
// variable, and the history is the one the right attribute gives.
TEST(Nc2recModels, UnitsGivenOnTheCommandLine) {
  Cf cf;
  const auto reference = convert(cf.spec(), {});
  ASSERT_EQ(reference->run.exit_code, 0) << reference->run.err;
  struct Case {
    const char* what;
    std::function<void(NcSpec&)> edit;
    std::string refused;  // "" when converted
    std::string note;     // on standard error, converted or not
    std::vector<std::string> fix;  // options that give the reference's history
  };
  const std::vector<Case> cases = {
      {"kelvin labelled C (coulomb)",
       [](NcSpec& s) { s.var("ta").text["units"] = "C"; },
       "in.nc: \"ta\" (air temperature) has the unit \"C\", which cannot be converted to K; its values, 230 ... "
       "291, fit K: give --units ta=K if that is their unit",
       "", {"--units", "ta=K"}},
      {"kelvin labelled degC",
       [](NcSpec& s) { s.var("ta").text["units"] = "degC"; },
       "",
       "nc2rec: note: in.nc: \"ta\" (air temperature) in \"degC\" reads 503.15 ... 564.15 K; its values, 230 ... "
       "291, fit K: give --units ta=K if that is their unit",
       {"--units", "ta=K"}},
      {"no units at all",
       [](NcSpec& s) { s.var("ta").text.erase("units"); },
       "in.nc: \"ta\" (air temperature) has no units attribute; its values, 230 ... 291, fit K: give --units "
       "ta=K if that is their unit",
       "", {"--units", "ta=K"}},
      {"a unit nothing fits",
       [](NcSpec& s) {
         s.var("ta").text["units"] = "C";
         for (double& v : s.var("ta").values) v += 1000.0;
       },
       "in.nc: \"ta\" (air temperature) has the unit \"C\", which cannot be converted to K; give --units ta=UNIT "
       "if you know it",
       "", {}},
      {"hectopascals labelled Pa",
       [](NcSpec& s) {
         for (double& v : s.var("ps").values) v /= 100.0;
       },
       "",
       "nc2rec: note: in.nc: \"ps\" (surface pressure) in \"Pa\" reads 980 ... 1005 Pa; its values, 980 ... "
       "1005, fit hPa: give --units ps=hPa if that is their unit",
       {"--units", "ps=hPa"}},
      {"a land fraction in percent labelled 1",
       [](NcSpec& s) {
         for (double& v : s.var("sftlf").values) v *= 100.0;
       },
       "in.nc: \"sftlf\" (land fraction) holds 100 at step 0",
       "nc2rec: note: in.nc: \"sftlf\" (land fraction) in \"1\" reads 0 ... 100 1; its values, 0 ... 100, fit %: "
       "give --units sftlf=% if that is their unit",
       {"--units", "sftlf=%"}},
      {"small negative humidities, as models leave them: no other unit",
       [](NcSpec& s) {
         s.var("hus").values[5] = -0.002;
         s.var("hus").text["units"] = "kg kg-1";
       },
       "", "", {}},
      {"a time axis in a unit of no date",
       [](NcSpec& s) { s.var("time").text = {{"units", "hours"}}; },
       "in.nc: \"ta\": its dimension \"time\" is none of time, level, latitude and longitude: it has the units "
       "\"hours\", not \"<unit> since <date>\"",
       "", {"--units", "time=hours since 2000-01-01 00:00:00"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    NcSpec spec = cf.spec();
    k.edit(spec);
    const auto c = convert(spec, {});
    if (k.refused.empty()) {
      EXPECT_EQ(c->run.exit_code, 0) << c->run.err;
    } else {
      expect_refused(*c, k.refused);
    }
    if (!k.note.empty()) {
      EXPECT_NE(c->run.err.find(k.note + "\n"), std::string::npos) << c->run.err;
    } else if (k.refused.empty()) {
      EXPECT_EQ(c->run.err.find("fit"), std::string::npos) << c->run.err;
    }
    if (k.fix.empty()) continue;
    const auto fixed = convert(spec, k.fix);
    ASSERT_EQ(fixed->run.exit_code, 0) << fixed->run.err;
    EXPECT_EQ(fixed->run.err.find("fit"), std::string::npos) << fixed->run.err;
    expect_same_history(*fixed, *reference);
  }
}

TEST(Nc2recModels, UnitsOptionsThatNameNothingAreRefused) {
  Cf cf;
  const auto missing = convert(cf.spec(), {"--units", "tas=K", "--units", "ta=K", "--units", "pr=mm"});
  expect_refused(*missing, "--units names pr, tas, which no input file has");
  for (const char* bad : {"ta", "=K", "ta="}) {
    SCOPED_TRACE(bad);
    const auto c = convert(cf.spec(), {"--units", bad});
    EXPECT_EQ(c->run.exit_code, 2) << c->run.err;
    EXPECT_NE(c->run.err.find("--units is VAR=UNIT"), std::string::npos) << c->run.err;
  }
}

// ---- Every problem in one message ------------------------------------------------------

// The file of another model that once took five rounds: temperature in
// "C", levels of no formula, no humidity, no surface pressure and no land
// fraction are named together, with the status of one such refusal.
TEST(Nc2recModels, EveryProblemOfTheInputsInOneMessage) {
  NcSpec spec = old_hybrid({});
  spec.var("ta").text["units"] = "C";
  for (const char* v : {"hus", "ps", "sftlf"}) spec.drop(v);
  const auto c = convert(spec, {});
  const std::string lev = "in.nc: the level coordinate \"lev\": its formula_terms lack b";
  const std::vector<std::string> lines = {
      "nc2rec: the input files have 5 problems:",
      "nc2rec: " + lev,
      "nc2rec: no specific humidity: no variable with",
      "nc2rec: no surface pressure: no variable with",
      "nc2rec: no ground cover: no variable with the standard name land_area_fraction",
      "nc2rec: in.nc: \"ta\" (air temperature) has the unit \"C\", which cannot be converted to K; its values",
  };
  expect_refused(*c, "the input files have 5 problems:");
  const std::vector<std::string> err = split_lines(c->run.err);
  ASSERT_EQ(err.size(), lines.size()) << c->run.err;
  for (std::size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(err[k].rfind(lines[k], 0), 0u) << err[k];

  // Mended one by one, the count goes down, and the last is the message of
  // a single refusal.
  const auto fewer = convert(spec, {"--units", "ta=K", "--hybrid", "hyam,hybm", "--gc-constant", "water"});
  expect_refused(*fewer, "the input files have 2 problems:");
  spec.vars.push_back(Cf().spec().var("hus"));
  const auto one = convert(spec, {"--units", "ta=K", "--hybrid", "hyam,hybm", "--gc-constant", "water"});
  expect_refused(*one, "no surface pressure: no variable with");
  EXPECT_EQ(one->run.err.find("problems"), std::string::npos) << one->run.err;
}

// ---- Why a time axis is refused ----------------------------------------------------------

TEST(Nc2recModels, ATimeAxisThatIsRefusedSaysWhy) {
  struct Case {
    const char* what;
    std::function<void(Cf&, NcSpec&)> edit;
    std::string message;
  };
  const std::string give = " (give them with --units time=\"UNIT since DATE\")";
  const std::vector<Case> cases = {
      {"one time in Month",
       [](Cf& cf, NcSpec& s) {
         cf.time = {0.0};
         s = cf.spec();
         s.var("time").text = {{"units", "Month"}};
       },
       "in.nc: \"ta\" (air temperature) has no time axis: its dimension \"time\" has the units \"Month\", not "
       "\"<unit> since <date>\"" +
           give},
      {"three times in Month",
       [](Cf&, NcSpec& s) { s.var("time").text = {{"units", "Month"}}; },
       "in.nc: \"ta\": its dimension \"time\" is none of time, level, latitude and longitude: it has the units "
       "\"Month\", not \"<unit> since <date>\"" +
           give},
      {"a time of no units",
       [](Cf& cf, NcSpec& s) {
         cf.time = {0.0};
         s = cf.spec();
         s.var("time").text.clear();
       },
       "in.nc: \"ta\" (air temperature) has no time axis: its dimension \"time\" has a coordinate variable "
       "without units" +
           give},
      {"no time dimension",
       [](Cf&, NcSpec& s) {
         for (NcVar& v : s.vars) std::erase(v.dims, "time");
         s.drop("time");
         s.dims.erase(s.dims.begin());
         for (const char* v : {"ta", "hus", "ps", "siconc"}) s.var(v).values.resize(s.var(v).values.size() / 3);
       },
       "in.nc: \"ta\" (air temperature) has no time axis: none of its dimensions is one (a coordinate variable "
       "with the units \"<unit> since <date>\", the standard name time or the axis T)"},
      {"humidity without a time axis",
       [](Cf&, NcSpec& s) {
         NcVar& q = s.var("hus");
         std::erase(q.dims, "time");
         q.values.resize(q.values.size() / 3);
       },
       "in.nc: \"hus\" has no time axis: none of its dimensions is one"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Cf cf;
    NcSpec spec = cf.spec();
    k.edit(cf, spec);
    expect_refused(*convert(spec, {}), k.message);
  }
}

}  // namespace
}  // namespace nephrun::testing
