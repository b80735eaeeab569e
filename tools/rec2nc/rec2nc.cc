// rec2nc: packed record files to one NetCDF-4 file following the CF
// conventions.
//
//   rec2nc IN... -o OUT.nc [--cards FILE | --coord NAME --lid PA [--lay N]]
//          [--plain-sigma] [--time-step SECONDS] [--start DATE]
//          [--calendar NAME] [--names A,B,...]
//          [--float32] [--deflate 0..9] [--threads N] [--lat gaussian|equal]
//
// The dataset itself (dimensions, coordinates, variables, attributes, where
// each field lies) is laid out by common/dataset.h; this program writes that
// layout as NetCDF-4, one chunk per field (one time, one level), compressed
// with shuffle and deflate at the chosen level.
//
// The output is written under a temporary name beside it and renamed at the
// end, so a failed conversion leaves no partial file behind; the folder of
// the output is checked first, so that a message names the file the user
// gave and the real reason.
#include <fcntl.h>
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/dataset.h"
#include "field_chunks.h"
#include "common/grid.h"
#include "common/recfile.h"
#include "common/thread_count.h"
#include "jobctl/namewords.h"

namespace {

using namespace nephrun;
using namespace nephrun::tools;

const char kUsage[] =
    "usage: rec2nc IN... -o OUT.nc [--cards FILE | --coord NAME --lid PA [--lay N]]\n"
    "              [--plain-sigma] [--time-step SECONDS] [--start DATE]\n"
    "              [--calendar NAME] [--names A,B,...]\n"
    "              [--float32] [--deflate 0..9] [--threads N] [--lat gaussian|equal]\n"
    "Converts packed record files to one NetCDF-4 file (CF-1.8): a variable per field\n"
    "name over time, level, lat and lon, without the repeated last longitude.\n"
    "  -o OUT.nc            the NetCDF file to write (replaced when it exists)\n"
    "  --cards FILE         the run's control cards (Input_Cards before the run,\n"
    "                       Ftn_Unit_5 after it): the vertical coordinate, lid,\n"
    "                       interface rule, time step and layer blocks\n"
    "  --coord NAME         the vertical coordinate: SIG, ET10, ETA, ET15 or ET16\n"
    "  --lid PA             the lid pressure in Pa (with --coord)\n"
    "  --lay N              the interface rule 0 ... 4 (with --coord): gives the bounds\n"
    "  --plain-sigma        sigma levels as atmosphere_sigma_coordinate; by default\n"
    "                       they are a hybrid sigma-pressure coordinate (ap = 0,\n"
    "                       b = sigma), which cdo's ml2pl interpolates\n"
    "  --time-step SECONDS  the model time step (default: the cards' time step); time\n"
    "                       becomes step x SECONDS in seconds since DATE. Without any\n"
    "                       time step the axis is \"step\", the step numbers\n"
    "  --start DATE         \"YYYY-MM-DD\", \"YYYY-MM-DD hh:mm:ss\" or \"YYYY-MM-DDThh:mm:ss[Z]\",\n"
    "                       a date of the calendar [0001-01-01 00:00:00]\n"
    "  --calendar NAME      the time axis' CF calendar: standard (gregorian),\n"
    "                       proleptic_gregorian, noleap (365_day), all_leap\n"
    "                       (366_day), 360_day or julian [proleptic_gregorian]\n"
    "  --names A,B,...      only these fields (as reclist names them: TEMP,RHC,...;\n"
    "                       case ignored)\n"
    "  --float32            store the fields as 32-bit floats (half the size)\n"
    "  --deflate N          compression level 0 (none) ... 9 [1], with shuffle\n"
    "  --threads N          threads that compress [OMP_NUM_THREADS, else the CPUs; at most 8]; the\n"
    "                       file is the same for any number\n"
    "  --lat gaussian       Gaussian latitudes, south to north (the default)\n"
    "  --lat equal          equally spaced latitudes at the centres of equal bands\n"
    "Exit status: 0 written, 1 an input or output error, 2 usage.\n";

void check(int status, const std::string& what) {
  if (status != NC_NOERR) throw ToolError(what + ": " + nc_strerror(status));
}

nc_type nc_type_of(ValueType type) {
  switch (type) {
    case ValueType::Float32: return NC_FLOAT;
    case ValueType::Int32: return NC_INT;
    case ValueType::Float64: break;
  }
  return NC_DOUBLE;
}

void put_attribute(int ncid, int varid, const Attribute& a) {
  const std::string what = "attribute " + a.name;
  const char* name = a.name.c_str();
  if (const auto* t = std::get_if<std::string>(&a.value)) {
    check(nc_put_att_text(ncid, varid, name, t->size(), t->c_str()), what);
  } else if (const auto* d = std::get_if<double>(&a.value)) {
    check(nc_put_att_double(ncid, varid, name, NC_DOUBLE, 1, d), what);
  } else if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
    const long long v = *i;
    check(nc_put_att_longlong(ncid, varid, name, NC_INT64, 1, &v), what);
  } else if (const auto* ds = std::get_if<std::vector<double>>(&a.value)) {
    check(nc_put_att_double(ncid, varid, name, NC_DOUBLE, ds->size(), ds->data()), what);
  } else if (const auto* is = std::get_if<std::vector<std::int64_t>>(&a.value)) {
    const std::vector<long long> v(is->begin(), is->end());
    check(nc_put_att_longlong(ncid, varid, name, NC_INT64, v.size(), v.data()), what);
  }
}

