// nc2rec's reading of hostile inputs: variables whose dimensions come in any
// order, headers that declare more than the file or the program can hold,
// files cut short, values that no atmosphere has, inputs that are no regular
// files. The dimension map and the classic header are tested on their own,
// the refusals on the built tool as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "nc2rec/classic_header.h"
#include "nc2rec/dimension_map.h"
#include "tools/nc_fixture.h"
#include "tools/tools_fixture.h"

namespace nephrun::testing {
namespace {

using nc2rec::DimensionMap;

// A variable's values at a multi-index named by dimension: unique for each.
double value_at(const std::map<std::string, std::size_t>& at) {
  double v = 0.0;
  for (const auto& [name, i] : at)
    v += static_cast<double>(i) * (name == "time" ? 1000.0 : name == "lev" ? 100.0 : name == "lat" ? 10.0 : 1.0);
  return v;
}

// The values of a variable on `dims` (file order, the last fastest).
std::vector<double> values_on(const std::vector<std::string>& dims, const std::map<std::string, std::size_t>& lens,
                              const std::function<double(const std::map<std::string, std::size_t>&)>& f) {
  std::size_t n = 1;
  for (const std::string& d : dims) n *= lens.at(d);
  std::vector<double> out(n);
  for (std::size_t c = 0; c < n; ++c) {
    std::map<std::string, std::size_t> at;
    std::size_t rest = c;
    for (std::size_t a = dims.size(); a-- > 0;) {
      at[dims[a]] = rest % lens.at(dims[a]);
      rest /= lens.at(dims[a]);
    }
    out[c] = f(at);
  }
  return out;
}

// Every order of `dims`.
std::vector<std::vector<std::string>> orders(std::vector<std::string> dims) {
  std::vector<std::vector<std::string>> out;
  std::sort(dims.begin(), dims.end());
  do out.push_back(dims);
  while (std::next_permutation(dims.begin(), dims.end()));
  return out;
}

// ---- The dimension map ------------------------------------------------------------

// Each kind of variable (3-D with time, 2-D with and without time, one with a
// dimension of length 1 besides) in every order of its dimensions: the
// hyperslab of a time, its values as the library returns them, copied into
// the tool's order, are the values of that time at every level, row, point.
TEST(Nc2recRead, TheDimensionMapReadsEveryOrderOfTheDimensions) {
  const std::map<std::string, std::size_t> lens = {{"time", 3}, {"lev", 4}, {"lat", 2}, {"lon", 5}, {"height", 1}};
  const std::vector<std::vector<std::string>> kinds = {
      {"time", "lev", "lat", "lon"}, {"time", "lat", "lon"}, {"lat", "lon"}, {"height", "time", "lat", "lon"}};
  for (const auto& kind : kinds) {
    for (const auto& dims : orders(kind)) {
      std::string text;
      for (const std::string& d : dims) text += d + " ";
      SCOPED_TRACE(text);
      std::vector<std::size_t> shape;
      auto role = [&](const char* name) {
        const auto it = std::find(dims.begin(), dims.end(), name);
        return it == dims.end() ? -1 : static_cast<int>(it - dims.begin());
      };
      for (const std::string& d : dims) shape.push_back(lens.at(d));
      const DimensionMap map(shape, dims, role("time"), role("lev"), role("lat"), role("lon"), "in.nc: \"v\"");
      const std::size_t nk = role("lev") >= 0 ? 4 : 1;
      ASSERT_EQ(map.slice_size(), nk * 2 * 5);
      const std::vector<double> whole = values_on(dims, lens, value_at);
      for (std::size_t t = 0; t < (role("time") >= 0 ? 3u : 1u); ++t) {
        // The hyperslab as the library would return it.
        std::vector<std::size_t> start, count;
        map.hyperslab(t, start, count);
        std::vector<double> slab;
        for (std::size_t c = 0; c < whole.size(); ++c) {
          std::size_t rest = c;
          bool inside = true;
          for (std::size_t a = dims.size(); a-- > 0;) {
            const std::size_t i = rest % shape[a];
            rest /= shape[a];
            inside = inside && i >= start[a] && i < start[a] + count[a];
          }
          if (inside) slab.push_back(whole[c]);
        }
        ASSERT_EQ(slab.size(), map.slice_size());
        std::vector<double> tool(map.slice_size(), -1.0);
        map.to_tool_order(slab.data(), tool.data());
        for (std::size_t k = 0; k < nk; ++k)
          for (std::size_t j = 0; j < 2; ++j)
            for (std::size_t i = 0; i < 5; ++i) {
              std::map<std::string, std::size_t> at = {{"time", role("time") >= 0 ? t : 0}, {"lat", j}, {"lon", i}};
              if (nk > 1) at["lev"] = k;
              ASSERT_EQ(tool[map.offset_of(k, j, i)], value_at(at))
                  << "t " << t << " k " << k << " j " << j << " i " << i;
            }
      }
      // The file's own order needs no copy: time (or a dimension of length
      // 1) anywhere, the others as the tool has them.
      std::vector<std::string> placed;
      for (const std::string& d : dims)
        if (d != "time" && d != "height") placed.push_back(d);
      EXPECT_EQ(map.in_tool_order(),
                placed == std::vector<std::string>(kind.end() - static_cast<long>(placed.size()), kind.end()));
    }
  }
}

TEST(Nc2recRead, TheDimensionMapRefusesADimensionOfNoRole) {
  try {
    DimensionMap({3, 2, 4}, {"member", "lat", "lon"}, -1, -1, 1, 2, "in.nc: \"ta\"");
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "in.nc: \"ta\": its dimension \"member\" is none of time, level, latitude and longitude");
  }
}

// The tool converts each order of the dimensions to the same files as the
// usual (time, lev, lat, lon): every field, NetCDF-4 and classic files.
TEST(Nc2recRead, EveryOrderOfTheDimensionsConvertsToTheSameHistory) {
  Cf cf;
  // Ice on one half of the points, land on one: a mix-up shows.
  cf.ice = [](auto t, auto j, auto i) { return (j + i + t) % 2 == 0 ? 1.0 : 0.0; };
  const NcSpec usual = cf.spec();
  const auto base = convert(usual, {"--density", "1"});
  ASSERT_EQ(base->run.exit_code, 0) << base->run.err;
  const std::map<std::string, std::size_t> lens = {{"time", 3}, {"lev", 4}, {"lat", 2}, {"lon", 3}};
  int n = 0;
  for (const auto& dims : orders({"time", "lev", "lat", "lon"})) {
    std::string text;
    for (const std::string& d : dims) text += d + " ";
    SCOPED_TRACE(text);
    NcSpec spec = usual;
    // Each variable on the chosen order of its own dimensions.
    for (NcVar& v : spec.vars) {
      if (v.dims.size() < 2) continue;
      std::vector<std::string> to;
      for (const std::string& d : dims)
        if (std::find(v.dims.begin(), v.dims.end(), d) != v.dims.end()) to.push_back(d);
      const std::vector<std::string> from = v.dims;
      const std::vector<double> old = v.values;
      v.values = values_on(to, lens, [&](const std::map<std::string, std::size_t>& at) {
        std::size_t c = 0;
        for (const std::string& d : from) c = c * lens.at(d) + at.at(d);
        return old[c];
      });
      v.dims = to;
    }
    // Every other order in a classic file (where time cannot be unlimited
    // unless it comes first).
    const bool classic = n++ % 2 == 1;
    spec.time_unlimited = !classic;
    TempDir dir;
    write_nc(dir.file("in.nc"), spec, classic ? NC_64BIT_OFFSET : NC_NETCDF4);
    const RunResult r = run_tool("nc2rec", {"in.nc", "-o", "hist", "--density", "1"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* f : kWritten)
      EXPECT_EQ(read_file(dir.file(std::string("hist/") + f)), read_file(base->file(f))) << f;
  }
}

// ---- The classic header ------------------------------------------------------------

// The length the header implies of files the library wrote: every format,
// with several record variables, one, or none; within the padding of the
// file's length.
TEST(Nc2recRead, TheClassicHeaderImpliesTheLengthOfTheFilesTheLibraryWrites) {
  struct Case {
    const char* what;
    int format;
    bool records;
    bool one_record_variable;
  };
  for (const Case& k : {Case{"CDF-1", 0, true, false}, Case{"CDF-2", NC_64BIT_OFFSET, true, false},
                        Case{"CDF-5", NC_64BIT_DATA, true, false}, Case{"CDF-1 one record variable", 0, true, true},
                        Case{"CDF-2 no records", NC_64BIT_OFFSET, false, false}}) {
    SCOPED_TRACE(k.what);
    Cf cf;
    NcSpec spec = cf.spec();
    if (!k.records) {
      spec.time_unlimited = false;
    }
    if (k.one_record_variable) {
      std::erase_if(spec.vars, [](const NcVar& v) {
        return v.name != "time" && std::find(v.dims.begin(), v.dims.end(), "time") != v.dims.end();
      });
      spec.var("time").type = NC_SHORT;  // 6 bytes a record: unpadded
    }
    TempDir dir;
    write_nc(dir.file("in.nc"), spec, k.format);
    const int fd = ::open(dir.file("in.nc").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const auto c = nc2rec::classic_length(fd, size, "in.nc");
    ::close(fd);
    ASSERT_TRUE(c.has_value());
    EXPECT_LE(c->implied, size);
    EXPECT_GE(c->implied + 4, size);
    EXPECT_GT(c->header, 0u);
    EXPECT_LT(c->header, c->implied);
  }
}

// ---- Refusals of the built tool -------------------------------------------------------

struct Refusal {
  std::string what;
  std::function<void(const std::string& path)> make;  // writes the input file
  std::vector<std::string> options;
  std::string message;
};

// Each input refused with status 1, the message on standard error, nothing
// on standard output, no output folder left; within the test's time (a
// refusal before any large allocation takes no time at all).
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    k.make(dir.file("in.nc"));
    std::vector<std::string> args = {"in.nc", "-o", "hist"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    RunOptions options;
    options.timeout_seconds = 20;
    const RunResult r = run_program(program_path("nc2rec"), args, dir.path(), options);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("nc2rec: " + k.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir.file("hist")));
  }
}

// The usual file with an edit.
std::function<void(const std::string&)> edited(std::function<void(NcSpec&)> edit, int format = NC_NETCDF4) {
  return [edit, format](const std::string& path) {
    Cf cf;
    NcSpec spec = cf.spec();
    edit(spec);
    write_nc(path, spec, format);
  };
}

// A NetCDF-4 file whose dimension `dim` has `len` values and whose variables
// on it hold nothing written (the file stays small whatever the length).
std::function<void(const std::string&)> declared(const std::string& dim, std::size_t len) {
  return [dim, len](const std::string& path) {
    Cf cf;
    NcSpec spec = cf.spec();
    for (auto& [name, n] : spec.dims)
      if (name == dim && dim != "time") n = len;
    for (NcVar& v : spec.vars)
      if (std::find(v.dims.begin(), v.dims.end(), dim) != v.dims.end()) v.values.clear();
    write_nc(path, spec);
    if (dim == "time") {
      // The unlimited dimension grows with the one time written at its end.
      int id = -1;
      ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &id), NC_NOERR);
      int varid = -1;
      ASSERT_EQ(nc_inq_varid(id, "time", &varid), NC_NOERR);
      const std::size_t at = len - 1;
      const double t = static_cast<double>(at);
      ASSERT_EQ(nc_put_var1_double(id, varid, &at, &t), NC_NOERR);
      ASSERT_EQ(nc_close(id), NC_NOERR);
    }
  };
}

