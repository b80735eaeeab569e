// The dataset layout without any file format: what build_layout lays out
// for a few record files, the fields FieldReader decodes in any order and on
// any thread, and the users' choices mapped into layout options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <thread>

#include "common/dataset.h"
#include "common/describe.h"
#include "common/recfile.h"
#include "jobctl/namewords.h"
#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

using tools::DataVariable;
using tools::DatasetLayout;
using tools::FieldReader;

// Each stored row has five points, the last repeating the first longitude, so a field has 4 x 3 =
// 12 distinct values. The literal 12s in the tests below follow from these two numbers.
constexpr std::int64_t kIlg = 5, kIlat = 3;

// "TEMP" at two levels in steps 0 and 6 (level 200 missing in step 6), and
// "LNSP" in both steps, in one file; the layer blocks in another.
struct Files {
  TempDir dir;
  // Both are indexed in the order the records are pushed. fields holds TEMP at levels 100 and 200
  // and LNSP for step 0 (0, 1, 2), then TEMP at level 100 and LNSP for step 6 (3, 4); blocks holds
  // levels 901 to 903.
  std::vector<std::vector<double>> fields, blocks;
  Files() {
    std::vector<FieldSpec> f;
    for (std::int64_t step : {0, 6}) {
      for (std::int64_t level : {100, 200}) {
        // This leaves a hole rather than shortening the level axis: level 200 still exists because
        // step 0 has it.
        if (step == 6 && level == 200) continue;
        // The level and step terms keep the fields apart: point (0, 0) is 260 at level 100, 270 at
        // level 200 and 266 at level 100 in step 6. A field read from the wrong place therefore
        // cannot pass for the right one.
        f.push_back({.step = step, .name = "TEMP", .level = level, .dim1 = kIlg, .dim2 = kIlat,
                     .values = grid_values(kIlg, kIlat, [&](std::int64_t r, std::int64_t i) {
                       return 250.0 + static_cast<double>(level) / 10 + r + 0.25 * i + step;
                     })});
      }
      f.push_back({.step = step, .name = "LNSP", .dim1 = kIlg, .dim2 = kIlat,
                   .values = grid_values(kIlg, kIlat, [&](std::int64_t r, std::int64_t i) {
                     return 6.9 + 0.01 * (r + i) + 0.001 * step;
                   })});
    }
    // The tests compare with the values write_records returns, not with the formulas above.
    fields = write_records(dir.file("a.rec"), f);
    std::vector<FieldSpec> b;
    for (std::int64_t level : {901, 902, 903})
      b.push_back({.name = "ICLD", .level = level, .dim1 = kIlg, .dim2 = kIlat,
                   .values = grid_values(kIlg, kIlat, [&](std::int64_t r, std::int64_t i) {
                     return 0.1 * static_cast<double>(level - 900) + 0.01 * (r * 4 + i);
                   })});
    blocks = write_records(dir.file("b.rec"), b);
  }
  tools::LayoutOptions options() const { return {.inputs = {dir.file("a.rec"), dir.file("b.rec")}}; }
  // A stored field without its repeated longitude.
  static std::vector<double> distinct(const std::vector<double>& stored) {
    // Row r starts at r * 5 in the stored field, and i stops at 3, so the fifth point of each row
    // is left out.
    std::vector<double> v;
    for (std::int64_t r = 0; r < kIlat; ++r)
      for (std::int64_t i = 0; i + 1 < kIlg; ++i) v.push_back(stored[static_cast<std::size_t>(r * kIlg + i)]);
    return v;
  }
};

// The failure is recorded without ending the test, so a missing name gives index 0 and the caller
// goes on with the first variable.
std::size_t index_of(const DatasetLayout& d, const std::string& name) {
  for (std::size_t i = 0; i < d.variables.size(); ++i)
    if (d.variables[i].name == name) return i;
  ADD_FAILURE() << "no variable " << name;
  return 0;
}