// One line on standard error, rewritten in place while fields are written:
// only when it is a terminal, and at most five times a second.
class Progress {
 public:
  Progress(bool shown, std::size_t total) : shown_(shown), total_(total) {}
  void advance() {
    ++done_;
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200) && done_ < total_) return;
    last_ = now;
    std::fprintf(stderr, "\rrec2nc: %zu of %zu fields written (%zu%%)", done_, total_,
                 total_ ? done_ * 100 / total_ : 100);
    std::fflush(stderr);
    drawn_ = true;
  }
  void finish() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }
  ~Progress() { finish(); }

 private:
  bool shown_;
  std::size_t total_, done_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// The temporary name beside the output, in the same folder so that the
// rename at the end stays within one file system.
std::string partial_name(const std::string& path) { return path + ".partial"; }

// The output's folder must exist and take files, the output must not be a
// folder, nor one of the inputs: checked before any input is read.
void check_output(const std::string& path, const std::vector<std::string>& inputs) {
  const std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (folder.empty()) folder = "/";
  if (slash != std::string::npos && slash + 1 == path.size()) throw ToolError(path + ": names a folder, not a file");
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    throw ToolError(path + ": cannot write it: the folder " + folder +
                    (errno == ENOENT ? " does not exist" : std::string(": ") + std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) throw ToolError(path + ": cannot write it: " + folder + " is not a folder");
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw ToolError(path + ": cannot write it: the folder " + folder + ": " + std::strerror(errno));
  }
  struct stat out;
  const std::string partial = partial_name(path);
  if (::lstat(partial.c_str(), &out) == 0)
    throw ToolError(path + ": cannot write it: the temporary file " + partial + " is in the way");
  if (::stat(path.c_str(), &out) == 0) {
    if (S_ISDIR(out.st_mode)) throw ToolError(path + ": cannot write it: it is a folder");
    for (const std::string& input : inputs) {
      struct stat in;
      if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        throw ToolError(path + ": is also an input: the output must be another file");
    }
  }
}

// The layout as NetCDF-4: dimensions, coordinates with their values and
// every data variable's definition (one chunk per field) through the netCDF
// library; then the fields' chunks, compressed on worker threads
// (field_chunks.h).
class NetcdfWriter {
 public:
  NetcdfWriter(const DatasetLayout& d, int deflate, unsigned threads, bool progress)
      : d_(d), deflate_(deflate), threads_(threads), progress_(progress) {}
  void write(const std::string& path);

