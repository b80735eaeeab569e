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
// end, so a failed conversion leaves no partial file behind, and one left by
// a rec2nc that was killed is known for its own (output_file.h); the folder
// of the output is checked first, so that a message names the file the user
// gave and the real reason.
#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
#include "common/record_index.h"
#include "common/thread_count.h"
#include "jobctl/namewords.h"
#include "output_file.h"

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
    "  -o OUT.nc            the NetCDF file to write (replaced when it exists), written\n"
    "                       as OUT.nc.partial until it is whole\n"
    "  --cards FILE         the run's control cards (Input_Cards before the run,\n"
    "                       Ftn_Unit_5 after it): the vertical coordinate, lid,\n"
    "                       interface rule, time step and layer blocks; a text file\n"
    "                       of at most 64 KiB\n"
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

// A failed call of the netCDF library: what failed, the library's reason,
// and errno as the call left it (the system's reason of a failed write,
// which the library does not pass on).
class NetcdfFailure : public ToolError {
 public:
  NetcdfFailure(const std::string& what, int status, int err)
      : ToolError(what.empty() ? nc_strerror(status) : what + ": " + nc_strerror(status)), err_(err) {}
  int err() const { return err_; }

 private:
  int err_;
};

void check(int status, const std::string& what) {
  const int err = errno;
  if (status != NC_NOERR) throw NetcdfFailure(what, status, err);
}

nc_type nc_type_of(ValueType type) {
  switch (type) {
    case ValueType::Float32: return NC_FLOAT;
    case ValueType::Int32: return NC_INT;
    case ValueType::Float64: break;
  }
  return NC_DOUBLE;
}

// The alternative held by the variant picks the netCDF type: text, double or 64-bit integer,
// single or as a list. Integers pass through long long because netCDF's function takes that type,
// and std::int64_t may be a different one of the same width.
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
  // Counts the field even when nothing is shown. The line is redrawn once 200 ms have passed since
  // the last drawing, or for the last field, so that the count ends at the total.
  void advance() {
    ++done_;
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(200) && done_ < total_) return;
    last_ = now;
    // The carriage return without a newline makes the next drawing overwrite this one. The
    // percentage is cut, not rounded: 50 of 120 gives 5000 / 120 = 41; a total of 0 counts as 100
    // to avoid dividing by it.
    std::fprintf(stderr, "\rrec2nc: %zu of %zu fields written (%zu%%)", done_, total_,
                 total_ ? done_ * 100 / total_ : 100);
    std::fflush(stderr);
    drawn_ = true;
  }
  // Erases the line if one was drawn; a second call does nothing. The destructor calls it too, so
  // an exception clears the line before its message is printed.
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

// `path` with its folder's real path: the name a file has whatever the
// links and "." or ".." on the way ("" when the folder cannot be resolved).
std::string real_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = ::realpath(folder_of(path).c_str(), nullptr);
  if (!real) return "";
  std::string name = std::string(real) + "/" + last;
  std::free(real);
  return name;
}

// The output's folder must exist and take files, the output must not be a
// folder, nor one of the inputs: checked before any input is read.
void check_output(const std::string& path, const std::vector<std::string>& inputs) {
  const std::string folder = folder_of(path);
  if (!path.empty() && path.back() == '/') throw ToolError(path + ": names a folder, not a file");
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    throw ToolError(path + ": cannot write it: the folder " + folder +
                    (errno == ENOENT ? " does not exist" : std::string(": ") + std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) throw ToolError(path + ": cannot write it: " + folder + " is not a folder");
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw ToolError(path + ": cannot write it: the folder " + folder + ": " + std::strerror(errno));
  }
  // The same file by device and inode when the output exists (through any
  // link), else by the name: the folder's real path and the last part.
  struct stat out;
  const bool exists = ::stat(path.c_str(), &out) == 0;
  if (exists && S_ISDIR(out.st_mode)) throw ToolError(path + ": cannot write it: it is a folder");
  const std::string named = exists ? "" : real_name(path);
  for (const std::string& input : inputs) {
    struct stat in;
    const bool same = exists ? ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino
                             : !named.empty() && real_name(input) == named;
    if (same) throw ToolError(path + ": is also an input: the output must be another file");
  }
}

// The card file, read by the layout only once it is known to be what a card
// file is: a regular file (no device or pipe is read), of a few lines (its
// size bounded before anything is read), of text (a byte that is not, as a
// binary file named by mistake holds, is named by its place and value, not
// printed).
constexpr std::uint64_t kCardBytes = 64 * 1024;

