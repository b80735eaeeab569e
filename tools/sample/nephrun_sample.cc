// nephrun-sample: writes a synthetic model history for the diagnostic run,
// or summarises the total cloud cover of a finished run.
//
//   nephrun-sample [options] DIR     write the six input files and Input_Cards
//   nephrun-sample --summary FILE    area-weighted mean total cloud cover of
//                                    every step
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_set.h"
#include "common/grid.h"
#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "recio/recio.h"
#include "sample/history.h"

namespace {

// The usage on `to`: standard output when asked for, standard error after a
// bad command line.
void usage(std::FILE* to) {
  std::fputs(
      "usage: nephrun-sample [options] DIR\n"
      "       nephrun-sample --summary CLDS-FILE\n"
      "options (defaults in brackets):\n"
      "  --grid ILGxILAT   points per row (the last repeats the first) and rows [129x64]\n"
      "  --levels N        model levels, 1 ... 100 [35]\n"
      "  --coord NAME      SIG, ET10, ETA, ET15 or ET16 [ETA]\n"
      "  --lay N           interface rule 0 ... 4 [2]\n"
      "  --plid PA         lid pressure on the control card [500]\n"
      "  --density N       packing density of the input records [4]; \"  GC\" is at 1\n"
      "  --steps N         saved steps [8]\n"
      "  --dry-top N       top levels without moisture [0]\n"
      "  --seed N          random seed [1]\n"
      "DIR is new, empty or one nephrun-sample or tools/run-sample.sh wrote before (its\n"
      "file .nephrun-sample lists what they made: only those files are replaced); any\n"
      "other folder, or a name of the set taken there by something else, is refused\n"
      "untouched (status 1). The files are moved in together when all are written.\n",
      to);
}

// Accepts the text only if strtol consumed all of it, so "12x" and an empty string both end the
// program with status 2.
int to_int(const char* s, const char* what) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end) {
    std::fprintf(stderr, "nephrun-sample: %s must be a whole number, not '%s'\n", what, s);
    std::exit(2);
  }
  return static_cast<int>(v);
}

int summary(const char* file) {
  using namespace nephrun;
  // The file on the unit of total cloud cover, whose fields are summed.
  const integer unit = unit::kTotalCloudCover;
  connect_unit(unit, file, UnitForm::Binary);
  static integer buf[8 + maxx];
  static real field[maxx];
  int fields = 0;
  for (;;) {
    bool ok = false;
    ReadStatus how = getfld2({.nf = unit, .kind = -1, .nstep = -1, .name = history::field_word(unit), .level = -1},
                             {.g = field, .ibuf = buf, .maxpk = maxx}, ok);
    if (!ok) {
      if (how == ReadStatus::Damaged) {
        std::fprintf(stderr, "nephrun-sample: %s holds a damaged record\n", file);
        return 1;
      }
      break;
    }
    // A global mean: each row stands for the area of its Gaussian weight, and
    // its points share it equally. The repeated last longitude of each row
    // is left out.
    const integer ilg = buf[kLabelDim1], ilat = buf[kLabelDim2];
    const std::vector<real> weight = tools::gaussian_weights(ilat);
    double sum = 0.0, weights = 0.0;
    for (integer r = 0; r < ilat; ++r) {
      double row = 0.0;
      for (integer i = 0; i + 1 < ilg; ++i) row += field[r * ilg + i];
      sum += weight[static_cast<std::size_t>(r)] * row;
      weights += weight[static_cast<std::size_t>(r)];
    }
    const double mean = sum / (weights * static_cast<double>(ilg - 1));
    std::printf("step %8lld: mean total cloud cover %.4f (area-weighted)\n", static_cast<long long>(buf[kLabelStep]),
                mean);
    ++fields;
  }
  if (fields == 0) {
    std::fprintf(stderr, "nephrun-sample: %s holds no \"CLDS\" field\n", file);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  nephrun::set_this_thread_role(nephrun::ThreadRole::Committing);
  nephrun::sample::HistoryOptions o;
  std::string dir;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    auto value = [&]() -> const char* {
      if (k + 1 >= argc) {
        std::fprintf(stderr, "nephrun-sample: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++k];
    };
    if (a == "--summary") {
      return summary(value());
    } else if (a == "--grid") {
      const char* v = value();
      if (std::sscanf(v, "%dx%d", &o.ilg, &o.ilat) != 2) {
        std::fprintf(stderr, "nephrun-sample: --grid takes ILGxILAT, not '%s'\n", v);
        return 2;
      }
    } else if (a == "--levels") {
      o.levels = to_int(value(), "--levels");
    } else if (a == "--coord") {
      std::string c = value();
      o.coord = c.size() < 4 ? std::string(4 - c.size(), ' ') + c : c;
    } else if (a == "--lay") {
      o.lay = to_int(value(), "--lay");
    } else if (a == "--plid") {
      o.plid = std::atof(value());
    } else if (a == "--density") {
      o.density = to_int(value(), "--density");
    } else if (a == "--steps") {
      o.steps = to_int(value(), "--steps");
    } else if (a == "--dry-top") {
      o.dry_top = to_int(value(), "--dry-top");
    } else if (a == "--seed") {
      o.seed = static_cast<std::uint64_t>(std::strtoull(value(), nullptr, 10));
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "nephrun-sample: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    } else {
      dir = a;
    }
  }
  if (dir.empty()) {
    usage(stderr);
    return 2;
  }
  if (o.ilg < 2 || o.ilat < 1 || o.levels < 1 || o.levels > 100 || o.steps < 0) {
    std::fprintf(stderr, "nephrun-sample: the grid needs ILG >= 2, ILAT >= 1 and 1 ... 100 levels\n");
    return 2;
  }
  // The folder must be new, empty or one this tool (or tools/run-sample.sh)
  // marked: the history's files replace only files it made. They are written
  // into a temporary folder in it and moved in together.
  try {
    std::vector<std::string> names(nephrun::sample::kInputFiles, nephrun::sample::kInputFiles + 6);
    names.push_back("Input_Cards");
    const std::string where = std::filesystem::absolute(dir).lexically_normal().string();
    nephrun::FileSet set(where, ".nephrun-sample", "nephrun-sample", names, true);
    nephrun::sample::write_history(set.temporary(), o);
    nephrun::flush_all_units();
    set.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nephrun-sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