 private:
  void define(int ncid);
  void put_coordinates(int ncid);
  int dimension_id(const std::string& name) const { return dim_ids_.at(name); }

  const DatasetLayout& d_;
  int deflate_;
  unsigned threads_;
  bool progress_;
  std::map<std::string, int> dim_ids_;
  std::vector<int> data_ids_;
};

void NetcdfWriter::define(int ncid) {
  for (const Dimension& dim : d_.dimensions) {
    int id = -1;
    check(nc_def_dim(ncid, dim.name.c_str(), dim.length, &id), "dimension " + dim.name);
    dim_ids_[dim.name] = id;
  }
  for (const Attribute& a : d_.global_attributes) put_attribute(ncid, NC_GLOBAL, a);
  for (const CoordinateVariable& c : d_.coordinates) {
    std::vector<int> dims;
    for (const std::string& name : c.dimensions) dims.push_back(dimension_id(name));
    int varid = -1;
    check(nc_def_var(ncid, c.name.c_str(), nc_type_of(c.type), static_cast<int>(dims.size()), dims.data(), &varid),
          "variable " + c.name);
    for (const Attribute& a : c.attributes) put_attribute(ncid, varid, a);
  }
  for (const DataVariable& v : d_.variables) {
    std::vector<int> dims;
    std::vector<std::size_t> chunks;
    for (const std::string& name : v.dimensions) {
      dims.push_back(dimension_id(name));
      chunks.push_back(name == "lat" ? d_.lat : name == "lon" ? d_.lon : 1);
    }
    const std::string what = "variable " + v.name;
    int varid = -1;
    check(nc_def_var(ncid, v.name.c_str(), nc_type_of(v.type), static_cast<int>(dims.size()), dims.data(), &varid),
          what);
    check(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunks.data()), what);
    if (deflate_ > 0) check(nc_def_var_deflate(ncid, varid, 1, 1, deflate_), what);
    check(nc_put_att_double(ncid, varid, "_FillValue", nc_type_of(v.type), 1, &v.fill_value), what);
    for (const Attribute& a : v.attributes) put_attribute(ncid, varid, a);
    data_ids_.push_back(varid);
  }
  check(nc_enddef(ncid), "end of the definitions");
}

void NetcdfWriter::put_coordinates(int ncid) {
  for (const CoordinateVariable& c : d_.coordinates) {
    int varid = -1;
    check(nc_inq_varid(ncid, c.name.c_str(), &varid), c.name);
    check(nc_put_var_double(ncid, varid, c.values.data()), c.name + " values");
  }
}

void NetcdfWriter::write(const std::string& path) {
  const std::string partial = partial_name(path);
  // The temporary name is claimed first: a file of that name that this run
  // did not make is never truncated nor removed.
  const int claim = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (claim < 0) {
    throw ToolError(path + ": cannot write it: " +
                    (errno == EEXIST ? "the temporary file " + partial + " is in the way"
                                     : partial + ": " + std::strerror(errno)));
  }
  ::close(claim);
  int ncid = -1;
  try {
    const int created = nc_create(partial.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid);
    if (created != NC_NOERR) throw ToolError(path + ": cannot write it: " + nc_strerror(created));
    define(ncid);
    put_coordinates(ncid);
    const int status = nc_close(ncid);
    ncid = -1;
    if (status != NC_NOERR) throw ToolError(path + ": cannot write it: " + nc_strerror(status));
    Progress progress(progress_, d_.file_order.size());
    ChunkSettings settings;
    settings.deflate = deflate_;
    settings.threads = threads_;
    settings.progress = [&](std::size_t) { progress.advance(); };
    write_field_chunks(d_, partial, path, settings);
    progress.finish();
    if (std::rename(partial.c_str(), path.c_str()) != 0)
      throw ToolError(path + ": cannot write it: " + std::strerror(errno));
  } catch (...) {
    if (ncid >= 0) nc_close(ncid);
    std::remove(partial.c_str());
    throw;
  }
  for (const auto& [kind, count] : d_.passed_over) {
    std::fprintf(stderr, "rec2nc: note: %zu \"%s\" record%s passed over\n", count, name4(kind).c_str(),
                 count == 1 ? "" : "s");
  }
}