TEST(DatasetLayout, DimensionsCoordinatesAndVariablesOfTheFiles) {
  Files f;
  tools::start_tool();
  const DatasetLayout d = tools::build_layout(f.options());
  std::vector<std::string> dims;
  for (const tools::Dimension& dim : d.dimensions) dims.push_back(dim.name + "=" + std::to_string(dim.length));
  EXPECT_EQ(dims, (std::vector<std::string>{"step=2", "level=2", "block=3", "lat=3", "lon=4", "bnds=2"}));
  EXPECT_EQ(d.steps, (std::vector<integer>{0, 6}));
  std::vector<std::string> names;
  for (const DataVariable& v : d.variables) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"TEMP", "LNSP", "ICLD_block"}));
  const DataVariable& temp = *d.variable("TEMP");
  EXPECT_EQ(temp.dimensions, (std::vector<std::string>{"step", "level", "lat", "lon"}));
  EXPECT_EQ(temp.present, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(d.coordinate("level")->values, (std::vector<double>{100 * 0.001, 200 * 0.001}));
  EXPECT_EQ(d.coordinate("block")->values, (std::vector<double>{1, 2, 3}));
  // Every field once, in the order of the files.
  EXPECT_EQ(d.file_order.size(), 8u);

  // With a coordinate: "ps" from "LNSP" next to it in the file order, and
  // the eta coefficients.
  tools::LayoutOptions o = f.options();
  o.coordinate = tools::RunCoordinate{nc4to8(" ETA"), 500.0, 1};
  o.timed = true;
  o.time_step = 600.0;
  const DatasetLayout c = tools::build_layout(o);
  EXPECT_EQ(c.coordinate("time")->values, (std::vector<double>{0.0, 3600.0}));
  const DataVariable& ps = *c.variable("ps");
  EXPECT_EQ(ps.transform, tools::ValueTransform::ExpHectopascalToPascal);
  EXPECT_EQ(c.file_order.size(), 10u);
  ASSERT_NE(c.coordinate("ap"), nullptr);
  ASSERT_NE(c.coordinate("ap_bnds"), nullptr);
  EXPECT_EQ(c.coordinate("ap_bnds")->values.front(), 500.0);
  EXPECT_TRUE(c.warnings.empty()) << c.warnings.front();
}

// Fields read in reverse file order, and decoded on other threads, are the
// stored values; the missing field is the fill value; ps is exp(LNSP) x 100.
TEST(DatasetLayout, FieldsReadInAnyOrderAndDecodedOnAnyThread) {
  Files f;
  tools::start_tool();
  tools::LayoutOptions o = f.options();
  // Without a coordinate the layout would have no ps, and index_of would report a failure.
  o.coordinate = tools::RunCoordinate{nc4to8(" ETA"), 500.0, 1};
  const DatasetLayout d = tools::build_layout(o);
  const std::size_t temp = index_of(d, "TEMP"), lnsp = index_of(d, "LNSP"), ps = index_of(d, "ps"),
                    blocks = index_of(d, "ICLD_block");
  // time and level are positions on the axes, not step numbers or level codes: {temp, 1, 1} is
  // step 6 at level 200.
  struct Want {
    std::size_t variable, time, level;
    std::vector<double> values;
  };
  std::vector<double> ps0;
  // The same LNSP record that the lnsp entry below reads. EXPECT_EQ on doubles needs the product
  // formed just as the decoder forms it.
  for (double v : Files::distinct(f.fields[2])) ps0.push_back(std::exp(v) * 100.0);
  const std::vector<Want> wants = {
      {blocks, 0, 2, Files::distinct(f.blocks[2])},
      {ps, 0, 0, ps0},
      {temp, 1, 1, std::vector<double>(12, d.variables[temp].fill_value)},
      {temp, 1, 0, Files::distinct(f.fields[3])},
      {lnsp, 0, 0, Files::distinct(f.fields[2])},
      {temp, 0, 1, Files::distinct(f.fields[1])},
      {temp, 0, 0, Files::distinct(f.fields[0])},
  };
  // One reader serves the whole list, which goes backwards and changes file, so a read that relied
  // on where the last one stopped would show up here.
  FieldReader reader(d);
  for (const Want& w : wants) {
    std::vector<double> got(12);
    reader.read(w.variable, w.time, w.level, got.data());
    EXPECT_EQ(got, w.values) << d.variables[w.variable].name << " " << w.time << " " << w.level;
    // read_packed and decode_field split the work of read in two: the record is fetched here and
    // decoded on the thread below. The missing field takes this path too and must still come out
    // as fill values.
    std::vector<integer> record;
    reader.read_packed(w.variable, w.time, w.level, record);
    std::vector<double> elsewhere(12);
    // Joined at once, so record and elsewhere are never used by two threads at the same time;
    // scratch belongs to the decoding thread.
    std::thread([&] {
      std::vector<real> scratch;
      tools::decode_field(d, w.variable, record, scratch, elsewhere.data());
    }).join();
    EXPECT_EQ(elsewhere, w.values);
  }
}