TEST(Nc2recRead, SizesTheFileOrTheProgramCannotHoldAreRefusedBeforeReading) {
  expect_refusals({
      {"2^31 - 1 latitudes",
       declared("lat", 2147483647),
       {},
       "in.nc: \"ta\": the grid of 3 longitudes x 2147483647 latitudes cannot be held by the program"},
      {"2^30 + 1 times",
       declared("time", (std::size_t{1} << 30) + 1),
       {},
       "in.nc: \"ta\": its time dimension \"time\" has 1073741825 times, more than the 1000000 one conversion takes"},
      {"100000 levels",
       declared("lev", 100000),
       {},
       "in.nc: \"ta\": its level dimension \"lev\" has 100000 levels, more than the 200 nc2rec reads"},
      {"no level",
       declared("lev", 0),
       {},
       "in.nc: \"ta\": its level dimension \"lev\" has 0 levels: it holds no level"},
      {"a contiguous variable larger than the file",
       [](const std::string& path) {
         Cf cf;
         NcSpec spec = cf.spec();
         spec.time_unlimited = false;
         for (auto& [name, n] : spec.dims)
           if (name == "lat") n = 2000;
         for (NcVar& v : spec.vars)
           if (std::find(v.dims.begin(), v.dims.end(), "lat") != v.dims.end()) v.values.clear();
         spec.var("lat").values = values_on(
             {"lat"}, {{"lat", 2000}}, [](const auto& at) { return -89.9 + 0.08 * static_cast<double>(at.at("lat")); });
         spec.contiguous = true;
         write_nc(path, spec);
       },
       {},
       "in.nc: \"ta\": its 3 x 4 x 2000 x 3 values of 8 bytes do not fit in the file of "},
      {"a chunk of 805 MB",
       [](const std::string& path) {
         Cf cf;
         NcSpec spec = cf.spec();
         spec.var("ta").chunks = {std::size_t{1} << 22, 4, 2, 3};
         spec.var("ta").values.clear();
         write_nc(path, spec);
       },
       {},
       "in.nc: \"ta\": its chunks of 4194304 x 4 x 2 x 3 values of 8 bytes are larger than the 256 MiB nc2rec "
       "reads at once"},
  });
}