std::string history_text(int argc, char** argv) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (gmtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string text = std::string(stamp) + ":";
  for (int i = 0; i < argc; ++i) text += std::string(" ") + argv[i];
  return text;
}

// "TEMP,RHC,GC": the name words, each name as reclist takes it.
std::vector<integer> parse_names(const std::string& list) {
  std::vector<integer> names;
  std::size_t from = 0;
  while (from <= list.size()) {
    const std::size_t comma = std::min(list.find(',', from), list.size());
    names.push_back(name_word(list.substr(from, comma - from)));
    from = comma + 1;
  }
  return names;
}

int run(int argc, char** argv) {
  LayoutChoices choices;
  std::vector<std::string> inputs;
  std::vector<integer> names;
  bool float32 = false;
  std::string output;
  int deflate = 1;
  unsigned threads = static_cast<unsigned>(std::clamp(default_thread_count(), 1, 8));
  CommandLine args(argc, argv);
  for (std::string arg; args.next(arg);) {
    auto value = [&](const char* option) { return args.value(option); };
    if (CommandLine::is_help(arg)) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "-o") {
      output = value("-o");
    } else if (arg == "--lat") {
      choices.lat = value("--lat");
    } else if (arg == "--time-step") {
      choices.time_step = parse_real(value("--time-step"), "--time-step");
    } else if (arg == "--start") {
      choices.start = value("--start");
    } else if (arg == "--calendar") {
      choices.calendar = value("--calendar");
    } else if (arg == "--plain-sigma") {
      choices.plain_sigma = true;
    } else if (arg == "--cards") {
      choices.cards = value("--cards");
    } else if (arg == "--coord") {
      choices.coord = value("--coord");
    } else if (arg == "--lid") {
      choices.lid = parse_real(value("--lid"), "--lid");
    } else if (arg == "--lay") {
      choices.lay = parse_integer(value("--lay"), "--lay");
    } else if (arg == "--names") {
      names = parse_names(value("--names"));
    } else if (arg == "--float32") {
      float32 = true;
    } else if (arg == "--deflate") {
      const integer level = parse_integer(value("--deflate"), "--deflate");
      if (level < 0 || level > 9) throw ToolError("--deflate is a level 0 ... 9");
      deflate = static_cast<int>(level);
    } else if (arg == "--threads") {
      const integer n = parse_integer(value("--threads"), "--threads");
      if (n < 1 || n > 256) throw ToolError("--threads is a number of threads 1 ... 256");
      threads = static_cast<unsigned>(n);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("rec2nc", kUsage, "unknown option " + arg);
    } else {
      inputs.push_back(arg);
    }
  }
  if (inputs.empty()) return usage_error("rec2nc", kUsage, "no input file named");
  if (output.empty()) return usage_error("rec2nc", kUsage, "no output file named (-o OUT.nc)");

  start_tool();
  try {
    LayoutOptions o;
    try {
      o = layout_options(choices);
    } catch (const ChoiceError& e) {
      return usage_error("rec2nc", kUsage, e.what());
    }
    o.inputs = inputs;
    o.names = names;
    o.float32 = float32;
    check_output(output, o.inputs);
    o.history = history_text(argc, argv);
    const DatasetLayout layout = build_layout(o);
    for (const std::string& w : layout.warnings) std::fprintf(stderr, "rec2nc: warning: %s\n", w.c_str());
    NetcdfWriter(layout, deflate, threads, isatty(STDERR_FILENO) == 1).write(output);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "rec2nc: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return nephrun::tools::tool_main("rec2nc", kUsage, argc, argv, run); }
