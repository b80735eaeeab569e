/*
 * Goes through a record file once, front to back, gathering the distinct steps and levels seen
 * under each grid field name, then turns that collection into message lines. survey_file builds
 * the list and holdings_text renders it, with list_text writing its numbers. Nothing is kept
 * between calls.
 */
#include "common/survey.h"

#include "common/recfile.h"

namespace nephrun::tools {

std::vector<NameHoldings> survey_file(const std::string& path, std::string* damage) {
  RecordFile file(path);
  std::vector<NameHoldings> holdings;
  Field f;
  std::string found;
  while (damage ? file.next_complete(f, found) : file.next(f)) {
    if (f.is_text()) continue;
    // h points into holdings, and emplace_back may move the elements, so it is good for this field
    // only and is looked up again for the next.
    NameHoldings* h = nullptr;
    for (NameHoldings& known : holdings)
      if (known.name == f.name()) h = &known;
    if (!h) {
      holdings.emplace_back();
      h = &holdings.back();
      h->name = f.name();
    }
    h->steps.add(f.step());
    h->levels.add(f.level());
  }
  if (damage) *damage = found;
  return holdings;
}

namespace {

// "0 18 36", or "0 18 36 ... 1242 1260 (71 steps)" for more than `most`.
std::string list_text(const FirstSeen& values, std::size_t most, const char* many) {
  const std::vector<integer>& v = values.order;
  std::string text;
  auto append = [&](std::size_t i) { text += (text.empty() ? "" : " ") + std::to_string(v[i]); };
  if (v.size() <= most) {
    for (std::size_t i = 0; i < v.size(); ++i) append(i);
    return text;
  }
  // With a limit of 20, at least 21 values get here, so the first three and last three cannot
  // overlap; a limit below 5 could repeat values.
  for (std::size_t i = 0; i < 3; ++i) append(i);
  text += " ...";
  for (std::size_t i = v.size() - 3; i < v.size(); ++i) append(i);
  return text + " (" + std::to_string(v.size()) + " " + many + ")";
}

}  // namespace

std::string holdings_text(const std::string& path, const std::vector<NameHoldings>& holdings,
                          const std::string& prefix) {
  if (holdings.empty()) return prefix + path + " holds no grid field";
  std::string text;
  for (const NameHoldings& h : holdings) {
    if (!text.empty()) text += "\n";
    // Every level code is listed: they are what --level takes.
    text += prefix + path + " holds \"" + name4(h.name) + "\": " + (h.steps.size() == 1 ? "step " : "steps ") +
            list_text(h.steps, 20, "steps") + "; " + (h.levels.size() == 1 ? "level " : "levels ") +
            list_text(h.levels, 1000, "levels");
  }
  return text;
}

}  // namespace nephrun::tools
