// The layout of the run's control cards, for the program that reads them and
// the tools that read or write them. Columns are counted from 1; the fields
// are read and written through the text fields of jobctl/textfmt.h.
//
//   first card   1-10 the program the section is for (ignored by the run)
//                11-15 lay, 17-20 icoord (a name word: " SIG" needs the
//                blank in column 17), 21-30 plid (Pa), 31-40 delt,
//                41-45 nblks
//   second card  (only when nblks > 0) levtop of block n in 11+5n ... 15+5n
//   third card   levbase, in the same columns
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/numeric.h"

namespace nephrun::history::card {

// A field's columns, first and last.
struct Columns {
  int from, to;
};

inline constexpr Columns kHeading{1, 10};
inline constexpr Columns kLay{11, 15};
inline constexpr Columns kCoordinate{17, 20};
inline constexpr Columns kLid{21, 30};
inline constexpr Columns kTimeStep{31, 40};
inline constexpr Columns kBlockCount{41, 45};
// The bound of layer block n (0 ... 4) on the second and third card.
constexpr Columns block_bound(integer n) { return {static_cast<int>(11 + 5 * n), static_cast<int>(15 + 5 * n)}; }

// A card as the tools write it: the fields, then blanks to this width.
inline constexpr int kWidth = 80;
// The width of a real field (plid, delt).
inline constexpr int kRealWidth = kLid.to - kLid.from + 1;

// The heading the tools give this program's first card and its block cards.
inline constexpr const char* kProgramHeading = "  NEPHRUN";
inline constexpr const char* kLevtopHeading = "  LEVTOP";
inline constexpr const char* kLevbaseHeading = "  LEVBASE";

// The first control card: `coordinate` as its four characters, `lid` and
// `time_step` as the texts of their real fields (right-aligned in their 10
// columns, as the caller chose to write the values).
std::string first_card(integer lay, std::string_view coordinate, std::string_view lid, std::string_view time_step,
                       integer nblks);

// A block card: `heading`, then one bound per block in its columns.
std::string block_card(std::string_view heading, const std::vector<integer>& bounds);

}  // namespace nephrun::history::card
