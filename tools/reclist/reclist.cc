// reclist: what packed record files hold, field by field.
//
//   reclist FILE...                                     one line per field, a summary per file
//   reclist --csv --name NAME [--step N] [--level L] FILE...
//                                                       one field's values as CSV, one row per line
//
// Exit status: 0 when every file was read to its end, 1 when a file is
// damaged or cannot be read (or holds no field of the choice), 2 for a wrong
// command line.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "jobctl/textfmt.h"
#include "common/recfile.h"
#include "common/survey.h"
#include "recio/recio.h"

namespace {

using namespace nephrun;
using namespace nephrun::tools;

constexpr integer kUnit = 1;

const char kUsage[] =
    "usage: reclist FILE...\n"
    "       reclist --csv --name NAME [--step N] [--level L] FILE...\n"
    "Lists every field of packed record files: kind, step, name, level code and\n"
    "its value (sigma or eta, the code / 1000), dimensions, shape code, packing\n"
    "density, and the minimum, maximum and mean of the values; then a summary\n"
    "line per file. A damaged record ends the file's listing with a line naming\n"
    "the file and the byte offset of the damage.\n"
    "  --csv        print the values of the first field chosen by --name, --step\n"
    "               and --level instead, one row of the grid per line, south first\n"
    "  --name NAME  field name (\"RHC\" stands for \" RHC\", \"GC\" for \"  GC\")\n"
    "  --step N     step number      --level L  level code\n"
    "Exit status: 0 good, 1 a damaged or unreadable file (or no such field), 2 usage.\n";

void out(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

void error_line(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "reclist: %s\n", message.c_str());
}

std::string header_line() {
  return " kind      step  name     level       value    dim1    dim2   shape  pack             min           max"
         "          mean";
}

// Text right-aligned in `width` columns (never cut).
std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string level_value_text(integer code) {
  return level_decodable(code) ? short_number(level_coordinate(code)) : "?";
}

std::string field_line(const Field& f) {
  std::string line = " " + name4(f.kind()) + fmt_int(f.step(), 10) + "  " + name4(f.name()) +
                     fmt_int(f.level(), 10) + right(level_value_text(f.level()), 12) + fmt_int(f.dim1(), 8) + fmt_int(f.dim2(), 8) +
                     fmt_int(f.label[6], 8) + fmt_int(f.label[7], 6);
  if (f.is_text()) {
    std::string text = f.text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return line + "  \"" + text + "\"";
  }
  real lo = 0.0, hi = 0.0, sum = 0.0;
  std::size_t finite = 0;
  for (real v : f.values) {
    if (!std::isfinite(v)) continue;
    if (finite == 0) {
      lo = hi = v;
    } else {
      lo = min_of(lo, v);
      hi = max_of(hi, v);
    }
    sum += v;
    ++finite;
  }
  if (finite == 0) return line + "  (no finite values)";
  line += "  " + fmt_exp(lo, 14, 6) + fmt_exp(hi, 14, 6) + fmt_exp(sum / static_cast<real>(finite), 14, 6);
  if (finite < f.values.size()) line += "  (" + std::to_string(f.values.size() - finite) + " not finite)";
  return line;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string summary_line(const std::string& path, std::size_t fields, std::size_t texts, const FirstSeen& steps,
                         const FirstSeen& names, const FirstSeen& levels) {
  std::string line = path + ": " + plural(fields, "field", "fields");
  if (!steps.order.empty()) {
    line += ", " + plural(steps.order.size(), "step", "steps") + " (" + std::to_string(*steps.set.begin());
    if (steps.set.size() > 1) line += " ... " + std::to_string(*steps.set.rbegin());
    line += ")";
  }
  if (!names.order.empty()) {
    line += ", " + plural(names.order.size(), "name", "names") + " (";
    for (std::size_t i = 0; i < names.order.size(); ++i) {
      line += (i ? " \"" : "\"") + name4(names.order[i]) + "\"";
    }
    line += ")";
  }
  if (!levels.order.empty()) {
    line += ", " + plural(levels.order.size(), "level", "levels") + " (";
    if (levels.order.size() <= 6) {
      for (std::size_t i = 0; i < levels.order.size(); ++i) line += (i ? " " : "") + std::to_string(levels.order[i]);
    } else {
      line += std::to_string(levels.order.front()) + " ... " + std::to_string(levels.order.back());
    }
    line += ")";
  }
  if (texts > 0) line += ", " + plural(texts, "text record", "text records");
  return line;
}

// Lists one file; false when it is damaged or unreadable.
bool list_file(const std::string& path, bool first) {
  if (!first) out("");
  try {
    RecordFile file(path, kUnit);
    out(path);
    out(header_line());
    Field f;
    std::size_t fields = 0, texts = 0;
    FirstSeen steps, names, levels;
    while (file.next(f)) {
      out(field_line(f));
      if (f.is_text()) {
        ++texts;
        continue;
      }
      ++fields;
      steps.add(f.step());
      names.add(f.name());
      levels.add(f.level());
    }
    out(summary_line(path, fields, texts, steps, names, levels));
    return true;
  } catch (const ToolError& e) {
    error_line(e.what());
    return false;
  }
}

void print_csv(const Field& f) {
  const integer per_row = f.is_complex() ? 2 * f.dim1() : f.dim1();
  const std::size_t n = f.values.size();
  std::string line;
  for (std::size_t i = 0; i < n; ++i) {
    if (!line.empty()) line += ",";
    line += exact_number(f.values[i]);
    if (per_row <= 0 || (i + 1) % static_cast<std::size_t>(per_row) == 0 || i + 1 == n) {
      out(line);
      line.clear();
    }
  }
}

// Prints the first chosen field found in the files; the exit status.
int csv(const std::vector<std::string>& paths, const FieldChoice& choice) {
  for (const std::string& path : paths) {
    try {
      RecordFile file(path, kUnit);
      Field f;
      while (file.next(f)) {
        if (choice.matches(f)) {
          print_csv(f);
          return 0;
        }
      }
    } catch (const ToolError& e) {
      error_line(e.what());
      return 1;
    }
  }
  error_line("no field with " + choice.describe() + " in the files given");
  return 1;
}

int run(int argc, char** argv) {
  std::vector<std::string> paths;
  bool want_csv = false;
  FieldChoice choice;
  bool named = false;
  CommandLine args(argc, argv);
  for (std::string arg; args.next(arg);) {
    auto value = [&](const char* option) { return args.value(option); };
    if (CommandLine::is_help(arg)) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--csv") {
      want_csv = true;
    } else if (arg == "--name") {
      choice.name = name_word(value("--name"));
      named = true;
    } else if (arg == "--step") {
      choice.step = parse_integer(value("--step"), "--step");
    } else if (arg == "--level") {
      choice.level = parse_integer(value("--level"), "--level");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("reclist", kUsage, "unknown option " + arg);
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) return usage_error("reclist", kUsage, "no file named");
  if (want_csv && !named) return usage_error("reclist", kUsage, "--csv needs --name");
  if (!want_csv && (named || choice.step || choice.level))
    return usage_error("reclist", kUsage, "--name, --step and --level go with --csv");

  start_tool();
  if (want_csv) return csv(paths, choice);
  bool good = true;
  for (std::size_t i = 0; i < paths.size(); ++i) good = list_file(paths[i], i == 0) && good;
  return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return nephrun::tools::tool_main("reclist", kUsage, argc, argv, run); }
