#include "chunks/driver.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chunks/engines.h"
#include "chunks/join.h"
#include "chunks/lock.h"
#include "chunks/mark.h"
#include "chunks/plan.h"
#include "chunks/progress.h"
#include "chunks/split.h"
#include "chunks/stop.h"
#include "common/counted.h"
#include "common/owned_folder.h"
#include "common/thread_count.h"
#include "jobctl/held_end.h"
#include "jobctl/jclpnt.h"
#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"

namespace nephrun::chunks {

namespace {

// The 18 file names take positions 0 to 17 of the arguments, which makes CARDS position 18, the
// index cards_named tests.
const char* const kUsage =
    "usage: nephrun-chunks [OPTIONS] [--] T Q LNSP PBLT TCV GC CLDS ICLD TLWC IEMI ITAC ZTAC LWCD RADE RHC BCLD "
    "BTAC BEMI [CARDS [LOG]]\n"
    "       nephrun-chunks --help\n";

const char* const kHelpText =
    "\n"
    "Runs nephrun on a long history in chunks of whole steps, the chunks at the same\n"
    "time, and joins their results into exactly what one run of nephrun on the same\n"
    "arguments writes: every output file, the log from its second line on (the first\n"
    "line is this program's command line), the end banner and the exit status. The\n"
    "arguments are nephrun's, in the same forms (\"_\", input=NAME, output=NAME, the\n"
    "cards of ./Input_Cards when no card file is named), and the card files are left\n"
    "as one run leaves them.\n"
    "\n"
    "Each chunk's input holds the history's first step and then the chunk's own\n"
    "steps, so that every chunk sets up as the whole history does.\n"
    "\n"
    "Chunks:\n"
    "  --chunk-steps N      N steps to a chunk\n"
    "  --chunks N           N chunks of equal size (default 4)\n"
    "  --work DIR           the work folder (default ./nephrun-chunks.work): the chunks'\n"
    "                       inputs, runs and results. It must be seen under the same path\n"
    "                       by every node that runs a chunk (each task checks that it\n"
    "                       finds it). Running the same command again with the same\n"
    "                       work folder reruns only the chunks without a complete result.\n"
    "                       A folder that holds anything this program did not make (it\n"
    "                       marks its own with a file .nephrun-chunks, which lists what it\n"
    "                       made there) is refused, and one driver at a time works in a\n"
    "                       folder (its file \"lock\"); it removes only what it made.\n"
    "  --keep-work          keep the chunks' inputs and runs after a join that completed\n"
    "                       (by default only the plan, the cards and the lock stay: what\n"
    "                       a later run in the folder needs to refuse other arguments)\n"
    "  --engine E           local (default): child processes on this host;\n"
    "                       parallel: GNU parallel, here or on the hosts of --sshlogin;\n"
    "                       slurm: one job array (a task per chunk) and a join job after it\n"
    "  --jobs N             chunks run at once (local, parallel; default: the chunks, at\n"
    "                       most one per CPU)\n"
    "  --threads N          threads of each chunk's run (OMP_NUM_THREADS; default: the\n"
    "                       CPUs shared among the chunks at once; slurm: --cpus-per-task)\n"
    "  --nephrun PATH       the program each chunk runs (default: nephrun next to this one)\n"
    "  --times              print the wall time of the split, the chunks and the join on\n"
    "                       standard error\n"
    "\n"
    "On a terminal, one line on standard error shows the chunks and the history steps\n"
    "done and the time left; the chunks' runs show no line of their own.\n"
    "\n"
    "GNU parallel:\n"
    "  --sshlogin LOGIN     run chunks on this host as well (parallel's --sshlogin; \":\"\n"
    "                       is this host); may be repeated\n"
    "\n"
    "Slurm:\n"
    "  --partition P        sbatch --partition\n"
    "  --time T             sbatch --time (per chunk task and for the join)\n"
    "  --cpus-per-task N    sbatch --cpus-per-task, the threads of each chunk (default 1)\n"
    "  --sbatch-args TEXT   more sbatch arguments, separated by blanks\n"
    "  --no-wait            submit, print the job ids on standard error and return; the\n"
    "                       join then runs as the job after the array, appending the log\n"
    "                       to the LOG file (or, with the log on standard output, to\n"
    "                       DIR/slurm/join.out) and ending as the run ends\n"
    "\n"
    "The join warns on standard error when the chunks ran on CPUs of different kinds\n"
    "(the C library picks its exp, log and pow by CPU, and variants can differ in the\n"
    "last bit); each chunk's host and CPU are in DIR/chunk-K/result/host.\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stop the chunks that run (the local ones and GNU\n"
    "parallel with its jobs; with Slurm, scancel of the jobs it waits for) and end\n"
    "the driver by that signal, with a line on standard error saying what was\n"
    "stopped. The outputs and the log are written only by the join: a stopped run\n"
    "leaves them as they were, and the same command again resumes it.\n"
    "\n"
    "Exit status: that of one run of nephrun (0 after a normal end, an abort after an\n"
    "error end); 2 for a usage error, 3 when the chunks cannot be run or joined (the\n"
    "reason on standard error).\n";

// A zero in chunk_steps, chunks, jobs or threads means "not given". number_of refuses values below
// 1, so a user cannot enter that zero. An empty `nephrun` likewise stands for the program beside
// this one.
struct Options {
  integer chunk_steps = 0, chunks = 0;
  std::string engine = "local";
  int jobs = 0, threads = 0;
  std::string work = "nephrun-chunks.work";
  std::string nephrun;
  std::vector<std::string> sshlogins;
  SlurmOptions slurm;
  // Tells an explicit --cpus-per-task from the default, so that a --threads value can set the
  // request when the former is absent.
  bool cpus_given = false;
  bool times = false;
  bool keep_work = false;
};

// Exits at once and so bypasses the handler in chunks_main, which would turn an exception into
// status 3. The driver makes these checks before it takes the lock, so no work folder is touched.
[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "nephrun-chunks: %s\n(nephrun-chunks --help explains the options)\n", why.c_str());
  std::exit(2);
}

// strtol stops at the first character it cannot use, so "12x" leaves `end` on the x and is
// refused; empty text needs its own test. A number too large for long comes back as LONG_MAX and
// fails the upper limit, which also keeps the results within an int.
long number_of(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 1 || n > 1000000) usage_error(option + " takes a whole number >= 1, not \"" + text + "\"");
  return n;
}