// Cut copies: classic files of each format cut by 1000 bytes (values lost)
// or within the header, a NetCDF-4 file cut in half, and one whose value on
// the disk no longer matches its checksum (a read error in mid-conversion).
TEST(Nc2recRead, AFileCutShortOrDamagedIsRefused) {
  auto cut = [](int format, std::uint64_t keep_or_cut, bool keep) {
    return [=](const std::string& path) {
      Cf cf;
      NcSpec spec = cf.spec();
      write_nc(path, spec, format);
      const std::uint64_t size = std::filesystem::file_size(path);
      std::filesystem::resize_file(path, keep ? keep_or_cut : size - keep_or_cut);
    };
  };
  // The files' lengths as written, for the messages.
  auto length = [](int format) {
    TempDir dir;
    Cf cf;
    write_nc(dir.file("in.nc"), cf.spec(), format);
    return std::to_string(std::filesystem::file_size(dir.file("in.nc")));
  };
  auto minus = [](const std::string& n, std::uint64_t d) { return std::to_string(std::stoull(n) - d); };
  const std::string cdf1 = length(0), cdf2 = length(NC_64BIT_OFFSET), cdf5 = length(NC_64BIT_DATA);
  // A value of time index 1 changed on the disk: its chunk's checksum fails
  // when step 1 is read, after step 0 is converted.
  auto damaged = [](const std::string& path) {
    Cf cf;
    NcSpec spec = cf.spec();
    spec.checksums = true;
    const double marker = 287.123456789;
    spec.var("ta").values[((1 * 4 + 2) * 2 + 1) * 3 + 2] = marker;
    write_nc(path, spec);
    std::string bytes = read_file(path);
    const std::size_t at = bytes.find(std::string(reinterpret_cast<const char*>(&marker), sizeof marker));
    ASSERT_NE(at, std::string::npos);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    write_file(path, bytes);
  };
  expect_refusals({
      {"a NetCDF-4 value damaged", damaged, {}, "in.nc: \"ta\": cannot read step 1 (time index 1): NetCDF: HDF error"},
      {"CDF-1 less 1000 bytes",
       cut(0, 1000, false),
       {},
       "in.nc: the file is cut short: it has " + minus(cdf1, 1000) + " bytes, its NetCDF header says "},
      {"CDF-2 less 1000 bytes",
       cut(NC_64BIT_OFFSET, 1000, false),
       {},
       "in.nc: the file is cut short: it has " + minus(cdf2, 1000) + " bytes"},
      {"CDF-5 less 1000 bytes",
       cut(NC_64BIT_DATA, 1000, false),
       {},
       "in.nc: the file is cut short: it has " + minus(cdf5, 1000) + " bytes"},
      {"CDF-1 less its last 8 bytes",
       cut(0, 8, false),
       {},
       "in.nc: the file is cut short: it has " + minus(cdf1, 8) + " bytes"},
      {"CDF-2 cut within the header",
       cut(NC_64BIT_OFFSET, 200, true),
       {},
       "in.nc: the file is cut short: its NetCDF header goes on past its 200 bytes"},
      {"NetCDF-4 cut in half",
       [](const std::string& path) {
         Cf cf;
         write_nc(path, cf.spec());
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
       },
       {},
       "in.nc: cannot open it as NetCDF: NetCDF: HDF error"},
  });
}

