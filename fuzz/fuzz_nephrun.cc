// libFuzzer target: the whole diagnostic run, in-process, on a valid small
// history in which one input file is replaced by the fuzzer's bytes.
//
// Input: the first byte chooses the input unit (1, 2, 3, 7, 8 or 9, by its
// value modulo 6); the rest is that unit's file. The other five files and the
// control card are those of a valid two-step history.
//
// Every end of the run goes through the run-end hook, which throws; the
// entry point catches it, so each input is one complete run. A finding is a
// crash or a sanitizer report, and also a run that breaks the program's own
// rules about how it ends and what it leaves:
//   - the log ends with the dashed banner and the run ended with status 0, or
//     with the starred banner or an "*** ERROR ***" line and an abort;
//   - every output holds whole fields only, as the record library reads
//     them, and the same number of whole steps on every unit, which is the
//     count of the records-transferred line where the log has one.
//
// The program is built here without its floating-point traps (see
// fpe_untrapped.cc). NEPHRUN_FUZZ_VERBOSE set: one line per input on standard
// error, with the unit, the status and the last line of the log.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "jobctl/run_end_hook.h"
#include "main/nephrun.h"
#include "jobctl/namewords.h"
#include "recio/recio.h"
#include "sample/history.h"

namespace {

using nephrun::integer;
using nephrun::real;

struct RunEnded {
  int status;
};

void throw_run_end(int status) { throw RunEnded{status}; }

constexpr int kUnits[6] = {1, 2, 3, 7, 8, 9};
constexpr integer kCheckUnit = 41;  // the unit the output check reads with

// A directory of this process, removed at exit. Kept in a plain array: it
// must outlive every destructor that runs at exit.
char work_dir_name[] = "/tmp/nephrun-fuzz-run-XXXXXX";

struct Base {
  std::string dir;
  std::string inputs[6];
  std::string cards;
  long nlev = 0, nblks = 0;
};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_whole(const std::string& path, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

std::string path_in(const std::string& name) { return std::string(work_dir_name) + "/" + name; }

// Fields of a record file as the library reads them; -1 when it does not end
// after a whole field. Any run end in the reader is a finding: the program
// wrote these files.
long count_fields(const std::string& path) {
  static integer buf[8 + nephrun::maxx];
  static real values[nephrun::maxx];
  if (!std::filesystem::exists(path)) return 0;
  nephrun::connect_unit(kCheckUnit, path, nephrun::UnitForm::Binary);
  long fields = 0;
  nephrun::ReadStatus status = nephrun::ReadStatus::Damaged;
  try {
    bool ok = false;
    while ((status = nephrun::getfld2(kCheckUnit, values, -1, -1, 0, -1, buf, nephrun::maxx, ok)) ==
           nephrun::ReadStatus::Found)
      ++fields;
  } catch (const RunEnded&) {
    std::fprintf(stderr, "fuzz_nephrun: the reader ended the run on output %s\n", path.c_str());
    std::abort();
  }
  nephrun::close_unit(kCheckUnit);
  return status == nephrun::ReadStatus::EndOfFile ? fields : -1;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

[[noreturn]] void finding(const std::string& what, const std::string& log) {
  std::fprintf(stderr, "fuzz_nephrun: %s\n--- log ---\n%s\n", what.c_str(), log.c_str());
  std::abort();
}

// One complete run in the work directory; the status the run ended with.
int run_once() {
  using namespace nephrun;
  std::vector<std::string> args{"nephrun"};
  for (const char* f : sample::kInputFiles) args.push_back(path_in(f));
  for (const char* f : sample::kOutputFiles) args.push_back(path_in(f));
  args.push_back("input=" + path_in("cards"));
  args.push_back("output=" + path_in("log"));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = 1;
  try {
    nephrun_main(static_cast<int>(args.size()), argv.data());
  } catch (const RunEnded& e) {
    status = e.status;
  }
  close_all_units();
  // Once-per-run message flags start again with every run.
  ipkgt4 = 0;
  ipk3wr = 0;
  return status;
}

void prepare_run(const Base& base, int unit, const std::uint8_t* data, std::size_t size) {
  for (int k = 0; k < 6; ++k) {
    const std::string path = path_in(nephrun::sample::kInputFiles[k]);
    if (kUnits[k] == unit)
      write_whole(path, data, size);
    else
      write_whole(path, base.inputs[k].data(), base.inputs[k].size());
  }
  for (const char* f : nephrun::sample::kOutputFiles) ::unlink(path_in(f).c_str());
  ::unlink(path_in("log").c_str());
}

struct Outcome {
  long fields[12];
  long steps;  // -1 when the units hold different numbers of whole steps
};

Outcome outputs(const Base& base, const std::string& log) {
  Outcome o{};
  for (int u = 11; u <= 22; ++u) {
    o.fields[u - 11] = count_fields(path_in(nephrun::sample::kOutputFiles[u - 11]));
    if (o.fields[u - 11] < 0) finding("output of unit " + std::to_string(u) + " ends inside a field", log);
  }
  o.steps = o.fields[0];
  for (int u = 11; u <= 22; ++u) {
    const long per_step = u == 11 || u == 13 ? 1 : u >= 20 ? base.nblks : base.nlev;
    if (o.fields[u - 11] != o.steps * per_step) o.steps = -1;
  }
  return o;
}

const Base& base() {
  static const Base b = [] {
    if (!mkdtemp(work_dir_name)) std::abort();
    std::atexit([] { std::filesystem::remove_all(work_dir_name); });
    nephrun::set_this_thread_role(nephrun::ThreadRole::Committing);
    nephrun::set_run_end_hook(throw_run_end);
    setenv("OMP_NUM_THREADS", "2", 1);
    Base b;
    b.dir = work_dir_name;
    nephrun::sample::HistoryOptions o;
    o.ilg = 5;
    o.ilat = 3;
    o.levels = 3;
    o.steps = 2;
    o.density = 4;
    o.seed = 17;
    nephrun::sample::write_history(b.dir, o);
    nephrun::close_all_units();
    for (int k = 0; k < 6; ++k) b.inputs[k] = read_whole(path_in(nephrun::sample::kInputFiles[k]));
    // This program's section of the card file: its first card.
    const std::string cards = read_whole(path_in("Input_Cards"));
    b.cards = cards.substr(0, cards.find('\n') + 1);
    write_whole(path_in("cards"), b.cards.data(), b.cards.size());
    // The valid history's run gives the fields per step.
    prepare_run(b, 0, nullptr, 0);
    if (run_once() != 0) std::abort();
    b.nlev = o.levels;
    const long steps = count_fields(path_in(nephrun::sample::kOutputFiles[0]));
    b.nblks = count_fields(path_in(nephrun::sample::kOutputFiles[9])) / steps;
    if (steps != o.steps || b.nblks < 1) std::abort();
    return b;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Base& b = base();
  if (size < 1) return 0;
  const int unit = kUnits[data[0] % 6];
  prepare_run(b, unit, data + 1, size - 1);
  const int status = run_once();

  const std::string log = read_whole(path_in("log"));
  const std::vector<std::string> lines = split_lines(log);
  const std::string last = lines.empty() ? "" : lines.back();
  static const bool verbose = std::getenv("NEPHRUN_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "unit %d, %zu bytes: status %d: %s\n", unit, size - 1, status, last.c_str());
  const bool dashes = starts_with(last, "0--------  END  ");
  const bool error_end =
      starts_with(last, "0********  END  ") || starts_with(last, "0*** ERROR ***") || starts_with(last, "0 *** ERROR ***");
  if (status == 0 && !dashes) finding("a normal end without the dashed banner", log);
  if (status != 0 && !error_end) finding("an error end without the starred banner or an error line", log);

  const Outcome o = outputs(b, log);
  if (o.steps < 0) finding("the outputs hold partial steps", log);
  for (const auto& line : lines) {
    static const char kTail[] = " RECORDS TRANSFERRED THROUGH NEPHRUN";
    if (line.size() == 5 + sizeof kTail - 1 && starts_with(line, "0 ") && line.compare(5, std::string::npos, kTail) == 0) {
      if (std::stol(line.substr(2, 3)) != o.steps) finding("the records-transferred count differs from the outputs", log);
    }
  }
  return 0;
}