// Options up to the first argument that is not one (or up to "--"); returns
// the index of the program's first argument.
int parse_options(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") return i + 1;
    // Just a leading "--" makes an option. "_" or a name with a single dash ends the options and
    // is the first of nephrun's arguments.
    if (arg.rfind("--", 0) != 0) break;
    std::string value;
    bool has_value = false;
    // The split is at the first '=', so a value may contain more of them: --sbatch-args=--mem=4G
    // gives the option --sbatch-args and the value --mem=4G.
    if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelpText, stdout);
      std::exit(0);
    }
    if (arg == "--no-wait" || arg == "--times" || arg == "--keep-work") {
      if (has_value) usage_error(arg + " takes no value");
      if (arg == "--no-wait") o.slurm.wait = false;
      else if (arg == "--times") o.times = true;
      else o.keep_work = true;
      continue;
    }
    // has_value, not an empty `value`, decides whether the next word is consumed, so "--work="
    // passes an empty value and leaves the next word alone. The next word is taken as it is, even
    // if it starts with "--".
    if (!has_value) {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--chunk-steps") o.chunk_steps = number_of(arg, value);
    else if (arg == "--chunks") o.chunks = number_of(arg, value);
    else if (arg == "--engine") o.engine = value;
    else if (arg == "--jobs") o.jobs = static_cast<int>(number_of(arg, value));
    else if (arg == "--threads") o.threads = static_cast<int>(number_of(arg, value));
    else if (arg == "--work") o.work = value;
    else if (arg == "--nephrun") o.nephrun = value;
    else if (arg == "--sshlogin") o.sshlogins.push_back(value);
    else if (arg == "--partition") o.slurm.partition = value;
    else if (arg == "--time") o.slurm.time_limit = value;
    else if (arg == "--cpus-per-task") o.slurm.cpus_per_task = static_cast<int>(number_of(arg, value)), o.cpus_given = true;
    else if (arg == "--sbatch-args") o.slurm.extra = value;
    else usage_error("unknown option " + arg);
  }
  if (o.engine != "local" && o.engine != "parallel" && o.engine != "slurm")
    usage_error("--engine is local, parallel or slurm, not \"" + o.engine + "\"");
  if (o.chunk_steps > 0 && o.chunks > 0) usage_error("give --chunk-steps or --chunks, not both");
  // The default comes after the test for both options; set earlier, it would clash with a lone
  // --chunk-steps.
  if (o.chunk_steps == 0 && o.chunks == 0) o.chunks = 4;
  if (o.threads > 1024) usage_error("--threads takes at most 1024");
  return i;
}