void check_cards(const std::string& path) {
  std::uint64_t size = 0;
  int fd = -1;
  try {
    fd = open_regular(path, size);
  } catch (const RecordError& e) {
    throw ToolError(std::string("--cards ") + e.what());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string named = "--cards " + path + ": ";
  if (size > kCardBytes) {
    throw ToolError(named + "a file of " + std::to_string(size) + " bytes is no card file (at most " +
                    std::to_string(kCardBytes) + ")");
  }
  std::string text;
  if (!read_at_most(fd, kCardBytes, text)) throw ToolError(named + "cannot read: " + std::strerror(errno));
  if (text.size() > kCardBytes) {
    throw ToolError(named + "it grew beyond " + std::to_string(kCardBytes) + " bytes as it was read");
  }
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
      continue;
    }
    if ((c < 0x20 && c != '\t' && c != '\r') || c > 0x7e) {
      char value[8];
      std::snprintf(value, sizeof value, "0x%02X", c);
      throw ToolError(named + "not a text file of cards: byte " + value + " at line " + std::to_string(line) +
                      ", column " + std::to_string(column) + " (byte offset " + std::to_string(i) + ")");
    }
    ++column;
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
  // Writes the file under the temporary name `out` claimed and commits it.
  void write(const std::string& path, PartialOutput& out);

 private:
  void define(int ncid);
  void put_coordinates(int ncid);
  int dimension_id(const std::string& name) const { return dim_ids_.at(name); }

  // A reference, so the layout must outlive the writer.
  const DatasetLayout& d_;
  int deflate_;
  unsigned threads_;
  bool progress_;
  std::map<std::string, int> dim_ids_;
  std::vector<int> data_ids_;
};

// Dimensions come first because the variables look up their ids by name; nc_enddef then closes the
// definitions so that values can be written. The storage chosen for the data variables must agree
// with what open_dataset in field_chunks.cc checks, or the conversion stops there before a chunk
// is written.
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
      // A chunk spans the whole of lat and lon and one step of any other dimension: time, level,
      // lat, lon with 48 x 96 points gives 1, 1, 48, 96.
      chunks.push_back(name == "lat" ? d_.lat : name == "lon" ? d_.lon : 1);
    }
    const std::string what = "variable " + v.name;
    int varid = -1;
    check(nc_def_var(ncid, v.name.c_str(), nc_type_of(v.type), static_cast<int>(dims.size()), dims.data(), &varid),
          what);
    check(nc_def_var_chunking(ncid, varid, NC_CHUNKED, chunks.data()), what);
    // The two ones switch on shuffle and deflate. At level 0 no filter is defined, and the chunks
    // are then written as plain values.
    if (deflate_ > 0) check(nc_def_var_deflate(ncid, varid, 1, 1, deflate_), what);
    // netCDF wants _FillValue in the variable's own type, so the double is converted to that type
    // on writing.
    check(nc_put_att_double(ncid, varid, "_FillValue", nc_type_of(v.type), 1, &v.fill_value), what);
    for (const Attribute& a : v.attributes) put_attribute(ncid, varid, a);
    data_ids_.push_back(varid);
  }
  check(nc_enddef(ncid), "end of the definitions");
}

// Needs the definitions made by define, since it finds the variables by name. The values are held
// as doubles whatever the variable's type; the library converts them, for instance to NC_INT.
void NetcdfWriter::put_coordinates(int ncid) {
  for (const CoordinateVariable& c : d_.coordinates) {
    int varid = -1;
    check(nc_inq_varid(ncid, c.name.c_str(), &varid), c.name);
    check(nc_put_var_double(ncid, varid, c.values.data()), c.name + " values");
  }
}

void NetcdfWriter::write(const std::string& path, PartialOutput& out) {
  const std::string& partial = out.partial();
  int ncid = -1;
  try {
    errno = 0;
    check(nc_create(partial.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid), "");
    define(ncid);
    put_coordinates(ncid);
    const int status = nc_close(ncid);
    ncid = -1;
    check(status, "");
  } catch (const NetcdfFailure& e) {
    if (ncid >= 0) nc_close(ncid);
    throw ToolError(with_storage_cause(path + ": cannot write it: " + e.what(), e.err(), partial));
  } catch (...) {
    if (ncid >= 0) nc_close(ncid);
    throw;
  }
  Progress progress(progress_, d_.file_order.size());
  ChunkSettings settings;
  settings.deflate = deflate_;
  settings.threads = threads_;
  settings.progress = [&](std::size_t) { progress.advance(); };
  write_field_chunks(d_, partial, path, settings);
  progress.finish();
  out.commit();
  for (const auto& [kind, count] : d_.passed_over) {
    std::fprintf(stderr, "rec2nc: note: %zu \"%s\" record%s passed over\n", count, name4(kind).c_str(),
                 count == 1 ? "" : "s");
  }
}

// Gives the UTC time, a colon, and the command line with its arguments joined by blanks, without
// quoting. If gmtime_r fails, the time is left empty.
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
    const std::size_t comma = min_of(list.find(',', from), list.size());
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
  // A file size limit makes a write fail (and the temporary file go) instead
  // of ending the process with it left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  no_hdf5_cleanup_at_exit();
  try {
    if (choices.cards) check_cards(*choices.cards);
    LayoutOptions o;
    try {
      o = layout_options(choices);
    } catch (const ChoiceError& e) {
      return usage_error("rec2nc", kUsage, e.what());
    }
    o.inputs = inputs;
    o.names = names;
    o.float32 = float32;
    // The card file is an input like the record files.
    std::vector<std::string> read = inputs;
    if (choices.cards) read.push_back(*choices.cards);
    check_output(output, read);
    PartialOutput out(output, read);
    o.history = history_text(argc, argv);
    const DatasetLayout layout = build_layout(o);
    for (const std::string& w : layout.warnings) std::fprintf(stderr, "rec2nc: warning: %s\n", w.c_str());
    NetcdfWriter(layout, deflate, threads, isatty(STDERR_FILENO) == 1).write(output, out);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "rec2nc: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return nephrun::tools::tool_main("rec2nc", kUsage, argc, argv, run); }
