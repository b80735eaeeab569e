/*
 * Answers questions about names and files from the table kFields, whose order also puts the
 * command-line arguments in the order of the unit list.
 */
#include "history/units.h"

#include "jobctl/namewords.h"

namespace nephrun::history {

integer field_word(integer unit) { return nc4to8(field_name(unit)); }

bool is_block_name(integer name) {
  for (const Field& f : kFields)
    if (f.extent == Extent::kPerBlock && nc4to8(f.name) == name) return true;
  return false;
}

std::vector<std::string> command_arguments(const std::string& dir, const std::string& log, const std::string& cards) {
  auto path = [&](std::string_view f) { return dir.empty() ? std::string(f) : dir + "/" + std::string(f); };
  std::vector<std::string> args;
  for (const Field& f : kFields) args.push_back(path(f.file));
  // "_" is a keyword and not a file, so it gets no folder in front.
  args.push_back(cards == "_" ? cards : path(cards));
  // An empty log adds no argument at all: the list then has 18 + 1 = 19 entries, otherwise 20.
  if (!log.empty()) args.push_back(log);
  return args;
}

}  // namespace nephrun::history
