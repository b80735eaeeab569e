/*
 * Turns a plan into "key=value" lines and back, and holds the file helpers for it. Saving builds
 * the whole text in memory, and the writer puts it in place by a rename, so a reader finds the old
 * plan or the new one. Loading checks the first line, then sorts the entries by key and throws on
 * a key it does not know, so a key added to saving must be added to loading too.
 */
#include "chunks/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nephrun::chunks {

namespace {

// Reads errno as it stands, so call it right after the failure, with nothing in between that may
// change it.
[[noreturn]] void fail_on(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// An entry is one line, so a line break in a value would be read back as another entry. An '=' in
// a value is harmless: loading cuts at the first one.
void put(std::ostringstream& out, const std::string& key, const std::string& value) {
  if (value.find('\n') != std::string::npos)
    throw std::runtime_error("a file name holding a line break cannot be planned: " + value);
  out << key << '=' << value << '\n';
}

}  // namespace

std::string unit_tag(integer unit) { return (unit < 10 ? "0" : "") + std::to_string(unit); }

// 7 gives "chunk-007" and 1234 "chunk-1234". The size is tested first because 3 - n.size() is
// unsigned and would wrap for four digits.
std::string chunk_name(int k) {
  const std::string n = std::to_string(k);
  return "chunk-" + std::string(n.size() < 3 ? 3 - n.size() : 0, '0') + n;
}

std::string Plan::chunk_dir(int k) const { return work + "/" + chunk_name(k); }

std::string Plan::chunk_input(int k, integer unit) const { return chunk_dir(k) + "/u" + unit_tag(unit); }

bool Plan::has_result(int k) const {
  struct stat st;
  return ::stat(result_dir(k).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void save_plan(const Plan& p) {
  std::ostringstream out;
  out << "nephrun-chunks plan 1\n";
  put(out, "work", p.work);
  put(out, "driver", p.driver);
  put(out, "nephrun", p.nephrun);
  put(out, "threads", std::to_string(p.threads));
  put(out, "key", p.key);
  // Saved under the unit's number, not its place in the array; loading finds the place again from
  // the number.
  for (int i = 0; i < 6; ++i) put(out, "unit" + unit_tag(kInputUnits[i]), p.input[i]);
  for (int i = 0; i < 12; ++i) put(out, "unit" + unit_tag(kOutputUnits[i]), p.output[i]);
  put(out, "log", p.log);
  // The chunk's number is not written: it is the order of these lines, which loading keeps.
  for (const ChunkSteps& c : p.chunks) put(out, "chunk", std::to_string(c.first) + " " + std::to_string(c.last));
  write_text(p.plan_file(), out.str());
}

bool load_plan(const std::string& work, Plan& p) {
  const std::string file = work + "/plan";
  if (::access(file.c_str(), F_OK) != 0) return false;
  std::istringstream in(read_text(file));
  std::string line;
  if (!std::getline(in, line) || line != "nephrun-chunks plan 1")
    throw std::runtime_error(file + " is not a plan of this program");
  // Until here p is as the caller gave it; a throw further down leaves it partly filled.
  p = Plan{};
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) throw std::runtime_error(file + ": a line without '=': " + line);
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "work") p.work = value;
    else if (key == "driver") p.driver = value;
    else if (key == "nephrun") p.nephrun = value;
    else if (key == "threads") p.threads = std::stoi(value);
    else if (key == "key") p.key = value;
    else if (key == "log") p.log = value;
    else if (key == "chunk") {
      ChunkSteps c;
      std::istringstream(value) >> c.first >> c.last;
      p.chunks.push_back(c);
    } else if (key.rfind("unit", 0) == 0) {
      // Read as decimal despite the leading zero: "unit07" gives 7.
      const integer unit = std::stoll(key.substr(4));
      bool known = false;
      for (int i = 0; i < 6; ++i)
        if (kInputUnits[i] == unit) p.input[i] = value, known = true;
      for (int i = 0; i < 12; ++i)
        if (kOutputUnits[i] == unit) p.output[i] = value, known = true;
      if (!known) throw std::runtime_error(file + ": no such unit: " + key);
    } else {
      throw std::runtime_error(file + ": unknown entry " + key);
    }
  }
  if (p.chunks.empty()) throw std::runtime_error(file + " plans no chunk");
  return true;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_on("cannot read", path);
  std::ostringstream s;
  // An empty file gives an empty text: only s is marked as failed, and that is not looked at.
  s << in.rdbuf();
  return s.str();
}

// The temporary file lies beside its target, since a rename replaces a file only within one file
// system.
void write_text(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail_on("cannot write", tmp);
    out << text;
    // Flushed before the check, so that a full disk shows here and not in the destructor, which
    // would drop the error.
    out.flush();
    if (!out) fail_on("cannot write", tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) fail_on("cannot rename to", path);
}

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::runtime_error("cannot make the folder " + path + ": " + ec.message());
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  // A missing path is no error, and a symbolic link is removed itself, not its target.
  std::filesystem::remove_all(path, ec);
  if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Works on the text alone, so the path need not exist and links are not resolved: in /w, "a/../b"
// gives "/w/b".
std::string absolute_path(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace nephrun::chunks
