// What a record file holds, name by name: the steps and level codes found
// with each field name, in the order they first appear. The tools print it
// when a field asked for is not in the file, and choose from it the levels of
// a cross-section or the blocks of a panel.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/numeric.h"

namespace nephrun::tools {

// Distinct values in the order of their first appearance.
struct FirstSeen {
  std::vector<integer> order;
  std::set<integer> set;
  void add(integer v) {
    if (set.insert(v).second) order.push_back(v);
  }
  bool empty() const { return order.empty(); }
  std::size_t size() const { return order.size(); }
};

struct NameHoldings {
  integer name = 0;
  FirstSeen steps, levels;
};

// Every grid field of the file (text records passed over), by name in the
// order the names first appear. With `damage`, a
// damaged record after some complete fields ends the survey there, its
// message in *damage (empty when the file was read to its end); without it,
// damage throws.
std::vector<NameHoldings> survey_file(const std::string& path, std::string* damage = nullptr);

// One line per name, "<path> holds "ICLD": steps 0 18 36; levels 10 22 995",
// each started with `prefix`; long step lists are shortened to their first
// and last few entries with the count. An empty file gives one line saying so.
std::string holdings_text(const std::string& path, const std::vector<NameHoldings>& holdings,
                          const std::string& prefix);

}  // namespace nephrun::tools
