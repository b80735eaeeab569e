// The card file of a conversion: the first control card with the interface
// rule, the coordinate, the lid, the time step and the number of layer
// blocks (none by default: the program chooses them), then, for blocks, the
// cards of their tops and bases, in the card layout of src/history.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/numeric.h"

namespace nephrun::nc2rec {

// A real in the columns of a card's real that the card reader gives back
// exactly, or empty.
std::optional<std::string> card_field(real v);

// What the first card says.
struct FirstCard {
  integer lay = 2;
  integer coord = 0;       // the coordinate's name as a word
  std::string lid_field;   // the lid, as card_field gives it
  real time_step = 0.0;    // s: exactly when card_field can, else in E format
  // Block n covers levels levtop[n] ... levbase[n] - 1 (empty: no blocks).
  std::vector<integer> levtop, levbase;
};

// Writes the card file at `path` (ToolError when it cannot).
void write_cards(const std::string& path, const FirstCard& card);

}  // namespace nephrun::nc2rec