// Whether the arguments name the card file (else the run takes its cards
// from ./Input_Cards).
bool cards_named(const std::vector<std::string>& args) {
  // input= counts at any position, a plain name just at position 18. There "_" means no name, and
  // output= names the log.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("input=", 0) == 0) return true;
    if (i == 18 && args[i] != "_" && args[i].rfind("output=", 0) != 0) return true;
  }
  return false;
}

// What a plan is made for: the chunk size, the arguments and the input files
// as they are now, as items "name=value" separated by blanks; in a value,
// '%', blanks and control characters are written as %XX (hexadecimal).
std::string escaped(const std::string& value) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string e;
  for (const char c : value) {
    // Without the cast, a byte above 0x7f would be negative where char is signed, and would pass
    // the test for control characters. Such bytes, as in UTF-8 names, are kept as they are.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || byte <= 0x20 || byte == 0x7f) {
      // A blank, 0x20, becomes "%20" and '%' itself becomes "%25", so "a b%" is written as
      // "a%20b%25". Blanks can then separate the items of a key.
      e += '%';
      e += kHex[byte >> 4];
      e += kHex[byte & 15];
    } else {
      e += c;
    }
  }
  return e;
}

std::string unescaped(const std::string& e) {
  std::string value;
  for (std::size_t i = 0; i < e.size(); ++i) {
    // A '%' without two hexadecimal digits after it stays as it is. In "%20" the digits are at i +
    // 1 and i + 2, so i + 2 must still lie inside the text.
    if (e[i] == '%' && i + 2 < e.size() && std::isxdigit(static_cast<unsigned char>(e[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(e[i + 2]))) {
      value += static_cast<char>(std::stoi(e.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      value += e[i];
    }
  }
  return value;
}

// The key of a run with `args` and `o` whose input units read `inputs`
// (unit and absolute path).
std::string plan_key(const std::vector<std::string>& args, const Options& o,
                     const std::vector<std::pair<integer, std::string>>& inputs) {
  // Keys are compared as whole strings, so the order and spelling of the items must stay fixed;
  // otherwise saved plans no longer match. The engine, --jobs and --threads are left out on
  // purpose of reuse: they may change between two runs in one folder.
  std::string key = "chunk-steps=" + std::to_string(o.chunk_steps) + " chunks=" + std::to_string(o.chunks) +
                    " arguments=" + std::to_string(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) key += " argument" + std::to_string(i + 1) + "=" + escaped(args[i]);
  for (const auto& [unit, path] : inputs) {
    const std::string name = " unit" + unit_tag(unit);
    key += name + "=" + escaped(path);
    // Size and modification time, down to nanoseconds, stand in for the contents. If the file
    // cannot be looked up, both items are missing, which also makes the key differ from one made
    // when it could.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
      key += name + ".size=" + std::to_string(st.st_size) + name + ".time=" + std::to_string(st.st_mtim.tv_sec) +
             "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return key;
}

// The input units as bound.
std::vector<std::pair<integer, std::string>> bound_inputs() {
  std::vector<std::pair<integer, std::string>> inputs;
  for (integer u : kInputUnits)
    if (unit_connected(u)) inputs.emplace_back(u, absolute_path(unit_file(u)->path()));
  return inputs;
}

std::map<std::string, std::string> key_items(const std::string& key) {
  std::map<std::string, std::string> items;
  std::istringstream in(key);
  for (std::string item; in >> item;) {
    // Splits at the first '=', as escaped() leaves that character alone: "unit01=/a=b" has the
    // value "/a=b". An item with nothing after the sign is kept with an empty value, which differs
    // from an item that is absent.
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) items[item.substr(0, eq)] = unescaped(item.substr(eq + 1));
  }
  return items;
}

// The input units of a key.
std::vector<std::pair<integer, std::string>> key_inputs(const std::string& key) {
  const std::map<std::string, std::string> items = key_items(key);
  std::vector<std::pair<integer, std::string>> inputs;
  // Takes the paths from the saved key rather than from bound units. plan_key can then look up the
  // same files as they are now, before anything is bound.
  for (integer u : kInputUnits)
    if (const auto it = items.find("unit" + unit_tag(u)); it != items.end()) inputs.emplace_back(u, it->second);
  return inputs;
}

// What differs between the plan's key `there` and this run's `here`, for
// the refusal: the options that size the chunks, the arguments by position,
// the input files by unit.
std::string key_differences(const std::string& there, const std::string& here) {
  // In the following, a and x belong to the work folder's plan, b and y to this run.
  std::map<std::string, std::string> a = key_items(there), b = key_items(here);
  if (!a.count("arguments")) return "the work folder was made by an earlier version of this program";
  std::vector<std::string> why;
  auto value_of = [](const std::map<std::string, std::string>& m, const std::string& name) {
    const auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
  };
  auto shown = [](const std::string& v) { return v.empty() ? std::string("none") : "\"" + v + "\""; };
  for (const char* option : {"chunk-steps", "chunks"}) {
    const std::string x = value_of(a, option), y = value_of(b, option);
    // Options stores 0 for an option that was not given, so the zero is shown in words.
    auto given = [](const std::string& v) { return v == "0" || v.empty() ? std::string("not given") : v; };
    if (x != y) why.push_back(std::string("--") + option + " " + given(y) + " here, " + given(x) + " in the work folder");
  }
  auto count = [&](const std::map<std::string, std::string>& m) {
    return std::strtoul(value_of(m, "arguments").c_str(), nullptr, 10);
  };
  // The larger count covers arguments that one side lacks: with 18 in the plan and 20 here,
  // arguments 19 and 20 are listed too.
  const unsigned long n = max_of(count(a), count(b));
  for (unsigned long i = 1; i <= n; ++i) {
    const std::string name = "argument" + std::to_string(i);
    const std::string x = value_of(a, name), y = value_of(b, name);
    // A missing argument and an empty one both read as "", so the counts are compared as well.
    if (x != y || a.count(name) != b.count(name))
      why.push_back("argument " + std::to_string(i) + " is " + shown(b.count(name) ? y : "") + " here, " +
                    shown(a.count(name) ? x : "") + " in the work folder");
  }
  for (integer u : kInputUnits) {
    const std::string name = "unit" + unit_tag(u);
    const std::string x = value_of(a, name), y = value_of(b, name);
    // Size and time are compared just where both runs read the same path. For different paths the
    // change of file is the reason to give.
    if (x != y) {
      why.push_back("unit " + unit_tag(u) + " reads " + shown(y) + " here, " + shown(x) + " in the work folder");
    } else if (!x.empty() &&
               (value_of(a, name + ".size") != value_of(b, name + ".size") ||
                value_of(a, name + ".time") != value_of(b, name + ".time"))) {
      why.push_back("the input file " + x + " (unit " + unit_tag(u) + ") has changed since the work folder was made");
    }
  }
  // The keys differ as strings although no item looked at here does.
  if (why.empty()) return "its plan was made for another run";
  std::string text;
  for (const std::string& w : why) text += (text.empty() ? "" : "; ") + w;
  return text;
}

std::string bound_path(integer unit) { return unit_connected(unit) ? absolute_path(unit_file(unit)->path()) : ""; }

// After a join that completed: the chunks' inputs and runs go, the folders
// the plan names and no other. The plan, the cards and the lock stay, for a
// later run in the folder: the same command splits again (every chunk folder
// gone), other arguments are refused.
void remove_chunks(const Plan& plan, WorkMark& mark) {
  for (int k = 1; k <= plan.count(); ++k) mark.remove(chunk_name(k));
}

// Whether every chunk of the plan still has its folder (inputs, run, result).
bool chunks_in_place(const Plan& plan) {
  // Looks at the folders alone. Whether a chunk's result is complete is asked later, by
  // chunks_without_result. One missing folder is enough for the whole history to be split again.
  for (int k = 1; k <= plan.count(); ++k)
    if (!std::filesystem::is_directory(plan.chunk_dir(k))) return false;
  return true;
}

// Splits the history into the work folder and writes its plan.
Plan make_plan(const Options& o, const std::string& work, const std::string& key, int cpus, WorkMark& mark) {
  Plan plan;
  plan.work = work;
  plan.driver = own_executable();
  plan.nephrun = o.nephrun.empty() ? std::filesystem::path(plan.driver).parent_path().string() + "/nephrun"
                                   : absolute_path(o.nephrun);
  plan.key = key;
  for (int i = 0; i < 6; ++i) plan.input[i] = bound_path(kInputUnits[i]);
  for (int j = 0; j < 12; ++j) plan.output[j] = bound_path(kOutputUnits[j]);
  plan.log = bound_path(6);
  const Survey survey = survey_history();
  plan.chunks = plan_chunks(survey, o.chunk_steps, o.chunks);
  // Threads: the CPUs shared among the chunks that run at once.
  const int at_once = o.jobs > 0 ? o.jobs : min_of(plan.count(), cpus);
  plan.threads = o.threads > 0 ? o.threads : o.engine == "slurm" ? o.slurm.cpus_per_task : max_of(1, cpus / at_once);
  // The chunk folders of an earlier split, as the mark lists them; a folder
  // of the user's under the name of a chunk of this one is refused.
  const std::set<std::string> made = mark.names();
  for (const std::string& name : made)
    if (name.rfind("chunk-", 0) == 0) mark.remove(name);
  for (int k = 1; k <= plan.count(); ++k) mark.claim(chunk_name(k));
  for (const char* name : {"cards", "plan"}) mark.claim(name);
  for (int k = 1; k <= plan.count(); ++k) make_dirs(plan.chunk_dir(k));
  write_chunk_inputs(survey, plan);
  write_text(plan.cards(), unit_connected(unit::kCards) ? read_text(unit_file(unit::kCards)->path()) : "");
  save_plan(plan);
  return plan;
}

// The lines the driver's binding printed, which the join job writes to a log
// file before the joined lines: slurm/head, a line each.
std::string log_head_file(const std::string& work) { return work + "/slurm/head"; }

void save_log_head(const Plan& plan, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_text(log_head_file(plan.work), text);
}

// The scheduler's join job: binds the outputs and the log of the planned run
// and joins.
[[noreturn]] void join_job(const std::string& work, bool keep_work) {
  Plan plan;
  if (!load_plan(work, plan)) throw std::runtime_error("no plan in the work folder " + work);
  for (int j = 0; j < 12; ++j)
    if (!plan.output[j].empty()) connect_unit(kOutputUnits[j], plan.output[j], UnitForm::Binary);
  if (!plan.log.empty()) {
    connect_unit_at_end(6, plan.log, UnitForm::Text);
    if (::access(log_head_file(work).c_str(), F_OK) == 0)
      for (const std::string& line : lines_of(read_text(log_head_file(work)))) log_line(line);
  }
  const RunEnd end = join_chunks(plan);
  if (!keep_work) {
    WorkMark mark(work);
    remove_chunks(plan, mark);
  }
  if (const char* job = std::getenv("SLURM_JOB_ID")) release_slurm_jobs(work, job);
  make_dirs(work + "/join");
  write_text(work + "/join/end", run_end_text(end));
  end_as(end);
}

// After a waited-for join job: its log (when the run's log is standard
// output) and its warnings here, and its end.
[[noreturn]] void end_after_join_job(const Plan& plan) {
  const std::string end_file = plan.work + "/join/end";
  if (::access(end_file.c_str(), F_OK) != 0)
    throw std::runtime_error("the join job left no result; see " + plan.work + "/slurm/join.err");
  const std::string err = read_text(plan.work + "/slurm/join.err");
  std::fputs(err.c_str(), stderr);
  if (plan.log.empty()) {
    const std::string out = read_text(plan.work + "/slurm/join.out");
    log_file()->write(out.data(), out.size());
  }
  end_as(parse_run_end(read_text(end_file)));
}

using Clock = std::chrono::steady_clock;
// Taken from a steady clock, so setting the system time during a long run does not distort the
// result.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A plan file of this program: a work folder made before folders were
// marked is its own as well.
bool holds_plan(const std::string& work) {
  std::ifstream in(work + "/plan");
  std::string first;
  // A folder without a plan gives no first line, and so false.
  return std::getline(in, first) && first == "nephrun-chunks plan 1";
}

// Makes the work folder this run's own, before any other file is touched:
// a folder of the user's is refused as it is, and so is a folder another
// driver works in. Returns the lock, held to the end of the run.
std::unique_ptr<WorkLock> take_work_folder(const std::string& work) {
  FolderState state = folder_state(work, kWorkMark);
  if (state == FolderState::Foreign && holds_plan(work)) state = FolderState::Marked;
  // Refused before make_dirs and the lock, so a folder of the user's does not even gain a lock
  // file.
  if (state == FolderState::Foreign || state == FolderState::NotAFolder)
    throw std::runtime_error(refusal_reason(work, kWorkMark, state));
  make_dirs(work);
  // The lock is a file in the folder, which therefore has to exist first.
  auto lock = std::make_unique<WorkLock>(work);
  // The plan is looked for again because another driver may have made one between the first look
  // and the lock; the folder is then one of this program's and needs no check of its entries.
  if (state != FolderState::Marked && !holds_plan(work)) {
    // Under the lock: nothing but the lock may have come in since the look.
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
      // The mark is allowed too: a driver that stopped between marking the folder and saving its
      // plan leaves just that and the lock.
      const std::string name = entry.path().filename().string();
      if (name != "lock" && name != kWorkMark)
        throw std::runtime_error(refusal_reason(work, kWorkMark, FolderState::Foreign));
    }
    mark_folder(work, kWorkMark, "nephrun-chunks, as its work folder");
  }
  return lock;
}

// The files a binding with `args` may make: every name it may bind to an
// output unit or the log, absolute.
std::set<std::string> names_bound(const std::vector<std::string>& args) {
  std::set<std::string> names;
  for (std::string name : args) {
    for (const char* prefix : {"input=", "output="})
      if (name.rfind(prefix, 0) == 0) name = name.substr(std::string(prefix).size());
    if (name != "_" && !name.empty()) names.insert(absolute_path(name));
  }
  return names;
}

// The output files and the log the binding made (not there before it),
// which a run that ends before its join removes while they are empty.
class MadeByBinding {
 public:
  // Before the binding with `args`.
  explicit MadeByBinding(const std::vector<std::string>& args) {
    for (const std::string& name : names_bound(args))
      if (::access(name.c_str(), F_OK) != 0) absent_.insert(name);
  }
  // After it: the units it bound to one of those names.
  void bound() {
    for (integer u : kOutputUnits)
      if (const std::string p = bound_path(u); absent_.count(p)) made_.push_back(p);
    if (const std::string p = bound_path(6); absent_.count(p)) made_.push_back(p);
  }
  void remove_empty() const {
    for (const std::string& p : made_) {
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(p.c_str());
    }
  }

 private:
  std::set<std::string> absent_;
  std::vector<std::string> made_;
};

// The chunks `chunks` as a list: "2, 3 and 5".
std::string chunk_list(const std::vector<int>& chunks) {
  std::string text;
  for (std::size_t i = 0; i < chunks.size(); ++i)
    text += (i == 0 ? "" : i + 1 == chunks.size() ? " and " : ", ") + std::to_string(chunks[i]);
  return text;
}

// After a stop: processes of this host's chunks that still have their
// chunk's lock open (a run that outlived its task, a task that outlived GNU
// parallel) are sent SIGTERM, and SIGKILL after ten seconds, until none has.
void end_chunks_left(const Plan& plan) {
  const auto start = std::chrono::steady_clock::now();
  std::map<int, RunningChunk> seen;
  for (;;) {
    for (const RunningChunk& c : running_chunks(plan)) seen[c.chunk] = c;
    std::vector<pid_t> left;
    std::string list;
    for (const auto& [k, c] : seen) {
      const std::vector<pid_t> holders = lock_holders_here(plan, c);
      if (holders.empty()) continue;
      left.insert(left.end(), holders.begin(), holders.end());
      list += (list.empty() ? "" : ", ") + running_chunk_text(c);
    }
    if (left.empty()) return;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= std::chrono::seconds(20)) {
      std::fprintf(stderr, "nephrun-chunks: %s still running\n", list.c_str());
      return;
    }
    for (const pid_t pid : left) ::kill(pid, waited >= std::chrono::seconds(10) ? SIGKILL : SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The end of a run stopped by a signal before its join: what it stopped on
// standard error, then the end by that signal. `note` says what became of
// Slurm jobs ("" for the other engines).
[[noreturn]] void stopped(const Plan& plan, const std::vector<int>& todo, const std::string& note,
                          const MadeByBinding& made) {
  made.remove_empty();
  std::vector<int> stopped_chunks, with_result;
  for (int k = 1; k <= plan.count(); ++k) {
    if (plan.has_result(k)) with_result.push_back(k);
    else if (std::find(todo.begin(), todo.end(), k) != todo.end() && std::filesystem::exists(plan.run_dir(k)))
      stopped_chunks.push_back(k);
  }
  std::string text = std::string("nephrun-chunks: stopped by ") + stop_signal_name(stop_signal()) + ": ";
  if (!note.empty()) text += note + "; ";
  if (!stopped_chunks.empty())
    text += std::string(stopped_chunks.size() == 1 ? "chunk " : "chunks ") + chunk_list(stopped_chunks) +
            (stopped_chunks.size() == 1 ? " was" : " were") + " running and " +
            (stopped_chunks.size() == 1 ? "was" : "were") + " stopped; ";
  text += counted(static_cast<integer>(with_result.size()), plan.count(), "chunk") + " have a result; ";
  text += "the join did not run, so the outputs and the log are as they were; run the same command again (with the "
          "same work folder) to run the chunks without a result and join\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  end_by_stop_signal();
}

// The driver's own Slurm jobs, cancelled after a stop; what became of them.
std::string cancel_slurm_jobs(const std::vector<std::string>& jobs, bool handed_over) {
  if (jobs.empty()) return "no Slurm job was submitted";
  std::string list;
  for (const std::string& j : jobs) list += (list.empty() ? "" : " ") + j;
  const std::string named = (jobs.size() == 1 ? "the Slurm job " : "the Slurm jobs ") + list;
  if (handed_over)
    return named + (jobs.size() == 1 ? " was" : " were") + " handed to Slurm (--no-wait) and " +
           (jobs.size() == 1 ? "keeps its place" : "keep their places") + "; scancel " + list + " stops " +
           (jobs.size() == 1 ? "it" : "them");
  std::vector<std::string> argv = {"scancel"};
  argv.insert(argv.end(), jobs.begin(), jobs.end());
  int status = -1;
  try {
    status = run_command(argv, nullptr, {}, false);
  } catch (const std::exception&) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return named + (jobs.size() == 1 ? " was" : " were") + " cancelled";
  return "scancel failed on " + named + ": cancel " + (jobs.size() == 1 ? "it" : "them") +
         " with scancel before running again";
}

int driver(int argc, char** argv) {
  const Clock::time_point start = Clock::now();
  Options o;
  const int first = parse_options(argc, argv, o);
  std::vector<std::string> args(argv + first, argv + argc);
  if (args.empty()) usage_error("no files named: nephrun's arguments follow the options");
  const std::string work = absolute_path(o.work);
  const std::unique_ptr<WorkLock> lock = take_work_folder(work);
  WorkMark mark(work);
  Plan plan;
  const bool resume = load_plan(work, plan);
  auto refuse_other_run = [&](const std::string& key) {
    throw std::runtime_error("the work folder " + work + " holds the chunks of other arguments or other input files (" +
                             key_differences(plan.key, key) + "); name another one");
  };
  // Other arguments, or inputs changed under the same names, are refused
  // before the binding writes to the log or makes an output file; after it,
  // the files as bound (names relative to another folder) once more.
  if (resume) {
    const std::string before_binding = plan_key(args, o, key_inputs(plan.key));
    if (before_binding != plan.key) refuse_other_run(before_binding);
  }

  // Binding as the program binds. A second submission takes the cards the
  // first one took, not the next section of Input_Cards.
  std::vector<std::string> bind_args = args;
  if (resume && !cards_named(args)) {
    while (bind_args.size() < 19) bind_args.push_back("_");
    bind_args[18] = "input=" + plan.cards();
  }
  std::vector<const char*> bind_argv = {argv[0]};
  for (const std::string& a : bind_args) bind_argv.push_back(a.c_str());
  // The lines the binding prints (the command line) wait for the join: a run
  // stopped or refused before it leaves the log as it was. An end of the run
  // in the binding is one run's end.
  HeldOutcome binding;
  MadeByBinding made(bind_args);
  {
    HoldEnds hold(binding);
    integer nf = 20;
    try {
      jclpnt(nf, kProgramUnits, static_cast<int>(bind_argv.size()), bind_argv.data());
    } catch (const RunEndHeld&) {
    }
  }
  if (binding.ends()) release(binding);
  flush_all_units();
  made.bound();
  // A run that ends before its join (refused, stopped, a chunk without a
  // result) takes back the empty files the binding made.
  try {
    const std::string key = plan_key(args, o, bound_inputs());
    const int cpus = available_cpus();
    if (resume && plan.key != key) refuse_other_run(key);
    catch_stop_signals();
    // A folder whose chunks were removed after their join is split again.
    if (!resume || !chunks_in_place(plan)) plan = make_plan(o, work, key, cpus, mark);
    const Clock::time_point split_done = Clock::now();
    const std::vector<int> todo = chunks_without_result(plan);
    if (stop_signal() != 0) stopped(plan, {}, "", made);
    const int jobs = o.jobs > 0 ? o.jobs : min_of(max_of(static_cast<int>(todo.size()), 1), cpus);
    if (o.engine == "slurm") {
      SlurmOptions s = o.slurm;
      if (!o.cpus_given) s.cpus_per_task = plan.threads;
      s.keep_work = o.keep_work;
      std::vector<std::string> submitted;
      s.submitted = [&lock, &s, &submitted](const std::string& id) {
        submitted.push_back(id);
        lock->add_slurm_job(id, s.wait);
      };
      // The join job appends to a log file after the held lines; the log on
      // standard output gets them from here.
      mark.claim("slurm");
      make_dirs(work + "/slurm");
      mark.remove("join");
      mark.claim("join");
      if (plan.log.empty()) {
        release(binding);
        flush_all_units();
      } else {
        save_log_head(plan, binding.lines);
      }
      std::optional<ChunksProgress> progress;
      if (s.wait) progress.emplace(plan);
      try {
        submit_slurm(plan, todo, s);
      } catch (const std::exception&) {
        if (stop_signal() == 0) throw;
      }
      progress.reset();
      if (stop_signal() != 0) stopped(plan, {}, cancel_slurm_jobs(submitted, !s.wait), made);
      if (!s.wait) return 0;
      lock->clear_slurm_jobs();
      end_after_join_job(plan);
    }
    ChunksProgress progress(plan);
    if (o.engine == "local") run_local(plan, todo, jobs);
    else run_parallel(plan, todo, jobs, o.sshlogins);
    if (stop_signal() != 0) {
      end_chunks_left(plan);
      progress.finish();
      stopped(plan, todo, "", made);
    }
    const Clock::time_point chunks_done = Clock::now();
    // A signal in the join ends the driver at once: the user's files are
    // written again by the next join.
    default_stop_signals();
    if (stop_signal() != 0) stopped(plan, todo, "", made);
    progress.joining();
    release(binding);
    const RunEnd end = join_chunks(plan);
    if (!o.keep_work) remove_chunks(plan, mark);
    progress.finish();
    if (o.times)
      std::fprintf(stderr, "nephrun-chunks: split %.3f s, chunks %.3f s, join %.3f s\n", seconds(start, split_done),
                   seconds(split_done, chunks_done), seconds(chunks_done, Clock::now()));
    end_as(end);
  } catch (...) {
    made.remove_empty();
    throw;
  }
}

}  // namespace

int chunks_main(int argc, char** argv) {
  // The driver's own thread prints and ends; its poller does neither.
  set_this_thread_role(ThreadRole::Committing);
  if (argc < 2) {
    // Nothing is bound, moved or made without the files of a run.
    std::fputs(kUsage, stderr);
    std::fputs("(nephrun-chunks --help explains the options)\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "--run-chunk") {
      if (argc != 4) usage_error("--run-chunk takes the work folder and a chunk number");
      return run_chunk_task(argv[2], std::atoi(argv[3]));
    }
    if (mode == "--join") {
      const bool keep_work = argc == 4 && std::string(argv[3]) == "--keep-work";
      if (argc != 3 && !keep_work) usage_error("--join takes the work folder (and --keep-work)");
      join_job(argv[2], keep_work);
    }
    return driver(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nephrun-chunks: ERROR: %s\n", e.what());
    return 3;
  }
}

}  // namespace nephrun::chunks