// One reader serves several threads at once: every field read by four
// threads, each in its own order, is what one thread reads alone.
TEST(DatasetLayout, OneReaderReadsFromThreadsAtOnce) {
  Files f;
  tools::start_tool();
  const DatasetLayout d = tools::build_layout(f.options());
  // Const and shared by reference: all the threads below call read on this one object.
  const FieldReader reader(d);
  std::vector<std::vector<double>> alone;
  for (const tools::FieldPlace& p : d.file_order) {
    alone.emplace_back(d.lat * d.lon);
    reader.read(p.variable, p.time, p.level, alone.back().data());
  }
  // Sized before any thread starts, so the outer vector never moves while the threads write. Each
  // thread touches only its own together[t].
  std::vector<std::vector<std::vector<double>>> together(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < together.size(); ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      together[t].assign(d.file_order.size(), std::vector<double>(d.lat * d.lon));
      // Each round overwrites the same slots, so the comparison sees the last round.
      for (int round = 0; round < 50; ++round) {
        for (std::size_t k = 0; k < d.file_order.size(); ++k) {
          const std::size_t n = d.file_order.size();
          // With n = 8, thread 1 visits 0, 7, 6 ... 1 and thread 2 visits 2, 3 ... 7, 0, 1. Each
          // order covers every index once, and results are stored by i, so they line up with
          // alone.
          const std::size_t i = (t + (t % 2 == 1 ? n - 1 - k : k)) % n;  // reversed or not, rotated by t
          const tools::FieldPlace& p = d.file_order[i];
          reader.read(p.variable, p.time, p.level, together[t][i].data());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& got : together) EXPECT_EQ(got, alone);
}

// The choices of a tool or a function mapped into layout options: values
// out of range and choices that do not go together are ChoiceErrors named
// in the caller's own spelling; cards that cannot be read are not.
TEST(LayoutChoices, RefusedInTheCallersSpelling) {
  using tools::LayoutChoices;
  const LayoutChoices::Spelling keywords{"time_step", "start", "cards", "coord", "lid", "lay", "calendar",
                                         "plain_sigma"};
  struct Case {
    std::function<void(LayoutChoices&)> choose;
    std::string option_error, keyword_error;
  };
  const std::vector<Case> cases = {
      {[](LayoutChoices& c) { c.time_step = 0.0; }, "--time-step must be above 0", "time_step must be above 0"},
      {[](LayoutChoices& c) { c.time_step = INFINITY; }, "--time-step must be above 0", "time_step must be above 0"},
      {[](LayoutChoices& c) { c.time_step = 60.0, c.start = "2000-1-1"; },
       "--start is \"YYYY-MM-DD\", \"YYYY-MM-DD hh:mm:ss\" or \"YYYY-MM-DDThh:mm:ss[Z]\", not \"2000-1-1\"",
       "start is \"YYYY-MM-DD\", \"YYYY-MM-DD hh:mm:ss\" or \"YYYY-MM-DDThh:mm:ss[Z]\", not \"2000-1-1\""},
      {[](LayoutChoices& c) { c.time_step = 60.0, c.start = "2001-02-29"; },
       "--start: 2001-02-29 is not a date of the proleptic_gregorian calendar",
       "start: 2001-02-29 is not a date of the proleptic_gregorian calendar"},
      {[](LayoutChoices& c) { c.time_step = 60.0, c.calendar = "360_day", c.start = "2000-01-31"; },
       "--start: 2000-01-31 is not a date of the 360_day calendar",
       "start: 2000-01-31 is not a date of the 360_day calendar"},
      {[](LayoutChoices& c) { c.time_step = 60.0, c.calendar = "lunar"; },
       "--calendar has the calendar \"lunar\", which is none of standard, gregorian, proleptic_gregorian, julian, "
       "noleap, 365_day, all_leap, 366_day, 360_day",
       "calendar has the calendar \"lunar\", which is none of standard, gregorian, proleptic_gregorian, julian, "
       "noleap, 365_day, all_leap, 366_day, 360_day"},
      {[](LayoutChoices& c) { c.time_step = 60.0, c.calendar = ""; }, "--calendar names no calendar",
       "calendar names no calendar"},
      {[](LayoutChoices& c) { c.plain_sigma = true; },
       "--plain-sigma goes with the sigma coordinate (SIG, from --cards or --coord)",
       "plain_sigma goes with the sigma coordinate (SIG, from cards or coord)"},
      {[](LayoutChoices& c) { c.coord = "ETA", c.lid = 5.0, c.plain_sigma = true; },
       "--plain-sigma goes with the sigma coordinate (SIG, from --cards or --coord)",
       "plain_sigma goes with the sigma coordinate (SIG, from cards or coord)"},
      {[](LayoutChoices& c) { c.cards = "cards", c.lid = 5.0; },
       "--cards gives the coordinate: --coord, --lid and --lay go without it",
       "cards gives the coordinate: coord, lid and lay go without it"},
      {[](LayoutChoices& c) { c.coord = "ETA"; }, "--coord and --lid go together", "coord and lid go together"},
      {[](LayoutChoices& c) { c.lay = 1; }, "--lay goes with --coord and --lid", "lay goes with coord and lid"},
      {[](LayoutChoices& c) { c.coord = "ETA", c.lid = NAN; }, "--lid is a pressure in Pa, 0 or above",
       "lid is a pressure in Pa, 0 or above"},
      {[](LayoutChoices& c) { c.coord = "ETA", c.lid = 5.0, c.lay = 5; }, "--lay is an interface rule 0 ... 4",
       "lay is an interface rule 0 ... 4"},
      {[](LayoutChoices& c) { c.coord = "XX", c.lid = 5.0; },
       "the vertical coordinate is SIG, ET10, ETA, ET15 or ET16, not \"XX\"",
       "the vertical coordinate is SIG, ET10, ETA, ET15 or ET16, not \"XX\""},
      {[](LayoutChoices& c) { c.lat = "polar"; }, "the latitude grid is \"gaussian\" or \"equal\", not \"polar\"",
       "the latitude grid is \"gaussian\" or \"equal\", not \"polar\""},
  };
  for (const Case& c : cases) {
    for (bool keyword : {false, true}) {
      LayoutChoices choices;
      if (keyword) choices.spelling = keywords;
      c.choose(choices);
      try {
        tools::layout_options(choices);
        ADD_FAILURE() << "taken: " << c.option_error;
      } catch (const tools::ChoiceError& e) {
        EXPECT_EQ(std::string(e.what()), keyword ? c.keyword_error : c.option_error);
      }
    }
  }
  LayoutChoices missing;
  missing.cards = "/nonexistent/cards";
  try {
    tools::layout_options(missing);
    ADD_FAILURE() << "read";
  } catch (const tools::ChoiceError&) {
    ADD_FAILURE() << "a usage error";
  } catch (const tools::ToolError&) {
  }

  LayoutChoices given;
  given.coord = "SIG";
  given.lid = 0.0;
  given.lay = 2;
  given.time_step = 900.0;
  given.start = "2000-01-02";
  given.lat = "equal";
  const tools::LayoutOptions o = tools::layout_options(given);
  ASSERT_TRUE(o.coordinate);
  EXPECT_EQ(o.coordinate->icoord, nc4to8(" SIG"));
  EXPECT_EQ(o.coordinate->plid, 1.0E-10);  // floored as the program floors it
  EXPECT_EQ(o.coordinate->lay, std::optional<integer>(2));
  EXPECT_TRUE(o.timed);
  EXPECT_EQ(o.time_step, 900.0);
  EXPECT_EQ(o.start, "2000-01-02 00:00:00");
  EXPECT_EQ(o.grid, tools::LatitudeGrid::Equal);
  EXPECT_FALSE(o.blocks_known);
}

// The text attribute `name` of a layout's attribute list ("<none>" without).
std::string text_of(const std::vector<tools::Attribute>& attributes, const std::string& name) {
  for (const tools::Attribute& a : attributes)
    if (a.name == name) return std::get<std::string>(a.value);
  return "<none>";
}

// A start or a calendar without a time step: one step is laid out at the
// start (no model time step); more steps are refused in the caller's
// spelling, as a usage error.
TEST(LayoutChoices, AStartWithoutATimeStepIsTheTimeOfOneStep) {
  Files f;
  struct Case {
    std::optional<std::string> start, calendar;
    std::string units, calendar_taken, option_error, keyword_error;
  };
  const std::vector<Case> cases = {
      {"2000-01-01", {}, "seconds since 2000-01-01 00:00:00", "proleptic_gregorian",
       "--start goes with a time step (--time-step, or the cards' time step)",
       "start goes with a time step (time_step, or the cards' time step)"},
      {"1850-02-01T06:00:00", "noleap", "seconds since 1850-02-01 06:00:00", "noleap",
       "--start goes with a time step (--time-step, or the cards' time step)",
       "start goes with a time step (time_step, or the cards' time step)"},
      {{}, "360_day", "seconds since 0001-01-01 00:00:00", "360_day",
       "--calendar goes with a time step (--time-step, or the cards' time step)",
       "calendar goes with a time step (time_step, or the cards' time step)"},
  };
  const tools::LayoutChoices::Spelling keywords{"time_step", "start", "cards", "coord", "lid", "lay", "calendar", "plain_sigma"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.value_or("no start"));
    tools::LayoutChoices choices;
    choices.start = c.start;
    choices.calendar = c.calendar;
    tools::LayoutOptions o = tools::layout_options(choices);
    o.inputs = {f.dir.file("b.rec")};  // step 0 only
    const DatasetLayout one = tools::build_layout(o);
    const tools::CoordinateVariable* time = one.coordinate("time");
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->values, std::vector<double>{0.0});
    EXPECT_EQ(text_of(time->attributes, "units"), c.units);
    EXPECT_EQ(text_of(time->attributes, "calendar"), c.calendar_taken);
    for (const tools::Attribute& a : time->attributes) EXPECT_NE(a.name, "model_time_step");
    for (bool keyword : {false, true}) {
      if (keyword) choices.spelling = keywords;
      tools::LayoutOptions more = tools::layout_options(choices);
      more.inputs = {f.dir.file("a.rec")};  // several steps
      try {
        tools::build_layout(more);
        ADD_FAILURE() << "laid out";
      } catch (const tools::ChoiceError& e) {
        EXPECT_EQ(std::string(e.what()), keyword ? c.keyword_error : c.option_error);
      }
    }
  }
}

