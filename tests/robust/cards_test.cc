// The card file: missing, empty, only separator cards, over-long cards,
// non-ASCII bytes, Windows line ends and garbage in a field. Each ends with a
// clear error or runs as the cards say, and whenever the split of
// "Input_Cards" is done, the sections of the later programs of the job stay in
// it, card for card.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/run_fixture.h"
#include "robust/robust_support.h"

namespace nephrun::testing::robust {
namespace {

// Runs the program in a child process against prepared card files, then judges how it ended, the
// last line of its log and what is left in "Input_Cards". The history behind the runs is built on
// first use and shared by the tests of the process, while each test works in a run directory of
// its own. A table of cases covers faulty card contents, mostly by overwriting columns of one
// valid control card; the separate tests after it cover files that are absent, cannot be opened or
// are named on the command line.
const History& history() {
  static const History h = [] {
    sample::HistoryOptions o = small_history(1, 9);
    return History::make(o);
  }();
  return h;
}

// Pads with blanks or cuts, so the result is exactly 80 characters whatever the length of the
// text.
std::string card(const std::string& text) { return (text + std::string(80, ' ')).substr(0, 80); }

// This history's own first card, as the sample tool writes it.
std::string control_card() { return card(split_lines(history().cards).front()); }

// The cards of the later programs of the job, and what "Input_Cards" holds
// after the split: 80-column images, this program's section gone.
const char* const kLaterCards = "  NEXTPROG     1\n  NEXTPROG CARD 2, LONGER THAN EIGHTY COLUMNS " \
                                "...................................................... END\n*EOR\n  LASTPROG\n";
// The separator between the two later programs stays, as a padded card; the one that closed this
// program's section is gone. The second card runs past column 80, so its END is lost.
std::string later_cards_after_split() {
  return card("  NEXTPROG     1") + "\n" +
         card("  NEXTPROG CARD 2, LONGER THAN EIGHTY COLUMNS ......................................................") +
         "\n" + card("*EOR") + "\n" + card("  LASTPROG") + "\n";
}

// One row of the table. The section is a function and not a string because the table is built when
// the tests are registered; this way the history is not needed until the case runs.
struct CardCase {
  const char* name;
  std::function<std::string()> section;  // this program's cards, as bytes
  bool later_sections;                   // the job's later sections follow after "*EOR"
  End end;
  std::string last_line;  // the end of the log: the whole line, or a prefix ending in '*'
  std::string rest = "";  // "Input_Cards" after the run, without later sections
};

std::string banner_line(const std::string& name, long long code) { return banner(name, code); }

// GoogleTest finds this by the namespace of CardCase and prints the case name in its messages,
// where it would otherwise dump the bytes of the object.
void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

// The cases register under "Cases/CardFiles", so the plain tests further down can use the suite
// name CardFiles without a clash.
class CardFiles : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardFiles, EndAsTheCardsSayAndKeepTheLaterSections) {
  const CardCase& c = GetParam();
  RunDir dir(history());
  dir.prepare();
  std::string cards = c.section();
  // The separator has to start a line of its own, so a section used with later sections must end
  // in a newline.
  if (c.later_sections) cards += "*EOR\n" + std::string(kLaterCards);
  write_file(dir.file("Input_Cards"), cards);
  ChildResult r = run_nephrun(dir.path());
  // Fatal, with the child's output in the message: the checks below mean little if the run ended
  // in another way than the case says.
  ASSERT_EQ(classify(r, r.out), c.end) << describe(r, r.out);
  const std::string last = last_line(r.out);
  if (!c.last_line.empty() && c.last_line.back() == '*') {
    // With a start position of 0, rfind can match at the very beginning alone, which makes this a
    // prefix test. The star itself is dropped first.
    EXPECT_EQ(last.rfind(c.last_line.substr(0, c.last_line.size() - 1), 0), 0u) << last;
  } else {
    EXPECT_EQ(last, c.last_line);
  }
  // With later sections the result is the same for every case, whether the run succeeded or
  // failed; without them the case gives its own remainder, empty by default.
  EXPECT_EQ(read_file(dir.file("Input_Cards")), c.later_sections ? later_cards_after_split() : c.rest);
  std::string why;
  // Applies to failed runs as well: an output may hold no fields, but it must still be countable.
  for (int u = 11; u <= 22; ++u) EXPECT_GE(count_fields(dir.output(u), &why), 0) << "unit " << u << ": " << why;
}

// Columns count from 1 as on a card, and each byte takes one column. The text replaces as many
// bytes as it has, so an 80-column card keeps its length if the text fits: "  2?5" at 11 covers
// columns 11 to 15.
std::string with_columns(std::string c, int from, const std::string& text) {
  c.replace(static_cast<std::size_t>(from - 1), text.size(), text);
  return c;
}

// Cases without a control card end with -90. In OnlySeparatorCards the first "*EOR" closes an
// empty section, so the two cards after it remain; a lone "+W 00" separates too and leaves
// nothing. Excess columns, a missing newline and a carriage return do no harm, since they lie past
// column 80 or at the end of the card. Bad bytes matter by place: ignored in columns 1 to 4, an
// error inside a number or the coordinate. The last function turns the case name into the test
// name, so names must be unique and without blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardFiles,
    ::testing::Values(
        CardCase{"Empty", [] { return std::string(); }, false, End::Error, banner_line("NEPHRUN", -90)},
        CardCase{"NoCardBeforeTheSeparator", [] { return std::string(); }, true, End::Error,
                 banner_line("NEPHRUN", -90)},
        CardCase{"OnlySeparatorCards", [] { return std::string("*EOR\n+W 00\n*EOR\n"); }, false, End::Error,
                 banner_line("NEPHRUN", -90), card("+W 00") + "\n" + card("*EOR") + "\n"},
        CardCase{"SeparatorsOfBothKinds",
                 [] { return std::string("+W 00\n"); }, false, End::Error, banner_line("NEPHRUN", -90)},
        CardCase{"CardLongerThan80Columns",
                 [] { return control_card() + std::string(300, 'X') + "\n"; }, true, End::Normal,
                 banner_line("NEPHRUN", 0)},
        CardCase{"OneMegabyteLine",
                 [] { return control_card() + std::string(1 << 20, '9'); }, false, End::Normal,
                 banner_line("NEPHRUN", 0)},
        CardCase{"LastCardWithoutNewline", [] { return control_card(); }, false, End::Normal,
                 banner_line("NEPHRUN", 0)},
        CardCase{"WindowsLineEnds",
                 [] { return control_card() + "\r\n"; }, true, End::Normal, banner_line("NEPHRUN", 0)},
        CardCase{"NonAsciiInIgnoredColumns",
                 [] { return with_columns(control_card(), 1, "\xc3\xa9\xff\x01") + "\n"; }, true, End::Normal,
                 banner_line("NEPHRUN", 0)},
        CardCase{"NonAsciiInANumber",
                 [] { return with_columns(control_card(), 25, "\xc2\xa0") + "\n"; }, true, End::Error,
                 "0*** ERROR *** INVALID NUMBER IN COLUMNS 21-30 OF THE FIRST CONTROL CARD: *"},
        CardCase{"NulByteInANumber",
                 [] { return with_columns(control_card(), 14, std::string(1, '\0')) + "\n"; }, true, End::Error,
                 "0*** ERROR *** INVALID NUMBER IN COLUMNS 11-15 OF THE FIRST CONTROL CARD: *"},
        CardCase{"NonAsciiCoordinate",
                 [] { return with_columns(control_card(), 17, "\xce\xb7TA") + "\n"; }, true, End::Error,
                 banner_line("COORDAB", -1)},
        CardCase{"GarbageInLay",
                 [] { return with_columns(control_card(), 11, "  2?5") + "\n"; }, true, End::Error,
                 "0*** ERROR *** INVALID NUMBER IN COLUMNS 11-15 OF THE FIRST CONTROL CARD: \"  2?5\""},
        CardCase{"NegativeBlockCount",
                 [] { return with_columns(control_card(), 41, "-9999") + "\n"; }, true, End::Normal,
                 banner_line("NEPHRUN", 0)},
        CardCase{"DeltHuge",
                 [] { return with_columns(control_card(), 31, "    1.D300") + "\n"; }, true, End::Normal,
                 banner_line("NEPHRUN", 0)},
        CardCase{"GarbageOnTheLevtopCard",
                 [] {
                   // The 2 in columns 41-45 makes the program read the LEVTOP and LEVBASE cards
                   // after the control card. The letter O then spoils a number on the first of
                   // them, before the valid LEVBASE card matters.
                   return with_columns(control_card(), 41, "    2") + "\n" + card("  LEVTOP       1   O3") + "\n" +
                          card("  LEVBASE      3    5") + "\n";
                 },
                 true, End::Error, "0*** ERROR *** INVALID NUMBER IN COLUMNS 16-20 OF THE LEVTOP CARD: *"},
        CardCase{"MissingLevbaseCard",
                 [] { return with_columns(control_card(), 41, "    2") + "\n" + card("  LEVTOP       1    3") + "\n"; },
                 true, End::Error, banner_line("NEPHRUN", -92)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CardFiles, MissingInputCardsIsCreatedEmptyAndTheRunFindsNoCard) {
  RunDir dir(history());
  dir.prepare();
  // The unlink must succeed, which also proves that prepare() had put a card file there to remove.
  ASSERT_EQ(::unlink(dir.file("Input_Cards").c_str()), 0);
  ChildResult r = run_nephrun(dir.path());
  ASSERT_EQ(classify(r, r.out), End::Error) << describe(r, r.out);
  EXPECT_EQ(last_line(r.out), banner("NEPHRUN", -90));
  // The file has to exist again, and empty: the run creates it before it finds no card and stops
  // with -90.
  EXPECT_TRUE(file_exists(dir.file("Input_Cards")));
  EXPECT_EQ(read_file(dir.file("Input_Cards")), "");
}

TEST(CardFiles, InputCardsThatIsADirectoryEndsWithTheOpenErrorLine) {
  RunDir dir(history());
  dir.prepare();
  ASSERT_EQ(::unlink(dir.file("Input_Cards").c_str()), 0);
  // A directory under the same name makes the open fail whatever the user's rights, so the test
  // does not depend on file permissions.
  ASSERT_EQ(::mkdir(dir.file("Input_Cards").c_str(), 0755), 0);
  ChildResult r = run_nephrun(dir.path());
  EXPECT_EQ(classify(r, r.out), End::Error) << describe(r, r.out);
  EXPECT_EQ(last_line(r.out), "0*** ERROR *** CANNOT OPEN UNIT 97 FILE Input_Cards: Is a directory");
  ::rmdir(dir.file("Input_Cards").c_str());
}

// A "Scratch" that cannot be written: the split stops before "Input_Cards" is
// touched.
TEST(CardFiles, UnwritableScratchLeavesInputCardsAsItWas) {
  RunDir dir(history());
  dir.prepare();
  const std::string cards = control_card() + "\n*EOR\n" + kLaterCards;
  write_file(dir.file("Input_Cards"), cards);
  // Takes the place of the scratch file the split writes to, unit 98, so the run stops at that
  // open.
  ASSERT_EQ(::mkdir(dir.file("Scratch").c_str(), 0755), 0);
  ChildResult r = run_nephrun(dir.path());
  EXPECT_EQ(classify(r, r.out), End::Error) << describe(r, r.out);
  EXPECT_EQ(last_line(r.out), "0*** ERROR *** CANNOT OPEN UNIT 98 FILE Scratch: Is a directory");
  // Compared with the bytes as written, not with the 80-column images: even the over-long card and
  // this program's own section must still be there.
  EXPECT_EQ(read_file(dir.file("Input_Cards")), cards);
  ::rmdir(dir.file("Scratch").c_str());
}

// Cards named on the command line: no split, "Input_Cards" untouched, even
// when the cards are wrong.
TEST(CardFiles, NamedCardFileLeavesInputCardsAlone) {
  RunDir dir(history());
  dir.prepare();
  // An x in columns 11-15 makes the number invalid, so the run fails after it has taken its cards
  // from the named file.
  write_file(dir.file("own.cards"), with_columns(control_card(), 11, "    x") + "\n");
  std::vector<std::string> args = sample::command_arguments("", "");
  // The entry at index 18 of the argument list names the card file.
  args[18] = "own.cards";
  ChildResult r = run_child(program_path("nephrun"), args, dir.path());
  EXPECT_EQ(classify(r, r.out), End::Error) << describe(r, r.out);
  // The comparison is with the cards that prepare() laid down from the history, since this test
  // did not write "Input_Cards" itself.
  EXPECT_EQ(read_file(dir.file("Input_Cards")), history().cards);
}

}  // namespace
}  // namespace nephrun::testing::robust
