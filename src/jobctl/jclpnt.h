// Command-line unit binding and the input-card split.
//
// Argument i of the command line names the file of the i-th unit of the
// caller's list: a positive unit number is a sequential binary file, a
// negative one a text file on the unit of that absolute value, 5 the input
// cards and 6 the printed log (appended to). "_" leaves a position's unit
// unbound; "input=NAME" and "output=NAME" bind the cards and the log from any
// position. While no argument names the cards, the program's section of the
// shared card file "Input_Cards" (up to a card beginning "*EOR" or "+W 00") is
// moved into "Ftn_Unit_5", which unit 5 then reads; the rest stays in
// "Input_Cards" for the next program of the job.
//
// Errors end the run through xit("JCLPNT", n): -1 more than 90 units, -2 more
// arguments than units, -3 unit 97 or 98 in a list that holds unit 5, -4 an
// argument repeating an earlier one, -5 a second card file (or one for a list
// without unit 5), -6 a file for unit 0, -7 a name that fills its 128-column
// table entry (it may have been cut).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/numeric.h"

namespace nephrun {

// Binds the units of `units` (one per command-line position) to the files
// named by argv[1 ...], prints the reconstructed command line as the first
// line of the log, sets the word-size group, and, while the cards are not
// named on the command line, takes this program's section of "Input_Cards"
// into "Ftn_Unit_5" (unit 5). nf is in and out: the number of units in the
// list, then the number bound (the entries 5 and 6 of the list, plus one for
// every file connected to another unit of the list).
//
// What the binding did that the log does not show, for a program that tells
// its user (jclpnt itself prints none of it).
struct BindingNotes {
  struct Created {
    integer unit;
    std::string path;
  };
  // Units whose named file did not exist and was created empty, in command-
  // line order (a card file named on the command line included; the files of
  // the card split are not).
  std::vector<Created> created;
  // The log file named for unit 6 that could not be opened (the last one
  // named), with the system's error number; empty when none failed.
  std::string log_not_opened;
  int log_error = 0;
  // Whether the cards were taken from "Input_Cards", and how many cards its
  // section held.
  bool cards_split = false;
  std::size_t cards_taken = 0;
};
// The card files of a run folder: the shared cards the program takes its
// section out of, the file its section is left in (the card unit's file),
// and the scratch file of the split, which then replaces the shared cards.
inline constexpr const char* kSharedCardsFile = "Input_Cards";
inline constexpr const char* kOwnCardsFile = "Ftn_Unit_5";
inline constexpr const char* kScratchFile = "Scratch";

void jclpnt(integer& nf, std::span<const integer> units, int argc, const char* const* argv,
            BindingNotes* notes = nullptr);

// Connects unit to filname (trailing blanks ignored) positioned at its end;
// format "FORMATTED" (text) or "UNFORMATTED" (binary). Returns 0 on success,
// nonzero otherwise; never prints and never ends the run.
int ofappnd(integer unit, std::string_view filname, std::string_view format);

}  // namespace nephrun
