// nc2rec in everyday use, with the built tools as child processes: the
// printed command run again, a history exported by rec2nc coming back on
// its own coordinate without options, and the counts and usage the tools
// print. (The README's example runs with the others in readme_test.cc.)
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sample/history.h"
#include "tools/nc_fixture.h"
#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

namespace fs = std::filesystem;

// The command nc2rec prints runs the program on the folder, and run again
// gives the same outputs: the card file it names stays as nc2rec wrote it.
TEST(Nc2recUse, ThePrintedCommandRunsAgainWithTheSameOutputs) {
  Cf cf;
  const auto c = convert(cf.spec(), {});
  ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
  const std::string cards = read_file(c->file("cards"));
  std::map<std::string, std::string> first;
  for (int run = 0; run < 2; ++run) {
    const RunResult r = run_program("/bin/sh", {"-c", c->run.out}, c->dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("RECORDS TRANSFERRED THROUGH NEPHRUN"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(c->file("cards")), cards);
    EXPECT_FALSE(file_exists(c->file("Input_Cards")));
    std::map<std::string, std::string> outputs;
    for (const char* f : sample::kOutputFiles) outputs[f] = read_file(c->file(f));
    if (run == 0) first = outputs;
    else EXPECT_TRUE(outputs == first);
  }
}

// A sample history exported with its cards comes back from nc2rec without
// --coord, --lid, --lay or --time-step: the export's coordinate, lid,
// interface rule, levels and model time step are kept, the levels taken as
// they are. At density 1 the six files are the same bytes; from the
// sample's density 4, the values are (the program's outputs the same).
TEST(Nc2recUse, AnExportComesBackOnItsOwnCoordinateWithoutOptions) {
  struct Case {
    std::string coord, lay, plid;
    int density;
  };
  const std::vector<Case> cases = {
      {"ETA", "2", "500", 1}, {"SIG", "2", "500", 1}, {"SIG", "0", "0", 1},
      {"ET15", "2", "1000", 1}, {"ET10", "4", "500", 1}, {"ETA", "2", "500", 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.coord + " lay " + k.lay + " lid " + k.plid + " density " + std::to_string(k.density));
    TempDir dir;
    const RunResult made = run_tool("nephrun-sample",
                                    {"--grid", "9x4", "--levels", "6", "--steps", "3", "--coord", k.coord, "--lay",
                                     k.lay, "--plid", k.plid, "--density", std::to_string(k.density), "original"},
                                    dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string original = dir.file("original");
    const RunResult exported = run_tool("rec2nc",
                                        {"temp.rec", "shum.rec", "lnsp.rec", "pblt.rec", "tcv.rec", "gc.rec", "-o",
                                         "../hist.nc", "--cards", "Input_Cards"},
                                        original);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const RunResult back = run_tool("nc2rec", {"hist.nc", "-o", "back", "--density", "1"}, dir.path());
    ASSERT_EQ(back.exit_code, 0) << back.err;
    if (k.density == 1) {
      for (const char* f : sample::kInputFiles)
        EXPECT_TRUE(read_file(dir.file("back/") + f) == read_file(original + "/" + f)) << f;
    }
    // The card: the sample's lay, coordinate, lid and time step.
    const std::string card = read_file(original + "/Input_Cards").substr(0, 45);
    const std::string back_card = read_file(dir.file("back/cards"));
    EXPECT_EQ(back_card.substr(0, 20), card.substr(0, 20));
    EXPECT_EQ(std::stod(back_card.substr(20, 10)), std::stod(card.substr(20, 10)));
    EXPECT_EQ(std::stod(back_card.substr(30, 10)), std::stod(card.substr(30, 10)));

    for (const auto& [run, cards] : {std::pair{original, "_"}, std::pair{dir.file("back"), "cards"}}) {
      const RunResult r = run_program(program_path("nephrun"), sample::command_arguments("", "", cards), run);
      ASSERT_EQ(r.exit_code, 0) << run << "\n" << r.out;
    }
    for (const char* f : sample::kOutputFiles)
      EXPECT_TRUE(read_file(dir.file("back/") + f) == read_file(original + "/" + f)) << f;
  }
}

// The export's own coordinate is taken only as far as the options leave it:
// an option replaces its part, an attribute that cannot be used is named
// with the option that replaces it.
TEST(Nc2recUse, TheExportsCoordinateGivesWayToTheOptions) {
  TempDir dir;
  const RunResult made = run_tool(
      "nephrun-sample", {"--grid", "9x4", "--levels", "4", "--steps", "2", "--density", "1", "original"}, dir.path());
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(run_tool("rec2nc",
                     {"temp.rec", "shum.rec", "lnsp.rec", "pblt.rec", "tcv.rec", "gc.rec", "-o", "../hist.nc",
                      "--cards", "Input_Cards"},
                     dir.file("original"))
                .exit_code,
            0);
  struct Case {
    std::string what;
    std::vector<std::string> options;
    std::string attribute, value;  // an attribute of the level coordinate changed first
    std::string card_start, err;   // the card's first 30 columns, or the message
  };
  const std::vector<Case> cases = {
      {"the export's own", {}, "", "", "  NEPHRUN     2  ETA      500.", ""},
      {"--lay", {"--lay", "4"}, "", "", "  NEPHRUN     4  ETA      500.", ""},
      {"--coord without --lid: lid 0", {"--coord", "SIG"}, "", "", "  NEPHRUN     2  SIG        0.", ""},
      {"--lid", {"--lid", "400"}, "", "", "  NEPHRUN     2  ETA      400.", ""},
      {"a coordinate the program lacks", {}, "vertical_coordinate", "XYZ", "",
       "nc2rec: case.nc: the level coordinate \"level\": its vertical_coordinate \"XYZ\" is no coordinate of the "
       "program (give --coord)\n"},
      {"... replaced by the option", {"--coord", "ETA", "--lid", "500"}, "vertical_coordinate", "XYZ",
       "  NEPHRUN     2  ETA      500.", ""},
      {"a lid out of range", {}, "lid_pressure", "-3", "",
       "nc2rec: case.nc: the level coordinate \"level\": its lid_pressure -3 is no lid from 0 to below 101320 Pa "
       "(give --lid)\n"},
      {"a rule out of range", {}, "interface_rule", "7", "",
       "nc2rec: case.nc: the level coordinate \"level\": its interface_rule 7 is no rule 0 ... 4 (give --lay)\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string input = dir.file("case.nc");
    fs::copy_file(dir.file("hist.nc"), input, fs::copy_options::overwrite_existing);
    if (!k.attribute.empty()) {
      int id = -1, var = -1;
      ASSERT_EQ(nc_open(input.c_str(), NC_WRITE, &id), NC_NOERR);
      ASSERT_EQ(nc_inq_varid(id, "level", &var), NC_NOERR);
      ASSERT_EQ(nc_redef(id), NC_NOERR);
      if (k.attribute == "vertical_coordinate") {
        ASSERT_EQ(nc_put_att_text(id, var, k.attribute.c_str(), k.value.size(), k.value.c_str()), NC_NOERR);
      } else {
        const double v = std::stod(k.value);
        ASSERT_EQ(nc_put_att_double(id, var, k.attribute.c_str(), NC_DOUBLE, 1, &v), NC_NOERR);
      }
      ASSERT_EQ(nc_close(id), NC_NOERR);
    }
    fs::remove_all(dir.file("back"));
    std::vector<std::string> args = {"case.nc", "-o", "back"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    RunResult r = run_tool("nc2rec", args, dir.path());
    if (!k.err.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, k.err);
      EXPECT_FALSE(fs::exists(dir.file("back")));
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("back/cards")).substr(0, 30), k.card_start);
  }
}

// The text attribute `name` of variable `var` of an open file ("" without).
std::string text_attribute(int id, int var, const char* name) {
  std::size_t len = 0;
  if (nc_inq_attlen(id, var, name, &len) != NC_NOERR) return "";
  std::string s(len, '\0');
  EXPECT_EQ(nc_get_att_text(id, var, name, s.data()), NC_NOERR);
  return s;
}

// nc2rec names the rec2nc command that exports the run on the source's time
// axis: its start, calendar and (through the cards) time step; one time needs
// no time step, in nc2rec and in rec2nc. The command, run after the
// program, gives back the source's times.
TEST(Nc2recUse, TheRunsOutputsGoBackToTheSourcesDates) {
  struct Case {
    std::string units, calendar;
    std::vector<double> times;
    std::string start;                  // as the command gives it
    std::string export_units;
    std::vector<double> export_times;   // seconds since the start
    bool time_step;                     // the export has a model time step
  };
  const std::vector<Case> cases = {
      {"hours since 2000-01-01 00:00:00", "standard", {0.0, 6.0, 12.0}, "2000-01-01",
       "seconds since 2000-01-01 00:00:00", {0.0, 21600.0, 43200.0}, true},
      {"days since 1850-01-01", "noleap", {31.25, 31.5}, "1850-02-01T06:00:00", "seconds since 1850-02-01 06:00:00",
       {0.0, 21600.0}, true},
      {"days since 2000-01-01", "360_day", {59.0}, "2000-02-30", "seconds since 2000-02-30 00:00:00", {0.0}, false},
      {"hours since 1582-10-04 12:00:00", "standard", {12.0}, "1582-10-15", "seconds since 1582-10-15 00:00:00", {0.0},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.units + " " + k.calendar);
    Cf cf;
    cf.time = k.times;
    cf.time_units = k.units;
    cf.calendar = k.calendar;
    const auto c = convert(cf.spec(), {});
    ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
    std::string rec2nc = "cd hist && " + program_path("rec2nc");
    for (const char* f : sample::kOutputFiles) rec2nc += std::string(" ") + f;
    rec2nc += " lnsp.rec -o nephrun.nc --cards cards --start " + k.start + " --calendar " + k.calendar;
    const std::vector<std::string> lines = split_lines(c->run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "nc2rec: the run's outputs with the source's dates: " + rec2nc);

    const RunResult run = run_program("/bin/sh", {"-c", c->run.out}, c->dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const RunResult exported = run_program("/bin/sh", {"-c", rec2nc}, c->dir.path());
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    int id = -1, var = -1;
    ASSERT_EQ(nc_open(c->file("nephrun.nc").c_str(), NC_NOWRITE, &id), NC_NOERR);
    ASSERT_EQ(nc_inq_varid(id, "time", &var), NC_NOERR);
    EXPECT_EQ(text_attribute(id, var, "units"), k.export_units);
    EXPECT_EQ(text_attribute(id, var, "calendar"), k.calendar);
    EXPECT_EQ(nc_inq_att(id, var, "model_time_step", nullptr, nullptr) == NC_NOERR, k.time_step);
    std::vector<double> times(k.export_times.size());
    std::size_t n = 0;
    int dim = -1;
    ASSERT_EQ(nc_inq_vardimid(id, var, &dim), NC_NOERR);
    ASSERT_EQ(nc_inq_dimlen(id, dim, &n), NC_NOERR);
    ASSERT_EQ(n, times.size());
    ASSERT_EQ(nc_get_var_double(id, var, times.data()), NC_NOERR);
    EXPECT_EQ(times, k.export_times);
    nc_close(id);
  }
}

// Counts agree with their number; nephrun-sample's usage goes to standard
// output when asked for, to standard error after a bad command line.
TEST(Nc2recUse, CountsAndUsageReadRight) {
  struct Case {
    std::vector<double> times;
    std::string summary;
  };
  for (const Case& k : {Case{{0.0}, "nc2rec: 1 step of 4 levels on 4 x 2 points written to hist\n"},
                        Case{{0.0, 6.0}, "nc2rec: 2 steps of 4 levels on 4 x 2 points written to hist\n"}}) {
    Cf cf;
    cf.time = k.times;
    const auto c = convert(cf.spec(), {"--time-step", "21600"});
    ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
    const std::vector<std::string> lines = split_lines(c->run.err);
    EXPECT_NE(std::find(lines.begin(), lines.end(), k.summary.substr(0, k.summary.size() - 1)), lines.end())
        << c->run.err;
  }
  TempDir dir;
  struct Usage {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  };
  for (const Usage& u : {Usage{{"--help"}, 0, true}, Usage{{"-h"}, 0, true}, Usage{{"--nonsense"}, 2, false},
                         Usage{{}, 2, false}}) {
    const RunResult r = run_tool("nephrun-sample", u.args, dir.path());
    EXPECT_EQ(r.exit_code, u.status);
    EXPECT_NE((u.on_stdout ? r.out : r.err).find("usage: nephrun-sample [options] DIR\n"), std::string::npos);
    EXPECT_EQ(u.on_stdout ? r.err : r.out, "");
  }
}

}  // namespace
}  // namespace nephrun::testing