TEST(Nc2recRead, ValuesNoAtmosphereHasAreRefusedWithTheirPlace) {
  const double inf = HUGE_VAL;
  // Offsets in the usual file: (time, level, row, point) of 3 x 4 x 2 x 3.
  auto at4 = [](std::size_t t, std::size_t k, std::size_t j, std::size_t i) { return ((t * 4 + k) * 2 + j) * 3 + i; };
  expect_refusals({
      {"+Inf in temperature",
       edited([&](NcSpec& s) { s.var("ta").values[at4(1, 2, 1, 2)] = inf; }),
       {},
       "in.nc: \"ta\" holds inf once unpacked at step 1 (time index 1), level index 2 of \"lev\", latitude 30, "
       "longitude 240"},
      {"-Inf in humidity",
       edited([&](NcSpec& s) { s.var("hus").values[at4(2, 0, 0, 1)] = -inf; }),
       {},
       "in.nc: \"hus\" holds -inf once unpacked at step 2 (time index 2), level index 0 of \"lev\", latitude -30, "
       "longitude 120"},
      {"Inf in the land fraction",
       edited([&](NcSpec& s) { s.var("sftlf").values[4] = inf; }),
       {},
       "in.nc: \"sftlf\" (land fraction) holds inf once unpacked and converted at step 0 (time index 0), latitude 30, "
       "longitude 120"},
      {"a temperature of -10 K",
       edited([&](NcSpec& s) { s.var("ta").values[at4(0, 3, 0, 0)] = -10.0; }),
       {},
       "in.nc: \"ta\" holds -10 at step 0 (time index 0), level index 3 of \"lev\", latitude -30, longitude 0 K: a "
       "temperature is above 0 K"},
      {"a temperature of -300 degC",
       edited([&](NcSpec& s) {
         s.var("ta").text["units"] = "degC";
         for (double& v : s.var("ta").values) v -= 273.15;
         s.var("ta").values[at4(0, 1, 1, 1)] = -300.0;
       }),
       {},
       "in.nc: \"ta\" holds -26.85 at step 0 (time index 0), level index 1 of \"lev\", latitude 30, longitude 120 K"},
      {"a land fraction of 1.5",
       edited([&](NcSpec& s) { s.var("sftlf").values[0] = 1.5; }),
       {},
       "in.nc: \"sftlf\" (land fraction) holds 1.5 at step 0 (time index 0), latitude -30, longitude 0: a fraction "
       "is 0 ... 1 (after its units)"},
      {"a sea-ice fraction of 150 %",
       edited([&](NcSpec& s) {
         s.var("siconc").text["units"] = "%";
         s.var("siconc").values[6 + 5] = 150.0;
       }),
       {},
       "in.nc: \"siconc\" (sea-ice fraction) holds 1.5 at step 1 (time index 1), latitude 30, longitude 240: a "
       "fraction is 0 ... 1"},
      {"a NaN scale_factor",
       edited([&](NcSpec& s) { s.var("ta").numbers["scale_factor"] = std::nan(""); }),
       {},
       "in.nc: \"ta\": its scale_factor is nan: no value unpacks to a number"},
      {"an Inf add_offset",
       edited([&](NcSpec& s) { s.var("ps").numbers["add_offset"] = inf; }),
       {},
       "in.nc: \"ps\": its add_offset is inf: no value unpacks to a number"},
      {"a scale_factor that overflows",
       edited([&](NcSpec& s) {
         s.var("hus").numbers["scale_factor"] = 1.0e307;
         s.var("hus").values[0] = 1.0e3;
       }),
       {},
       "in.nc: \"hus\" holds inf once unpacked at step 0 (time index 0), level index 0 of \"lev\""},
      {"a time step that puts every time on step 0",
       edited([](NcSpec&) {}),
       {"--time-step", "1e12"},
       "in.nc: \"ta\": time index 1 (21600 s after the first time) falls on step 0 as in.nc: \"ta\" time index 0 "
       "(0 s) does, with the time step of 0.1E+13 s (--time-step): the time step must separate the times"},
  });
}