// A start date in the time axis' calendar: the forms taken (ISO 8601 with
// "T" and "Z" among them), the dates each CF calendar has and has not, and
// the calendar attribute the axis carries.
TEST(LayoutChoices, StartDatesOfTheirCalendar) {
  struct Case {
    std::optional<std::string> calendar;
    std::string start;
    std::string taken;  // the axis' start, "" when refused
  };
  const std::vector<Case> cases = {
      // The default: the proleptic Gregorian calendar.
      {{}, "2000-02-29", "2000-02-29 00:00:00"},
      {{}, "1900-02-29", ""},
      {{}, "2001-02-30", ""},
      {{}, "2000-13-01", ""},
      {{}, "2000-00-10", ""},
      {{}, "2000-01-00", ""},
      {{}, "0000-01-01", ""},
      {{}, "1582-10-10", "1582-10-10 00:00:00"},
      {{}, "1850-01-01T00:00:00", "1850-01-01 00:00:00"},
      {{}, "1850-01-01T06:30:15Z", "1850-01-01 06:30:15"},
      {{}, "1850-01-01 23:59:59", "1850-01-01 23:59:59"},
      {{}, "1850-01-01 24:00:00", ""},
      {{}, "1850-01-01 12:60:00", ""},
      {{}, "1850-01-01 12:00:60", ""},
      {{}, "1850-01-01T00:00", ""},
      {{}, "1850-01-01Z", ""},
      {{}, "1850-01-01 00:00:00Z", ""},
      {{}, "1850-01-01t00:00:00", ""},
      // The mixed Julian/Gregorian calendar, by either name.
      {"standard", "1582-10-04", "1582-10-04 00:00:00"},
      {"standard", "1582-10-10", ""},
      {"gregorian", "1582-10-05", ""},
      {"gregorian", "1582-10-15", "1582-10-15 00:00:00"},
      {"standard", "1500-02-29", "1500-02-29 00:00:00"},
      {"standard", "1900-02-29", ""},
      {"proleptic_gregorian", "1500-02-29", ""},
      {"julian", "1900-02-29", "1900-02-29 00:00:00"},
      {"julian", "1582-10-10", "1582-10-10 00:00:00"},
      {"noleap", "2000-02-29", ""},
      {"365_day", "2001-02-28T12:00:00Z", "2001-02-28 12:00:00"},
      {"all_leap", "2001-02-29", "2001-02-29 00:00:00"},
      {"366_day", "2001-02-30", ""},
      {"360_day", "2001-02-30", "2001-02-30 00:00:00"},
      {"360_day", "2001-01-31", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calendar.value_or("(default)") + " " + c.start);
    tools::LayoutChoices choices;
    choices.time_step = 60.0;
    choices.calendar = c.calendar;
    choices.start = c.start;
    try {
      const tools::LayoutOptions o = tools::layout_options(choices);
      EXPECT_EQ(o.start, c.taken);
      EXPECT_EQ(o.calendar, c.calendar.value_or("proleptic_gregorian"));
    } catch (const tools::ChoiceError& e) {
      EXPECT_EQ(c.taken, "") << e.what();
    }
  }

  // The calendar's name as CF writes it, on the time axis.
  Files f;
  tools::start_tool();
  for (const auto& [given, written] : std::vector<std::pair<std::string, std::string>>{
           {"NoLeap", "noleap"}, {" 360_day ", "360_day"}, {"366_day", "366_day"}}) {
    tools::LayoutChoices choices;
    choices.time_step = 60.0;
    choices.calendar = given;
    tools::LayoutOptions o = tools::layout_options(choices);
    o.inputs = f.options().inputs;
    const DatasetLayout d = tools::build_layout(o);
    EXPECT_EQ(text_of(d.coordinate("time")->attributes, "calendar"), written);
    EXPECT_EQ(text_of(d.coordinate("time")->attributes, "units"), "seconds since 0001-01-01 00:00:00");
  }
}

