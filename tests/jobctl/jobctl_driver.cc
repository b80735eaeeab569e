// Test-only driver of the job-control layer. By default it does what the
// program does at its start and end: binds the 20 units 1, 2, 3, 7, 8, 9,
// 11 ... 22, 5, 6 to its arguments through jclpnt and ends with
// xit("NEPHRUN", 0). Two environment variables change that:
//
//   NEPHRUN_DRIVER_UNITS  comma-separated unit list in place of the 20 units
//   NEPHRUN_DRIVER_AFTER  semicolon-separated steps run after jclpnt:
//     nf            log " NF=" and the count jclpnt returned
//     machtyp       log " MACHTYP=" and the two words of the group
//     cards         log every line unit 5 delivers as " CARD |text|"
//     read:U        read one byte from unit U
//     write:U:TEXT  write the line TEXT to unit U
//     rewind:U      rewind unit U
//     xit:NAME:N    end with xit(NAME, N)
//     card_int:FROM:TO:TEXT, card_real:FROM:TO:TEXT
//                   read columns FROM ... TO of the card TEXT (named "TEST
//                   CARD" in error lines) and log " VALUE=" and the value
#include <cstdlib>
#include <string>
#include <vector>

#include "jobctl/jclpnt.h"
#include "jobctl/layout_ends.h"
#include "jobctl/textfmt.h"
#include "jobctl/thread_role.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "jobctl/namewords.h"

namespace {

using nephrun::integer;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    auto end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// "op:a:b" -> op, a, b; the last part keeps any further colons.
std::vector<std::string> split_step(const std::string& step, std::size_t parts) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (out.size() + 1 < parts) {
    auto end = step.find(':', start);
    if (end == std::string::npos) break;
    out.push_back(step.substr(start, end - start));
    start = end + 1;
  }
  out.push_back(step.substr(start));
  return out;
}

void run_step(const std::string& step, integer nf) {
  using namespace nephrun;
  const std::string op = step.substr(0, step.find(':'));
  if (op == "nf") {
    log_line(" NF=" + fmt_int(nf, 4));
  } else if (op == "machtyp") {
    log_line(" MACHTYP=" + fmt_int(machtyp.machine, 2) + fmt_int(machtyp.intsize, 2));
  } else if (op == "cards") {
    std::string line;
    const UnitFile f_held = unit_file(5);
    SeqFile& f = *f_held;
    while (f.read_line(line)) log_line(" CARD |" + line + "|");
  } else if (op == "read") {
    char c;
    unit_file(std::stoll(split_step(step, 2)[1]))->read(&c, 1);
  } else if (op == "write") {
    auto p = split_step(step, 3);
    unit_file(std::stoll(p[1]))->write_line(p[2]);
  } else if (op == "rewind") {
    rewind_unit(std::stoll(split_step(step, 2)[1]));
  } else if (op == "card_int" || op == "card_real") {
    auto p = split_step(step, 4);
    Card card{p[3], "TEST CARD"};
    int from = std::stoi(p[1]), to = std::stoi(p[2]);
    if (op == "card_int") {
      log_line(" VALUE=" + fmt_int(card_int(card, from, to), 20));
    } else {
      log_line(" VALUE=" + fmt_exp(card_real(card, from, to), 20, 12));
    }
  } else if (op == "xit") {
    auto p = split_step(step, 3);
    xit(p[1], std::stoll(p[2]));
  } else {
    log_line(" DRIVER: UNKNOWN STEP " + step);
    std::exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  nephrun::set_this_thread_role(nephrun::ThreadRole::Committing);
  std::vector<integer> units = {1, 2, 3, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 5, 6};
  if (const char* list = std::getenv("NEPHRUN_DRIVER_UNITS")) {
    units.clear();
    for (const auto& u : split(list, ','))
      if (!u.empty()) units.push_back(std::stoll(u));
  }
  integer nf = static_cast<integer>(units.size());
  nephrun::jclpnt(nf, units, argc, argv);
  if (const char* after = std::getenv("NEPHRUN_DRIVER_AFTER")) {
    for (const auto& step : split(after, ';'))
      if (!step.empty()) run_step(step, nf);
  }
  nephrun::xit("NEPHRUN", 0);
}
