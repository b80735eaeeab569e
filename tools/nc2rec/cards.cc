/*
 * Builds the text of the control cards in memory and writes it to the file in one go; write_cards
 * takes the time step's field from card_field and falls back to the E format.
 */
#include "nc2rec/cards.h"

#include <charconv>
#include <cstdio>

#include "common/recfile.h"
#include "history/cards.h"
#include "jobctl/textfmt.h"

namespace nephrun::nc2rec {

std::optional<std::string> card_field(real v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // The shortest text that gives v back can be a bare integer: 600 becomes "600." so that the
  // field shows a real.
  if (s.find('.') == std::string::npos && s.find('e') == std::string::npos) s += ".";
  if (s.size() > history::card::kRealWidth) return std::nullopt;
  real back = 0.0;
  // NaN ends here as well, since it never equals itself.
  if (!parse_real_field(s, back) || back != v) return std::nullopt;
  return std::string(history::card::kRealWidth - s.size(), ' ') + s;
}

void write_cards(const std::string& path, const FirstCard& c) {
  const std::optional<std::string> dt = card_field(c.time_step);
  const std::string time_step = dt ? *dt : fmt_exp(c.time_step, history::card::kRealWidth, 3);
  std::string cards = history::card::first_card(c.lay, tools::name4(c.coord), c.lid_field, time_step,
                                                static_cast<integer>(c.levtop.size())) +
                      "\n";
  if (!c.levtop.empty()) {
    cards += history::card::block_card(history::card::kLevtopHeading, c.levtop) + "\n";
    cards += history::card::block_card(history::card::kLevbaseHeading, c.levbase) + "\n";
  }
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw tools::ToolError(path + ": cannot write it");
  const bool ok = std::fputs(cards.c_str(), f) >= 0;
  // Buffered text may reach the disk only in fclose, so its result counts too. It is called first
  // so that the file is closed even after a failed fputs.
  if (std::fclose(f) != 0 || !ok) throw tools::ToolError(path + ": cannot write it");
}

}  // namespace nephrun::nc2rec