// Record files of "TEMP" at the level codes, and "LNSP", in one step.
std::string levels_file(const TempDir& dir, const std::vector<std::int64_t>& codes) {
  std::vector<FieldSpec> f;
  for (std::int64_t code : codes)
    f.push_back({.name = "TEMP", .level = code, .dim1 = kIlg, .dim2 = kIlat, .values = std::vector<double>(15, 250.0)});
  f.push_back({.name = "LNSP", .dim1 = kIlg, .dim2 = kIlat, .values = std::vector<double>(15, 6.9)});
  write_records(dir.file("levels.rec"), f);
  return dir.file("levels.rec");
}

// The level coordinate holds the decimals the codes stand for (the nearest
// doubles), for positive codes and for the negative codes of small values;
// the formula terms and bounds stay those of the program's own values (code
// x 0.001) through its routines: with sigma in its hybrid form b is the
// program's sigma, so that ap + b x ps is the program's pressure exactly.
TEST(DatasetLayout, LevelCoordinateIsTheCodesDecimalAndTheTermsTheProgramsValues) {
  struct Code {
    std::int64_t code;
    double decimal;
  };
  const std::vector<Code> codes = {{695, 0.695},       {10, 0.01},         {995, 0.995},      {1000, 1.0},
                                   {0, 0.0},           {-1500, 0.0005},    {-5, 0.00005},     {-2010, 0.000001},
                                   {-97999, 999e-102}, {-1000, 0.0}};
  for (const Code& c : codes) EXPECT_EQ(tools::level_coordinate(c.code), c.decimal) << c.code;
  // The case users met: the program's value of code 695 is not 0.695.
  EXPECT_NE(tools::level_value(695), 0.695);

  TempDir dir;
  const std::vector<std::int64_t> levels = {-1500, 10, 695, 701, 995};
  const std::string file = levels_file(dir, levels);
  tools::start_tool();
  std::vector<double> decimal, program;
  for (std::int64_t code : levels) {
    decimal.push_back(tools::level_coordinate(code));
    program.push_back(tools::level_value(code));
  }
  for (const char* coord : {" SIG", " ETA"}) {
    SCOPED_TRACE(coord);
    const tools::RunCoordinate rc{nc4to8(coord), 500.0, 1};
    const tools::LayoutOptions o{.inputs = {file}, .coordinate = rc};
    const DatasetLayout d = tools::build_layout(o);
    EXPECT_EQ(d.coordinate("level")->values, decimal);
    const tools::LevelCoefficients k = tools::level_coefficients(rc, program);
    EXPECT_EQ(d.coordinate("ap")->values, k.level_a);
    EXPECT_EQ(d.coordinate("b")->values, k.level_b);
    if (std::string(coord) == " SIG") {
      EXPECT_EQ(k.level_b, program);
      EXPECT_EQ(k.level_a, std::vector<double>(levels.size(), 0.0));
    }
    std::vector<double> level_bnds, b_bnds;
    for (std::size_t l = 0; l < levels.size(); ++l) {
      level_bnds.insert(level_bnds.end(), {l == 0 ? k.lid_value : k.interface_value[l - 1], k.interface_value[l]});
      b_bnds.insert(b_bnds.end(), {l == 0 ? 0.0 : k.interface_b[l - 1], k.interface_b[l]});
    }
    EXPECT_EQ(d.coordinate("level_bnds")->values, level_bnds);
    EXPECT_EQ(d.coordinate("b_bnds")->values, b_bnds);
  }
}