TEST(Nc2recRead, ATemperatureNoAirHasIsConvertedWithOneNote) {
  Cf cf;
  NcSpec spec = cf.spec();
  // Below 100 K at two places, above 400 K at one: one note, the first.
  spec.var("ta").values[((1 * 4 + 3) * 2 + 1) * 3 + 0] = 50.0;
  spec.var("ta").values[((1 * 4 + 0) * 2 + 0) * 3 + 2] = 450.0;
  spec.var("ta").values[((2 * 4 + 0) * 2 + 0) * 3 + 0] = 20.0;
  const auto c = convert(spec);
  ASSERT_EQ(c->run.exit_code, 0) << c->run.err;
  const std::string note = "nc2rec: note: in.nc: \"ta\" holds ";
  ASSERT_NE(c->run.err.find(note), std::string::npos) << c->run.err;
  EXPECT_EQ(c->run.err.find(note), c->run.err.rfind(note)) << c->run.err;
  EXPECT_NE(c->run.err.find(note + "450 K at step 1 (time index 1), level index 0 of \"lev\", latitude -30, "
                                   "longitude 240: below 100 K or above 400 K (converted as it is)"),
            std::string::npos)
      << c->run.err;
}

TEST(Nc2recRead, InputsThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  expect_refusals({
      {"a named pipe",
       [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       {},
       "in.nc: cannot open: not a regular file"},
      {"a folder",
       [](const std::string& path) { std::filesystem::create_directory(path); },
       {},
       "in.nc: cannot open: it is a directory"},
      {"a device",
       [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
       {},
       "in.nc: cannot open: not a regular file"},
      {"nothing", [](const std::string&) {}, {}, "in.nc: cannot open: No such file or directory"},
  });
}

// ---- Memory ---------------------------------------------------------------------

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Under a limit on its address space (a batch system's memory limit), every
// allocation of nc2rec and of its libraries may fail: at every limit from one
// at which it cannot even start its threads to one at which it converts, it
// ends with a message and status 1, or converts, and is never ended by a
// signal. (A sanitizer's shadow memory does not fit such limits: not built
// there.)
TEST(Nc2recRead, UnderAMemoryLimitItEndsWithAMessageNeverASignal) {
  Cf cf;
  TempDir dir;
  write_nc(dir.file("in.nc"), cf.spec());
  const std::string limited = "ulimit -v \"$1\" && shift && exec \"$@\"";
  bool converted = false;
  for (int mib = 60; mib <= 240; mib += 10) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const std::string out = "hist" + std::to_string(mib);
    const RunResult r = run_program("/bin/sh", {"-c", limited, "sh", std::to_string(mib * 1024),
                                                program_path("nc2rec"), "in.nc", "-o", out},
                                    dir.path());
    EXPECT_EQ(r.signal, 0) << r.err;
    if (r.exit_code == 0) {
      converted = true;
      continue;
    }
    // The loader itself may not fit under the lowest limits (status 127).
    if (r.exit_code == 127) continue;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("nc2rec: "), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir.file(out + "/temp.rec"))) << r.err;
  }
  EXPECT_TRUE(converted) << "no limit up to 240 MiB let nc2rec convert";
}
#endif

}  // namespace
}  // namespace nephrun::testing
