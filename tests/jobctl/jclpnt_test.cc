// The command-line binding and the card split, run as a child process (the
// test driver binds the program's 20 units 1, 2, 3, 7, 8, 9, 11 ... 22, 5, 6
// unless a case gives another list) in a fresh directory. Every case checks
// the whole log, the end of the process and every file left in the directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "jobctl/driver_run.h"

namespace nephrun::testing {
namespace {

// One parameterised test takes these records from a table, builds a fresh directory from the input
// fields, starts the driver there as a child process and compares the log, the way the process
// ended and the directory with the expected fields. The helpers below build argument lists, file
// maps and log text, so that an expected value is put together from the same names as the command
// line it belongs to. The table uses designated initializers, which C++ accepts only in
// declaration order: moving a field here breaks cases that name it.
struct Case {
  // Becomes the last part of the GoogleTest name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name{};
  std::vector<std::string> args{};
  Files before{};                   // files of the directory before the run
  std::vector<std::string> dirs{};  // directories made before the run
  std::string units{};              // the unit list; empty: the program's 20 units
  // Steps are separated by semicolons and their operands by colons, as in "write:11:HELLO;nf".
  std::string after{};              // driver steps after jclpnt
  // Printed at the start of the command line in the log, so its length counts towards the 512
  // characters; some cases change it just to move the cut.
  std::string argv0 = "./nephrun";
  // Compared byte for byte. It is empty when an output= file was opened, because the log then goes
  // to that file and is expected in files.
  std::string out{};                // the whole log on standard output
  // Input files that survive the run must be listed here too, with their final contents.
  Files files{};                    // every file of the directory after the run
  bool aborts = false;              // killed by SIGABRT, else exit status 0
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it a failure would print the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// f1 ... fn: data file names for the first n positions.
std::vector<std::string> names(int n) {
  std::vector<std::string> v;
  // With the default units, names(18) fills the data positions, so the next argument falls on unit
  // 5 (cards) and the one after on unit 6 (log). In names(7) the last name, f7, falls on unit 11,
  // which is why a write to unit 11 is expected in f7.
  for (int i = 1; i <= n; ++i) v.push_back("f" + std::to_string(i));
  return v;
}

// Both sets of files, the second's contents winning.
Files operator+(Files a, const Files& b) {
  // Assignment, not insert, lets the second map win: empty_files(names(18)) plus an f7 holding
  // "OLD DATA\n" expects the old data in f7 and the other seventeen files empty.
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

// Keeps the order, since an argument's place in the list decides which unit it names.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each name as an empty file.
Files empty_files(const std::vector<std::string>& list) {
  Files f;
  // A name given twice yields one entry, as it would be one file in the directory.
  for (const auto& n : list) f[n] = "";
  return f;
}

// The names as the log prints them between the parentheses: commas without blanks, and nothing for
// an empty list.
std::string joined(const std::vector<std::string>& list) {
  std::string s;
  for (std::size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + list[i];
  return s;
}

// The three card files of a split of an absent or empty "Input_Cards".
const Files kEmptySplit = {{"Input_Cards", ""}, {"Ftn_Unit_5", ""}, {"Scratch", ""}};

// One line of the "cards" step for a card that went through the split, hence padded to 80 columns.
// Cards read straight from an input= file are not padded, so that case spells out " CARD |K1|"
// instead.
std::string card_shown(const std::string& text) { return " CARD |" + card_image(text) + "|\n"; }

// Follows the unit number directly, so the leading blank is part of the message.
const std::string kNotConnected = " IS NOT CONNECTED: NO FILE WAS NAMED FOR IT ON THE COMMAND LINE\n";

// The expected texts also fix the order of work. Arguments are opened from left to right, so a
// fault at the third leaves the first two files behind. The command line is printed after that, so
// errors in binding show no such line. The card split comes last: when Input_Cards cannot be
// opened, the command line is already in the log and Ftn_Unit_5 already exists.
std::vector<Case> cases() {
  const std::string a100(100, 'a'), b100(100, 'b'), c100(100, 'c'), d100(100, 'd'), e100(100, 'e');
  // Five names of 100 with four commas make 504 characters. "./nephrun(" adds 10, so the line is
  // cut after 98 characters of the fifth name; "./neph(" and the closing parenthesis add 8 and
  // give exactly 512; "./nephr(" adds 8 and leaves no room for the parenthesis. The files are
  // still opened under their full names.
  const std::vector<std::string> five = {a100, b100, c100, d100, e100};
  // Both sides of the name limit: 127 characters pass, 128 end the run with -7 because the name
  // may already have been cut. The 140-character name loses its 12-character tail, and the file is
  // created under the first 128.
  const std::string n127(127, 'n'), n128(128, 'm'), n140 = std::string(128, 'k') + "LOSTTAIL1234";
  // With "output=" in front the entry is 7 + 121 = 128 characters, so the limit is met by the
  // whole entry and not by the file name alone. The file is opened first and receives the warning
  // itself.
  const std::string l121(121, 'l');
  const std::string warn128 = "\n*** WARNING: FILE NAME \n    ";
  const std::string warn128_end = "\n*** TRUNCATED ON RECONSTRUCTED COMMAND LINE.\n";
  // The first newline ends the cut command line, which has none of its own; the second leaves a
  // blank line.
  const std::string warn512 = "\n\n*** WARNING: RECONSTRUCTED COMMAND LINE TRUNCATED TO 512 CHARACTERS.\n";
  // The split keeps the 80 X and drops the 20 Y; any Y in a card file would mean that the cut
  // failed.
  const std::string long_card = std::string(80, 'X') + std::string(20, 'Y');
  // One more than the 20 default units.
  std::vector<std::string> twenty_one = names(21);

  // The NF value in these cases equals the data units given a name, plus units 5 and 6 where the
  // list has them; "_" adds nothing, so "_,_,x" gives 3. In a split that meets a separator, the
  // first section goes to Ftn_Unit_5, the separator is dropped, the rest replaces Input_Cards and
  // no Scratch remains, not even an old one. Without a separator Input_Cards ends empty and
  // Scratch stays, an old one with its bytes unchanged.
  return {
      // --- the printed command line and the log ---
      {.name = "NoArgumentsTakesTheFirstCardSection",
       .before = {{"Input_Cards", "A1\nA2\n*EOR\nB1\n*EOR\nC1\n"}},
       .after = "cards;nf",
       .out = "0** ./nephrun\n" + card_shown("A1") + card_shown("A2") + " NF=   2\n" + banner("NEPHRUN", 0),
       .files = {{"Ftn_Unit_5", card_lines({"A1", "A2"})}, {"Input_Cards", card_lines({"B1", "*EOR", "C1"})}}},
      {.name = "OutputAtPositionOneAppendsTheLog",
       .args = {"output=log"},
       .before = {{"log", "EARLIER LOG\n"}},
       .after = "nf;rewind:1",
       .out = "",
       .files = kEmptySplit + Files{{"log", "EARLIER LOG\n ** ./nephrun(output=log) **\n NF=   2\n" +
                                                banner("NEPHRUN", 0)}}},
      {.name = "NameAtTheLogPositionBecomesOutput",
       .args = names(18) + std::vector<std::string>{"_", "log"},
       .after = "nf",
       .out = "",
       .files = empty_files(names(18)) + kEmptySplit +
                Files{{"log", " ** ./nephrun(" + joined(names(18)) + ",_,output=log) **\n NF=  20\n" +
                                  banner("NEPHRUN", 0)}}},
      {.name = "NineteenArgumentsNameTheCardFile",
       .args = names(18) + std::vector<std::string>{"cards.txt"},
       .before = {{"cards.txt", "K1\nK2"}, {"Input_Cards", "A1\n*EOR\nB1\n"}, {"f7", "OLD DATA\n"}},
       .after = "cards;nf",
       .out = "0** ./nephrun(" + joined(names(18)) + ",input=cards.txt)\n CARD |K1|\n CARD |K2|\n NF=  20\n" +
              banner("NEPHRUN", 0),
       .files = empty_files(names(18)) + Files{{"cards.txt", "K1\nK2"},
                                               {"Input_Cards", "A1\n*EOR\nB1\n"},
                                               {"f7", "OLD DATA\n"}}},
      {.name = "UnderscoreAtTheCardPositionKeepsTheSplit",
       .args = names(18) + std::vector<std::string>{"_"},
       .before = {{"Input_Cards", "A1\n*EOR\nB1\n"}},
       .after = "cards;nf",
       .out = "0** ./nephrun(" + joined(names(18)) + ",_)\n" + card_shown("A1") + " NF=  20\n" +
              banner("NEPHRUN", 0),
       .files = empty_files(names(18)) +
                Files{{"Ftn_Unit_5", card_lines({"A1"})}, {"Input_Cards", card_lines({"B1"})}}},
      {.name = "PrefixesAreLowerCaseOnly",
       .args = {"OUTPUT=x", "Input=y"},
       .out = "0** ./nephrun(OUTPUT=x,Input=y)\n" + banner("NEPHRUN", 0),
       .files = kEmptySplit + Files{{"OUTPUT=x", ""}, {"Input=y", ""}}},
      {.name = "UnderscoresMayRepeat",
       .args = {"_", "_", "x"},
       .after = "nf",
       .out = "0** ./nephrun(_,_,x)\n NF=   3\n" + banner("NEPHRUN", 0),
       .files = kEmptySplit + Files{{"x", ""}}},
      {.name = "NegativeUnitIsATextFileOnItsAbsoluteValue",
       .args = {"t.txt"},
       .units = "-11,5,6",
       .after = "write:11:HELLO;nf",
       .out = "0** ./nephrun(t.txt)\n NF=   3\n" + banner("NEPHRUN", 0),
       .files = kEmptySplit + Files{{"t.txt", "HELLO\n"}}},
      {.name = "NoCardSplitWithoutUnitFive",
       .args = {"x", "y"},
       .units = "97,-98,6",
       .after = "nf",
       .out = "0** ./nephrun(x,y)\n NF=   3\n" + banner("NEPHRUN", 0),
       .files = {{"x", ""}, {"y", ""}}},
      {.name = "UnderscoreAtAUnitZeroPosition",
       .args = {"_"},
       .units = "0,6",
       .out = "0** ./nephrun(_)\n" + banner("NEPHRUN", 0),
       .files = {}},
      {.name = "WordSizeGroupIsSet",
       .after = "machtyp",
       .out = "0** ./nephrun\n MACHTYP= 1 1\n" + banner("NEPHRUN", 0),
       .files = kEmptySplit},
      {.name = "Name127CharactersIsPrinted",
       .args = {n127},
       .out = "0** ./nephrun(" + n127 + ")\n" + banner("NEPHRUN", 0),
       .files = kEmptySplit + Files{{n127, ""}}},

      // --- the 512-character line ---
      {.name = "LineCutInsideAnEntry",
       .args = five,
       .before = {{"Input_Cards", "A1\n*EOR\nB1\n"}},
       .out = "0** ./nephrun(" + a100 + "," + b100 + "," + c100 + "," + d100 + "," + e100.substr(0, 98) + warn512 +
              banner("NEPHRUN", 0),
       .files = empty_files(five) + Files{{"Ftn_Unit_5", card_lines({"A1"})}, {"Input_Cards", card_lines({"B1"})}}},
      {.name = "LineFillingExactly512IsNotCut",
       .args = five,
       .argv0 = "./neph",
       .out = "0** ./neph(" + joined(five) + ")\n" + banner("NEPHRUN", 0),
       .files = empty_files(five) + kEmptySplit},
      {.name = "LineWithoutRoomForTheClosingParenthesis",
       .args = five,
       .argv0 = "./nephr",
       .out = "0** ./nephr(" + joined(five) + warn512 + banner("NEPHRUN", 0),
       .files = empty_files(five) + kEmptySplit},
      {.name = "PathLongerThanTheLine",
       .argv0 = "./" + std::string(600, 'p'),
       .out = "0** ./" + std::string(510, 'p') + warn512 + banner("NEPHRUN", 0),
       .files = kEmptySplit},

      // --- the card split ---
      {.name = "SeparatorsAreUpperCaseAtColumnOne",
       .before = {{"Input_Cards", "A1\n*eor is no separator\n*EO\n +W 00\n+W 0X\n*EOR\nB1\n+W 00\nC1\n*EOR\n"}},
       .out = "0** ./nephrun\n" + banner("NEPHRUN", 0),
       .files = {{"Ftn_Unit_5", card_lines({"A1", "*eor is no separator", "*EO", " +W 00", "+W 0X"})},
                 {"Input_Cards", card_lines({"B1", "+W 00", "C1", "*EOR"})}}},
      {.name = "PlusW00SeparatesAndALastLineWithoutNewlineIsACard",
       .before = {{"Input_Cards", "A\n+W 00 NEXT JOB\nB\n*EOR\nC"}},
       .out = "0** ./nephrun\n" + banner("NEPHRUN", 0),
       .files = {{"Ftn_Unit_5", card_lines({"A"})}, {"Input_Cards", card_lines({"B", "*EOR", "C"})}}},
      {.name = "SeparatorFirstLeavesNoCards",
       .before = {{"Input_Cards", "*EOR\nB\n"}, {"Ftn_Unit_5", "OLD CARD\nOLD CARD\n"}},
       .after = "cards",
       .out = "0** ./nephrun\n" + banner("NEPHRUN", 0),
       .files = {{"Ftn_Unit_5", ""}, {"Input_Cards", card_lines({"B"})}}},
      {.name = "SeparatorLastEmptiesInputCards",
       .before = {{"Input_Cards", "A\n*EOR\n"}, {"Scratch", "OLD SCRATCH\nOLD SCRATCH\n"}},
       .out = "0** ./nephrun\n" + banner("NEPHRUN", 0),
       .files = {{"Ftn_Unit_5", card_lines({"A"})}, {"Input_Cards", ""}}},
      {.name = "CardsAreCutAndPaddedTo80Columns",
       .before = {{"Input_Cards", long_card + "\nshort\n\ncr\r\n" + std::string(80, 'Z') + "\n"},
                  {"Ftn_Unit_5", std::string(500, 'O') + "\n"},
                  {"Scratch", "OLD SCRATCH\n"}},
       .after = "cards",
       .out = "0** ./nephrun\n" + card_shown(long_card) + card_shown("short") + card_shown("") + card_shown("cr\r") +
              card_shown(std::string(80, 'Z')) + banner("NEPHRUN", 0),
       .files = {{"Ftn_Unit_5", card_lines({long_card, "short", "", "cr\r", std::string(80, 'Z')})},
                 {"Input_Cards", ""},
                 {"Scratch", "OLD SCRATCH\n"}}},
      {.name = "MissingInputCardsIsCreatedEmpty",
       .after = "cards",
       .out = "0** ./nephrun\n" + banner("NEPHRUN", 0),
       .files = kEmptySplit},

      // --- errors of jclpnt ---
      {.name = "MoreThan90Units",
       .units = [] {
         std::string s;
         // Gives 91 units, one past the limit. The list also contains 5 and 6, yet no file is
         // expected, so the count is refused before anything is opened.
         for (int u = 1; u <= 91; ++u) s += std::to_string(u) + ",";
         return s;
       }(),
       .out = banner("JCLPNT", -1),
       .files = {},
       .aborts = true},
      {.name = "MoreArgumentsThanUnitsOpensNothing",
       .args = twenty_one,
       .out = banner("JCLPNT", -2),
       .files = {},
       .aborts = true},
      {.name = "SplitUnitInAListWithCards",
       .args = {"a"},
       .units = "1,-97,5,6",
       .out = banner("JCLPNT", -3),
       .files = {},
       .aborts = true},
      {.name = "RepeatedArgumentAfterEarlierFilesOpened",
       .args = {"a", "b", "a"},
       .out = banner("JCLPNT", -4),
       .files = {{"a", ""}, {"b", ""}},
       .aborts = true},
      {.name = "RepeatIgnoresTrailingBlanks",
       .args = {"a", "a  "},
       .out = banner("JCLPNT", -4),
       .files = {{"a", ""}},
       .aborts = true},
      {.name = "RepeatOfAPrefixedEntry",
       .args = names(18) + std::vector<std::string>{"c", "input=c"},
       .out = banner("JCLPNT", -4),
       .files = empty_files(names(18)) + Files{{"c", ""}},
       .aborts = true},
      {.name = "ErrorAfterOutputGoesToTheLogFile",
       .args = {"output=log", "a", "a"},
       .out = "",
       .files = {{"a", ""}, {"log", banner("JCLPNT", -4)}},
       .aborts = true},
      {.name = "SecondInputArgument",
       .args = {"input=c1", "input=c2"},
       .out = banner("JCLPNT", -5),
       .files = {{"c1", ""}},
       .aborts = true},
      {.name = "InputArgumentWithoutUnitFive",
       .args = {"input=c"},
       .units = "1,6",
       .out = banner("JCLPNT", -5),
       .files = {},
       .aborts = true},
      {.name = "FileForUnitZero",
       .args = {"f"},
       .units = "0,6",
       .out = banner("JCLPNT", -6),
       .files = {},
       .aborts = true},
      {.name = "Name128CharactersMayHaveBeenCut",
       .args = {n128},
       .out = warn128 + n128 + warn128_end + banner("JCLPNT", -7),
       .files = {{n128, ""}},
       .aborts = true},
      {.name = "LongerNameOpensItsFirst128Characters",
       .args = {n140},
       .out = warn128 + n140.substr(0, 128) + warn128_end + banner("JCLPNT", -7),
       .files = {{n140.substr(0, 128), ""}},
       .aborts = true},
      {.name = "PrefixedEntryOf128GoesToTheNamedLog",
       .args = {"output=" + l121},
       .out = "",
       .files = {{l121, warn128 + "output=" + l121 + warn128_end + banner("JCLPNT", -7)}},
       .aborts = true},

      // --- files that cannot be opened, units never bound ---
      {.name = "LogFileThatCannotBeOpenedIsNotReported",
       .args = {"output=nodir/log"},
       .out = " ** ./nephrun(output=nodir/log) **\n" + banner("NEPHRUN", 0),
       .files = kEmptySplit},
      {.name = "DataFileThatCannotBeOpened",
       .args = {"sub"},
       .dirs = {"sub"},
       .out = "0*** ERROR *** CANNOT OPEN UNIT 1 FILE sub: Is a directory\n",
       .files = {{"sub", "<dir>"}},
       .aborts = true},
      {.name = "CardFileThatCannotBeOpened",
       .args = {"input=nodir/cards"},
       .out = "0*** ERROR *** CANNOT OPEN UNIT 5 FILE nodir/cards: No such file or directory\n",
       .files = {},
       .aborts = true},
      {.name = "InputCardsThatCannotBeOpened",
       .dirs = {"Input_Cards"},
       .out = "0** ./nephrun\n0*** ERROR *** CANNOT OPEN UNIT 97 FILE Input_Cards: Is a directory\n",
       .files = {{"Ftn_Unit_5", ""}, {"Input_Cards", "<dir>"}},
       .aborts = true},
      {.name = "ReadingAnUnboundUnit",
       .after = "rewind:1;read:1",
       .out = "0** ./nephrun\n0*** ERROR *** UNIT 1" + kNotConnected,
       .files = kEmptySplit,
       .aborts = true},
      {.name = "WritingAnUnboundUnit",
       .args = {"_", "f2"},
       .after = "write:2:RECORD;write:11:RECORD",
       .out = "0** ./nephrun(_,f2)\n0*** ERROR *** UNIT 11" + kNotConnected,
       .files = kEmptySplit + Files{{"f2", "RECORD\n"}},
       .aborts = true},
      {.name = "OutputWrittenBeforeAnAbortIsKept",
       .args = names(7),
       .after = "write:11:RECORD;xit:TEST:-3",
       .out = "0** ./nephrun(" + joined(names(7)) + ")\n" + banner("TEST", -3),
       .files = empty_files(names(7)) + kEmptySplit + Files{{"f7", "RECORD\n"}},
       .aborts = true},
  };
}

// Needs no state of its own: what a case uses is in its parameter and in the directory made for
// it.
class JclpntRun : public ::testing::TestWithParam<Case> {};

TEST_P(JclpntRun, LogExitAndFiles) {
  const Case& c = GetParam();
  TempDir dir;
  // Directories named like a file the program opens are how the cases provoke "Is a directory"
  // errors.
  for (const auto& d : c.dirs) std::filesystem::create_directory(dir.file(d));
  for (const auto& [name, bytes] : c.before) write_file(dir.file(name), bytes);

  // The child runs inside the directory, so the relative names in the arguments and the fixed card
  // file names land there and nowhere else.
  RunResult r = run_driver(dir.path(), c.args, c.units, c.after, c.argv0);

  // The checks do not stop at the first failure, so a broken case reports log, exit and files
  // together.
  EXPECT_EQ(r.out, c.out);
  if (c.aborts) {
    // Standard error is not compared, just shown to help explain a wrong ending.
    EXPECT_TRUE(r.aborted()) << "exit " << r.exit_code << " signal " << r.signal << "\n" << r.err;
  } else {
    EXPECT_TRUE(r.exited_normally()) << "exit " << r.exit_code << " signal " << r.signal << "\n" << r.err;
  }
  // Map equality fails on a missing file, an extra one or different bytes. The listing is one
  // level deep, and a directory appears as "<dir>".
  EXPECT_EQ(list_directory(dir.path()), c.files);
}

// ValuesIn copies the table, so the temporary vector may go. The lambda replaces the default
// numbering with the case names.
INSTANTIATE_TEST_SUITE_P(Cases, JclpntRun, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nephrun::testing
