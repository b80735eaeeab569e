// nephrun-folder: the folder rule of the tools that write a set of files
// (common/file_set.h), for shell scripts. A script claims the folder, opens
// the lock file the claim prints on a descriptor of its own (which its
// commands inherit), takes the lock on that descriptor for its whole run,
// writes its files into the temporary folder the lock prints and commits
// them at its end. tools/owned-folder.sh wraps the three steps.
//
// It also gives scripts the files of a run folder (the units' files, the
// card files) and the units' record names from the history's own table, so
// that no script lists them by hand.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_set.h"
#include "history/units.h"
#include "jobctl/jclpnt.h"

namespace {

const char* const kUsage =
    "usage: nephrun-folder claim DIR MARK WHO\n"
    "       nephrun-folder lock FD PID DIR MARK WHO NAME...\n"
    "       nephrun-folder commit FD PID DIR MARK WHO TEMPORARY NAME...\n"
    "       nephrun-folder history inputs|outputs|shared-cards|card-files|cards|file UNIT|name UNIT\n"
    "claim   refuses a DIR that is not a folder or holds files but not MARK; else makes DIR\n"
    "        and its MARK when absent, and prints the path of its lock file\n"
    "lock    takes the lock of DIR on FD, an open descriptor of that lock file, for process PID\n"
    "        (the script, named to a second writer), removes the temporary folders of dead runs,\n"
    "        refuses when a NAME is taken in DIR by an entry MARK does not list, makes the\n"
    "        temporary folder of WHO and PID and prints its path\n"
    "commit  moves the NAMEs found in TEMPORARY into DIR, replacing only entries MARK lists,\n"
    "        writes MARK with the NAMEs, and removes TEMPORARY\n"
    "WHO names the tool in messages and in the mark.\n"
    "history prints the files of a run folder, a line: the input units' or the output units' files\n"
    "        in the order of the unit list on one line; the shared card file the program takes its\n"
    "        cards out of (shared-cards); the files the program's split of the cards\n"
    "        leaves (card-files); the card unit's file after the split (cards); a data unit's file;\n"
    "        a data unit's record name, without blanks\n"
    "Exit status: 0 done, 1 refused or failed (the reason on standard error, nothing changed), 2 usage.\n";

int usage_error() {
  std::fputs(kUsage, stderr);
  return 2;
}

long number(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return (*text && !*end && v >= 0) ? v : -1;
}

// The history's facts a script asks for (nephrun-folder history ...).
int history_facts(const std::vector<std::string>& a) {
  namespace history = nephrun::history;
  std::string line;
  const auto words = [&](auto&& field, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) line += (k ? " " : "") + std::string(field(k).file);
  };
  if (a.size() == 2 && a[1] == "inputs") {
    words(history::input_field, history::kInputCount);
  } else if (a.size() == 2 && a[1] == "outputs") {
    words(history::output_field, history::kOutputCount);
  } else if (a.size() == 2 && a[1] == "shared-cards") {
    line = nephrun::kSharedCardsFile;
  } else if (a.size() == 2 && a[1] == "card-files") {
    line = std::string(nephrun::kOwnCardsFile) + " " + nephrun::kScratchFile;
  } else if (a.size() == 2 && a[1] == "cards") {
    line = nephrun::kOwnCardsFile;
  } else if (a.size() == 3 && (a[1] == "file" || a[1] == "name")) {
    const long unit = number(a[2].c_str());
    const nephrun::history::Field* found = nullptr;
    for (const auto& f : history::kFields)
      if (f.unit == unit) found = &f;
    if (!found) {
      std::fprintf(stderr, "nephrun-folder: %s is no data unit\n", a[2].c_str());
      return 1;
    }
    if (a[1] == "file") {
      line = found->file;
    } else {
      for (const char* c = found->name; *c; ++c)
        if (*c != ' ') line += *c;
    }
  } else {
    return usage_error();
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && (a[0] == "--help" || a[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (a.empty()) return usage_error();
  const std::string& command = a[0];
  if (command == "history") return history_facts(a);
  std::string who = "nephrun-folder";
  try {
    if (command == "claim" && a.size() == 4) {
      who = a[3];
      nephrun::claim_folder(a[1], a[2], who);
      std::printf("%s\n", nephrun::lock_file_of(a[1], a[2]).c_str());
      return 0;
    }
    const bool lock = command == "lock" && a.size() >= 7, commit = command == "commit" && a.size() >= 8;
    if (!lock && !commit) return usage_error();
    const long fd = number(a[1].c_str()), pid = number(a[2].c_str());
    if (fd < 0 || pid <= 0) return usage_error();
    const std::string &dir = a[3], &mark = a[4];
    who = a[5];
    const nephrun::FolderLock held(dir, mark, who, static_cast<int>(fd), pid);
    if (lock) {
      const std::vector<std::string> names(a.begin() + 6, a.end());
      const std::string temporary = nephrun::temporary_folder_of(dir, mark, who, pid);
      nephrun::remove_dead_temporaries(dir, mark, "");
      nephrun::check_targets(dir, mark, who, names);
      std::error_code ec;
      if (!std::filesystem::create_directory(temporary, ec) || ec)
        throw std::runtime_error("cannot make the folder " + temporary + ": " + ec.message());
      std::printf("%s\n", temporary.c_str());
    } else {
      const std::string& temporary = a[6];
      if (temporary != nephrun::temporary_folder_of(dir, mark, who, pid))
        throw std::invalid_argument(temporary + " is not the temporary folder of " + who + " " + a[2] + " in " + dir);
      nephrun::commit_set(dir, mark, who, temporary, std::vector<std::string>(a.begin() + 7, a.end()));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", who.c_str(), e.what());
    return 1;
  }
}
