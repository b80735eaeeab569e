/*
 * Writes small record files through the record library on unit 41, runs built tools in a given
 * directory, and searches PATH for other programs.
 */
#include "tools/tools_fixture.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "jobctl/units.h"
#include "jobctl/namewords.h"
#include "recio/recio.h"

namespace nephrun::testing {

std::vector<std::vector<double>> write_records(const std::string& path, std::vector<FieldSpec> fields) {
  write_file(path, "");
  connect_unit(41, path, UnitForm::Binary);
  std::vector<std::vector<double>> stored;
  for (FieldSpec& f : fields) {
    // Eight label words, then the data area; it is sized before a LABL record gets its ten values,
    // which the 100 spare words cover.
    std::vector<std::int64_t> buf(8 + f.values.size() + 100, 0);
    buf[kLabelKind] = nc4to8(f.kind);
    buf[kLabelStep] = f.step;
    buf[kLabelName] = nc4to8(f.name);
    buf[kLabelLevel] = f.level;
    buf[kLabelDim1] = f.dim1;
    buf[kLabelDim2] = f.dim2;
    buf[kLabelShape] = f.shape;
    buf[kLabelPack] = f.npack;
    if (f.kind == "LABL") {
      // Ten character words; their memory bytes are the text.
      std::string text = f.text;
      // Pads or cuts to exactly 80 bytes, the amount memcpy reads and ten doubles hold.
      text.resize(80, ' ');
      f.values.assign(10, 0.0);
      std::memcpy(f.values.data(), text.data(), 80);
    }
    putfld2(41, f.values.data(), buf.data(), static_cast<std::int64_t>(buf.size() - 8));
    // Copied only after putfld2, so that rounding by the packer shows in the result.
    stored.push_back(f.values);
  }
  close_unit(41);
  return stored;
}

RunResult run_tool(const std::string& tool, const std::vector<std::string>& args, const std::string& dir) {
  return run_program(program_path(tool), args, dir, tool);
}

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // For "/a:/b" start goes 0, 3, 6 and passes the size 5, ending the loop; empty entries fail end
  // > start.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace nephrun::testing
