// The dataset layout without any file format: what build_layout lays out
// for a few record files, the fields FieldReader decodes in any order and on
// any thread, and the users' choices mapped into layout options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "common/dataset.h"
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
  // The step axis is the union of both steps and the level axis the union of both levels, although
  // one pair is missing; lon is 4 because the repeated longitude is dropped.
  EXPECT_EQ(dims, (std::vector<std::string>{"step=2", "level=2", "block=3", "lat=3", "lon=4"}));
  EXPECT_EQ(d.steps, (std::vector<integer>{0, 6}));
  std::vector<std::string> names;
  for (const DataVariable& v : d.variables) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"TEMP", "LNSP", "ICLD_block"}));
  const DataVariable& temp = *d.variable("TEMP");
  EXPECT_EQ(temp.dimensions, (std::vector<std::string>{"step", "level", "lat", "lon"}));
  // Indexed by time * levels + level, so the missing field, time 1 and level 1, is entry 1 * 2 + 1
  // = 3.
  EXPECT_EQ(temp.present, (std::vector<bool>{true, true, true, false}));
  // Written as products because the comparison is exact, and a product with 0.001 need not round
  // to the same double as the decimal literal.
  EXPECT_EQ(d.coordinate("level")->values, (std::vector<double>{100 * 0.001, 200 * 0.001}));
  // The levels 901, 902 and 903 of the file become the block numbers 1, 2 and 3.
  EXPECT_EQ(d.coordinate("block")->values, (std::vector<double>{1, 2, 3}));
  // Every field once, in the order of the files.
  EXPECT_EQ(d.file_order.size(), 8u);

  // With a coordinate: "ps" from "LNSP" next to it in the file order, and
  // the eta coefficients.
  tools::LayoutOptions o = f.options();
  // The coordinate name is a four-character word, so ETA carries a leading blank.
  o.coordinate = tools::RunCoordinate{nc4to8(" ETA"), 500.0, 1};
  o.timed = true;
  o.time_step = 600.0;
  const DatasetLayout c = tools::build_layout(o);
  // Steps 0 and 6 times 600 s give 0 and 3600 s.
  EXPECT_EQ(c.coordinate("time")->values, (std::vector<double>{0.0, 3600.0}));
  const DataVariable& ps = *c.variable("ps");
  EXPECT_EQ(ps.transform, tools::ValueTransform::ExpHectopascalToPascal);
  // The eight stored records plus one ps field for each of the two LNSP records. The missing TEMP
  // field has no entry.
  EXPECT_EQ(c.file_order.size(), 10u);
  // These are assertions because the line that reads the bounds dereferences the pointer.
  ASSERT_NE(c.coordinate("ap"), nullptr);
  ASSERT_NE(c.coordinate("ap_bnds"), nullptr);
  // The first bound is the lid itself, 500 Pa.
  EXPECT_EQ(c.coordinate("ap_bnds")->values.front(), 500.0);
  // The message is evaluated only on failure, so front() is not called on an empty list.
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
  // Given in the order of the Spelling members. Choices that keep the default spelling are
  // reported as command line options such as --time-step.
  const LayoutChoices::Spelling keywords{"time_step", "start", "cards", "coord", "lid", "lay"};
  struct Case {
    std::function<void(LayoutChoices&)> choose;
    std::string option_error, keyword_error;
  };
  // Each case breaks one rule and satisfies those that could be reported instead: the malformed
  // start comes with a time step, and the bad lay comes with both coord and lid. Messages that
  // name no option are the same in both spellings.
  const std::vector<Case> cases = {
      {[](LayoutChoices& c) { c.time_step = 0.0; }, "--time-step must be above 0", "time_step must be above 0"},
      {[](LayoutChoices& c) { c.time_step = INFINITY; }, "--time-step must be above 0", "time_step must be above 0"},
      {[](LayoutChoices& c) { c.time_step = 60.0, c.start = "2000-1-1"; },
       "--start is \"YYYY-MM-DD\" or \"YYYY-MM-DD hh:mm:ss\"", "start is \"YYYY-MM-DD\" or \"YYYY-MM-DD hh:mm:ss\""},
      {[](LayoutChoices& c) { c.start = "2000-01-01"; },
       "--start goes with a time step (--time-step, or the cards' time step)",
       "start goes with a time step (time_step, or the cards' time step)"},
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
      // Built anew for each spelling, so no choice carries over from the run before.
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
  // A ChoiceError is caught first and fails the test; the empty ToolError handler is the expected
  // way out. The order matters, since a handler for a base type placed first would also take the
  // derived error.
  try {
    tools::layout_options(missing);
    ADD_FAILURE() << "read";
  } catch (const tools::ChoiceError&) {
    ADD_FAILURE() << "a usage error";
  } catch (const tools::ToolError&) {
  }

  // A full set of valid choices, each at or away from its default, followed into the options.
  LayoutChoices given;
  given.coord = "SIG";
  // A lid of 0 is accepted as a choice, but the layout gets the small positive floor checked
  // below.
  given.lid = 0.0;
  given.lay = 2;
  given.time_step = 900.0;
  // A date alone means midnight: the option comes out with 00:00:00 added.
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

}  // namespace
}  // namespace nephrun::testing