// Sigma levels: the hybrid form by default (ap = 0, b = sigma, with their
// bounds, as cdo's ml2pl reads), or the plain sigma coordinate on request,
// whose sigma term holds the program's values as b does.
TEST(DatasetLayout, SigmaAsAHybridCoordinateUnlessPlainIsAsked) {
  TempDir dir;
  const std::string file = levels_file(dir, {100, 500, 900});
  tools::start_tool();
  struct Case {
    bool plain;
    std::string standard_name, formula_terms, bounds_terms;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {false, "atmosphere_hybrid_sigma_pressure_coordinate", "ap: ap b: b ps: ps", "ap: ap_bnds b: b_bnds ps: ps",
       {"ap", "b", "ap_bnds", "b_bnds", "level_bnds"}, {"ptop"}},
      {true, "atmosphere_sigma_coordinate", "sigma: sigma ps: ps ptop: ptop", "sigma: level_bnds ps: ps ptop: ptop",
       {"ptop", "sigma", "level_bnds"}, {"ap", "b", "ap_bnds", "b_bnds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain ? "plain" : "hybrid");
    const tools::LayoutOptions o{
        .inputs = {file}, .coordinate = tools::RunCoordinate{nc4to8(" SIG"), 1.0E-10, 2}, .plain_sigma = c.plain};
    const DatasetLayout d = tools::build_layout(o);
    const auto& level = d.coordinate("level")->attributes;
    EXPECT_EQ(text_of(level, "standard_name"), c.standard_name);
    EXPECT_EQ(text_of(level, "formula_terms"), c.formula_terms);
    EXPECT_EQ(text_of(d.coordinate("level_bnds")->attributes, "formula_terms"), c.bounds_terms);
    for (const std::string& name : c.present) EXPECT_NE(d.coordinate(name), nullptr) << name;
    for (const std::string& name : c.absent) EXPECT_EQ(d.coordinate(name), nullptr) << name;
    const std::vector<double> program = {tools::level_value(100), tools::level_value(500), tools::level_value(900)};
    if (c.plain) {
      EXPECT_EQ(d.coordinate("sigma")->values, program);
    } else {
      EXPECT_EQ(d.coordinate("ap_bnds")->values.front(), 1.0E-10);  // the lid at its pressure
      EXPECT_EQ(d.coordinate("b")->values, program);
    }
  }
}

// Latitude and longitude bounds: each Gaussian row's band holds the share of
// the sphere its weight gives (sin of the upper edge minus sin of the lower
// is the weight), equal bands have their edges; the bands tile -90 ... 90
// and hold their latitude; longitudes bounded halfway to their neighbours.
TEST(DatasetLayout, LatitudeAndLongitudeBoundsTileTheSphere) {
  TempDir dir;
  tools::start_tool();
  const real degrees = 180.0 / std::numbers::pi;
  for (std::int64_t rows : {1, 2, 3, 7, 32}) {
    std::vector<FieldSpec> f = {{.name = "CLDS", .dim1 = 9, .dim2 = rows,
                                 .values = std::vector<double>(static_cast<std::size_t>(9 * rows), 0.5)}};
    write_records(dir.file("g.rec"), f);
    for (tools::LatitudeGrid grid : {tools::LatitudeGrid::Gaussian, tools::LatitudeGrid::Equal}) {
      SCOPED_TRACE(std::to_string(rows) + (grid == tools::LatitudeGrid::Gaussian ? " gaussian" : " equal"));
      const DatasetLayout d = tools::build_layout({.inputs = {dir.file("g.rec")}, .grid = grid});
      EXPECT_EQ(text_of(d.coordinate("lat")->attributes, "bounds"), "lat_bnds");
      EXPECT_EQ(text_of(d.coordinate("lon")->attributes, "bounds"), "lon_bnds");
      const std::vector<double>& lat = d.coordinate("lat")->values;
      const std::vector<double>& b = d.coordinate("lat_bnds")->values;
      EXPECT_EQ(d.coordinate("lat_bnds")->dimensions, (std::vector<std::string>{"lat", "bnds"}));
      ASSERT_EQ(b.size(), 2 * lat.size());
      EXPECT_EQ(b.front(), -90.0);
      EXPECT_EQ(b.back(), 90.0);
      const std::vector<real> w = tools::row_weights(grid, rows);
      for (std::size_t r = 0; r < lat.size(); ++r) {
        EXPECT_LT(b[2 * r], lat[r]) << r;
        EXPECT_GT(b[2 * r + 1], lat[r]) << r;
        EXPECT_EQ(b[2 * r + 1], -b[2 * (lat.size() - 1 - r)]) << r;  // mirrored as the latitudes
        if (r > 0) {
          EXPECT_EQ(b[2 * r], b[2 * r - 1]) << r;
        }
        EXPECT_NEAR(std::sin(b[2 * r + 1] / degrees) - std::sin(b[2 * r] / degrees), w[r], 1e-14) << r;
      }
      const std::vector<double>& lon = d.coordinate("lon")->values;
      const std::vector<double>& lb = d.coordinate("lon_bnds")->values;
      ASSERT_EQ(lb.size(), 2 * lon.size());
      for (std::size_t i = 0; i < lon.size(); ++i) {
        EXPECT_EQ(lb[2 * i], lon[i] - 22.5) << i;  // 8 longitudes 45 degrees apart
        EXPECT_EQ(lb[2 * i + 1], lon[i] + 22.5) << i;
      }
    }
  }
}

// Every variable carries units; every data variable is an instant of the
// time axis (cell_methods "time: point", or "step: point" on steps).
TEST(DatasetLayout, UnitsOnEveryVariableAndCellMethodsOnTheFields) {
  Files f;
  tools::start_tool();
  tools::LayoutOptions o = f.options();
  o.coordinate = tools::RunCoordinate{nc4to8(" ETA"), 500.0, 1};
  for (bool timed : {false, true}) {
    o.timed = timed;
    o.time_step = 600.0;
    const DatasetLayout d = tools::build_layout(o);
    for (const tools::CoordinateVariable& c : d.coordinates)
      EXPECT_NE(text_of(c.attributes, "units"), "<none>") << c.name;
    for (const DataVariable& v : d.variables) {
      EXPECT_NE(text_of(v.attributes, "units"), "<none>") << v.name;
      EXPECT_EQ(text_of(v.attributes, "cell_methods"), timed ? "time: point" : "step: point") << v.name;
    }
  }
  // The history's surface fields hold values of the vertical coordinate;
  // the water content is a logarithm.
  for (const char* name : {"PBLT", " TCV", "LWCD"})
    EXPECT_EQ(tools::describe_field(nc4to8(name), false).units, "1") << name;
  EXPECT_NE(tools::describe_field(nc4to8("LWCD"), false).long_name.find("base-10 logarithm"), std::string::npos);
}

// --names matches the record names whatever their case, and a name the
// inputs lack is refused with the names they hold.
TEST(DatasetLayout, NamesMatchedWithoutCaseAndTheHeldNamesListed) {
  Files f;
  tools::start_tool();
  tools::LayoutOptions o = f.options();
  o.names = {tools::name_word("temp"), tools::name_word("Icld")};
  const DatasetLayout d = tools::build_layout(o);
  std::vector<std::string> names;
  for (const DataVariable& v : d.variables) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"TEMP", "ICLD_block"}));
  o.names = {tools::name_word("TEMP"), tools::name_word("RHC")};
  try {
    tools::build_layout(o);
    ADD_FAILURE() << "laid out";
  } catch (const tools::ToolError& e) {
    EXPECT_EQ(std::string(e.what()),
              "--names: no \" RHC\" field in the inputs, which hold \"TEMP\", \"LNSP\", \"ICLD\"");
  }
}

}  // namespace
}  // namespace nephrun::testing
