// Command-line unit binding and the input-card split.
//
// Every argument is kept in a table of 128-character entries; an argument
// bound by position to the card unit or the log unit gets the "input=" or
// "output=" prefix in its entry, so the reconstructed command line shows what
// each argument meant. The table also catches repeated arguments.
//
// The card split reads the shared card file "Input_Cards" byte by byte, one
// card per newline-terminated line (a last line without a newline is still a
// card), and writes every card it keeps as 80 characters and a newline.
#include "jobctl/jclpnt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "jobctl/namewords.h"

namespace nephrun {

namespace {

constexpr integer kMaxUnits = 90;
constexpr std::size_t kEntryWidth = 128;  // one argument-table entry
constexpr std::size_t kLineWidth = 512;   // the reconstructed command line
constexpr std::size_t kCardWidth = 80;

constexpr integer kCardUnit = 5;
constexpr integer kLogUnit = 6;
constexpr integer kSharedCardsUnit = 97;  // "Input_Cards" during the split
constexpr integer kScratchUnit = 98;      // "Scratch" during the split


constexpr std::string_view kInputPrefix = "input=";
constexpr std::string_view kOutputPrefix = "output=";

std::string_view trim_trailing_blanks(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

std::string cut_to_entry(std::string_view s) { return std::string(s.substr(0, kEntryWidth)); }

// The unit of a list entry (a negative entry is a text file on its absolute
// value); the most negative integer has no absolute value and stays as it is.
integer abs_unit(integer u) { return u < 0 && u != std::numeric_limits<integer>::min() ? -u : u; }

// --- command line -----------------------------------------------------------

// Prints the reconstructed command line: the program's path, then the table
// entries in parentheses, separated by commas. An entry that fills its 128
// columns may be a cut name: the run ends (-7). A line that would pass 512
// characters is printed cut at 512 with a warning.
void print_command_line(const std::string& path, const std::vector<std::string>& table, bool log_on_stdout) {
  std::string line = path;
  if (!table.empty()) line += '(';
  bool truncated = line.size() > kLineWidth;
  if (truncated) line.resize(kLineWidth);
  for (std::size_t i = 0; i < table.size() && !truncated; ++i) {
    std::string_view entry = trim_trailing_blanks(table[i]);
    if (entry.size() == kEntryWidth) {
      log_line("");
      log_line("*** WARNING: FILE NAME ");
      log_line("    " + std::string(entry));
      log_line("*** TRUNCATED ON RECONSTRUCTED COMMAND LINE.");
      xit("JCLPNT", -7);
    }
    if (line.size() + entry.size() + 1 > kLineWidth) {
      line.append(entry.substr(0, kLineWidth - line.size()));
      truncated = true;
      break;
    }
    line.append(entry);
    line += i + 1 < table.size() ? ',' : ')';
  }
  if (truncated) {
    line.resize(kLineWidth, ' ');
    log_line("0** " + line);
    log_line("");
    log_line("*** WARNING: RECONSTRUCTED COMMAND LINE TRUNCATED TO 512 CHARACTERS.");
    return;
  }
  if (log_on_stdout) {
    log_line("0** " + line);
  } else {
    log_line(" ** " + line + " **");
  }
}

// --- card split -------------------------------------------------------------

std::string card_image(const std::string& line) {
  std::string card = line.substr(0, kCardWidth);
  card.resize(kCardWidth, ' ');
  return card;
}

bool is_separator(const std::string& card) {
  return card.compare(0, 5, "+W 00") == 0 || card.compare(0, 4, "*EOR") == 0;
}

[[noreturn]] void card_file_failure(const SeqFile& f, const char* what) {
  fatal_error("0*** ERROR *** CANNOT " + std::string(what) + " FILE " + f.path() + ": " + f.error_text());
}

// The next card image of `f`; false at the end of the file.
bool next_card(SeqFile& f, std::string& card) {
  std::string line;
  bool got = f.read_line(line);
  if (f.failed()) card_file_failure(f, "READ");
  if (!got) return false;
  card = card_image(line);
  return true;
}

void put_card(SeqFile& f, const std::string& card) {
  if (!f.write_line(card)) card_file_failure(f, "WRITE");
}

// Cuts the file after what was written to it.
void end_here(SeqFile& f) {
  if (!f.truncate_here()) card_file_failure(f, "TRUNCATE");
}

// Takes this program's section (the cards up to the first separator card) out
// of "Input_Cards" into "Ftn_Unit_5", which unit 5 then reads from its
// beginning, and leaves the cards after the separator in "Input_Cards".
// Returns the number of cards taken.
std::size_t split_input_cards() {
  connect_unit(kCardUnit, kOwnCardsFile, UnitForm::Text);
  connect_unit(kSharedCardsUnit, kSharedCardsFile, UnitForm::Text);
  connect_unit(kScratchUnit, kScratchFile, UnitForm::Text);
  const UnitFile own_held = unit_file(kCardUnit);
  SeqFile& own = *own_held;
  const UnitFile shared_held = unit_file(kSharedCardsUnit);
  SeqFile& shared = *shared_held;
  const UnitFile scratch_held = unit_file(kScratchUnit);
  SeqFile& scratch = *scratch_held;
  own.rewind();
  shared.rewind();
  scratch.rewind();

  std::string card;
  bool separator = false;
  std::size_t taken = 0;
  while (next_card(shared, card)) {
    if (is_separator(card)) {
      separator = true;
      break;
    }
    put_card(own, card);
    ++taken;
  }
  end_here(own);
  own.rewind();

  if (separator) {
    // The rest goes to "Scratch", which then replaces "Input_Cards". The
    // separator card itself is dropped.
    while (next_card(shared, card)) put_card(scratch, card);
    end_here(scratch);
    close_unit(kSharedCardsUnit);
    close_unit(kScratchUnit);
    if (std::rename(kScratchFile, kSharedCardsFile) != 0) {
      int err = errno;
      fatal_error(std::string("0*** ERROR *** CANNOT RENAME ") + kScratchFile + " TO " + kSharedCardsFile + ": " +
                  std::strerror(err));
    }
  } else {
    // The whole file was this program's: the next program finds no card.
    shared.rewind();
    end_here(shared);
    close_unit(kSharedCardsUnit);
    close_unit(kScratchUnit);
  }
  return taken;
}

}  // namespace

int ofappnd(integer unit, std::string_view filname, std::string_view format) {
  std::string_view form = trim_trailing_blanks(format);
  UnitForm f;
  if (form == "FORMATTED") {
    f = UnitForm::Text;
  } else if (form == "UNFORMATTED") {
    f = UnitForm::Binary;
  } else {
    return EINVAL;
  }
  return connect_unit_at_end(unit, std::string(trim_trailing_blanks(filname)), f);
}

void jclpnt(integer& nf, std::span<const integer> units, int argc, const char* const* argv, BindingNotes* notes) {
  BindingNotes unused;
  BindingNotes& note = notes ? *notes : unused;
  note = BindingNotes{};
  const auto connect = [&](integer unit, std::string_view name, UnitForm form) {
    if (connect_unit(unit, std::string(name), form)) note.created.push_back({unit, std::string(name)});
  };
  if (nf > kMaxUnits) xit("JCLPNT", -1);
  // The list is the first nf entries (never more than the caller passed).
  std::size_t nunits = nf < 0 ? 0 : static_cast<std::size_t>(nf);
  if (nunits > units.size()) nunits = units.size();
  const std::span<const integer> list = units.first(nunits);

  const std::size_t nargs = argc > 1 ? static_cast<std::size_t>(argc - 1) : 0;
  if (nargs > list.size()) xit("JCLPNT", -2);

  bool cards_in_use = false;
  for (integer u : list)
    if (u == kCardUnit) cards_in_use = true;
  bool log_on_stdout = true;
  if (cards_in_use) {
    for (integer u : list)
      if (abs_unit(u) == kSharedCardsUnit || abs_unit(u) == kScratchUnit) xit("JCLPNT", -3);
  }

  machtyp.machine = me32o64();
  machtyp.intsize = inteflt();

  integer count = 0;
  for (integer u : list)
    if (u == kCardUnit || u == kLogUnit) ++count;

  std::vector<std::string> table;
  table.reserve(nargs);
  for (std::size_t i = 0; i < nargs; ++i) {
    const integer unit = list[i];
    table.push_back(cut_to_entry(argv[i + 1]));
    const std::string arg = table.back();
    std::string_view name = trim_trailing_blanks(arg);
    if (name == "_") continue;
    for (std::size_t j = 0; j < i; ++j)
      if (trim_trailing_blanks(table[j]) == name) xit("JCLPNT", -4);

    if (unit == kLogUnit || name.starts_with(kOutputPrefix)) {
      log_on_stdout = false;
      if (name.starts_with(kOutputPrefix)) {
        name.remove_prefix(kOutputPrefix.size());
      } else {
        table[i] = cut_to_entry(std::string(kOutputPrefix) + arg);
      }
      // A log file that cannot be opened ends nothing: the log goes on where
      // unit 6 then is. The caller learns of it from the notes.
      if (const int status = ofappnd(kLogUnit, name, "FORMATTED"); status != 0) {
        note.log_not_opened = std::string(name);
        note.log_error = status;
      } else {
        note.log_not_opened.clear();
        note.log_error = 0;
      }
    } else if (unit == kCardUnit || name.starts_with(kInputPrefix)) {
      if (!cards_in_use) xit("JCLPNT", -5);
      if (name.starts_with(kInputPrefix)) {
        name.remove_prefix(kInputPrefix.size());
      } else {
        table[i] = cut_to_entry(std::string(kInputPrefix) + arg);
      }
      connect(kCardUnit, name, UnitForm::Text);
      cards_in_use = false;
    } else {
      if (unit == 0) xit("JCLPNT", -6);
      ++count;
      connect(abs_unit(unit), name, unit > 0 ? UnitForm::Binary : UnitForm::Text);
    }
  }

  print_command_line(argc > 0 && argv[0] ? std::string(argv[0]) : std::string(), table, log_on_stdout);

  if (cards_in_use) {
    note.cards_split = true;
    note.cards_taken = split_input_cards();
  }

  nf = count;
}

}  // namespace nephrun
