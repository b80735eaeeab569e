#include "chunks/join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/counted.h"
#include "history/messages.h"
#include "history/units.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "recio/recio.h"

namespace nephrun::chunks {

namespace {

// Label lines the first step prints after the missing-levels line.
constexpr std::size_t kOutputLabelLines = unit::kFirstStepOutputLabels;
// A spare unit for reading a chunk's output files.
constexpr integer kScanUnit = 90;

struct ChunkResult {
  std::vector<std::string> log;
  RunEnd end;
  std::string host;
  bool normal = false;  // ended at the end of its unit 3 after all its steps
};

// A run that ended abnormally is returned with `normal` false and its log unchecked, because it
// may have stopped at any line. A run that claims a normal end must prove it by its closing lines
// and its step count.
ChunkResult load_result(const Plan& plan, int k) {
  ChunkResult r;
  const std::string dir = plan.result_dir(k);
  r.log = lines_of(read_text(dir + "/log"));
  r.end = parse_run_end(read_text(dir + "/end"));
  r.host = read_text(dir + "/host");
  if (!r.end.normal()) return r;
  const integer want = plan.chunks[static_cast<std::size_t>(k - 1)].run_steps(k);
  // The records-transferred line has to stand just before the closing banner; -1 marks a log too
  // short for both.
  const long got = r.log.size() >= 3 ? records_transferred_count(r.log[r.log.size() - 2]) : -1;
  // A count below 1000 must equal the plan's: chunk 2 with 10 steps of its own repeats the first
  // step and has to report 11. Counts from 1000 up are accepted without this comparison.
  if (r.log.size() < 3 || r.log.back() != xit_banner("NEPHRUN", 0) || got < 0 || (got < 1000 && got != want))
    throw std::runtime_error("chunk " + std::to_string(k) + " ended normally but not after its " +
                             std::to_string(want) + " steps; see " + dir + "/log");
  r.normal = true;
  return r;
}

// Byte offset after the first `records` records of a record file.
std::uint64_t offset_after(const std::string& path, long records) {
  connect_unit(kScanUnit, path, UnitForm::Binary);
  bool ok = true;
  for (long n = 0; n < records && ok; ++n) {
    integer length = 0;
    rdskip(kScanUnit, length, ok);
  }
  const std::uint64_t at = unit_file(kScanUnit)->position();
  close_unit(kScanUnit);
  if (!ok) throw std::runtime_error(path + " holds fewer than " + std::to_string(records) + " whole records");
  return at;
}

long count_records(const std::string& path) {
  connect_unit(kScanUnit, path, UnitForm::Binary);
  long n = 0;
  for (bool ok = true;;) {
    integer length = 0;
    const ReadStatus status = rdskip(kScanUnit, length, ok);
    if (!ok) {
      close_unit(kScanUnit);
      // Only end of file straight after a whole record yields a count; any other failed read is an
      // error.
      if (status != ReadStatus::EndOfFile) throw std::runtime_error(path + " does not end after a whole record");
      return n;
    }
    ++n;
  }
}

std::uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// The first n bytes of a file.
std::string prefix_of(const std::string& path, std::uint64_t n) {
  // The whole prefix is held in memory, and a shorter read counts as a failure.
  std::string bytes(static_cast<std::size_t>(n), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), bytes.size(), 0);
  if (fd >= 0) ::close(fd);
  if (got != static_cast<ssize_t>(n)) throw std::runtime_error("cannot read " + path);
  return bytes;
}

// Appends bytes [from, end of file) of `path` to unit `unit`.
void copy_into(integer unit, const std::string& path, std::uint64_t from) {
  static char block[1 << 20];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  const UnitFile out_held = unit_file(unit);
  SeqFile& out = *out_held;
  for (;;) {
    const ssize_t got = ::pread(fd, block, sizeof block, static_cast<off_t>(from));
    if (got < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (got == 0) break;
    if (!out.write(block, static_cast<std::size_t>(got)))
      throw std::runtime_error("cannot write unit " + std::to_string(unit) + " (" + out.path() +
                               "): " + out.error_text());
    from += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
}

// On a terminal a warning takes the place of the progress line, which comes
// back under it as the join ends.
void warn(const std::string& text) {
  std::fprintf(stderr, "%snephrun-chunks: warning: %s\n", isatty(2) == 1 ? "\r\033[K" : "", text.c_str());
}

// The C library picks its exp, log and pow by CPU; results of chunks on CPUs
// of different kinds may differ in the last bit.
void warn_on_cpu_kinds(const std::vector<ChunkResult>& results) {
  std::map<std::string, std::string> chunks_by_cpu;
  for (std::size_t k = 0; k < results.size(); ++k) {
    // Chunks whose host text has no "cpu=" line are grouped as "unknown CPU", which counts as a
    // kind of its own.
    std::string cpu = "unknown CPU", host = "unknown host";
    for (const std::string& line : lines_of(results[k].host)) {
      if (line.rfind("cpu=", 0) == 0) cpu = line.substr(4);
      if (line.rfind("host=", 0) == 0) host = line.substr(5);
    }
    std::string& list = chunks_by_cpu[cpu];
    // Chunks 1 and 3 on the same CPU model give the list "1 (hostA), 3 (hostB)".
    list += (list.empty() ? "" : ", ") + std::to_string(k + 1) + " (" + host + ")";
  }
  if (chunks_by_cpu.size() < 2) return;
  std::string text = "the chunks ran on CPUs of different kinds, whose exp, log and pow may differ in the last bit:";
  for (const auto& [cpu, list] : chunks_by_cpu) text += "\n  " + cpu + ": chunks " + list;
  warn(text);
}

}  // namespace

std::string run_end_text(const RunEnd& end) {
  return std::string(end.by_signal ? "signal " : "exit ") + std::to_string(end.value) + "\n";
}

// Inverse of run_end_text: 7 and 5 are the lengths of the two prefixes, and atoi stops at the line
// break after the number.
RunEnd parse_run_end(const std::string& text) {
  RunEnd end;
  if (text.rfind("signal ", 0) == 0) {
    end.by_signal = true;
    end.value = std::atoi(text.c_str() + 7);
  } else if (text.rfind("exit ", 0) == 0) {
    end.value = std::atoi(text.c_str() + 5);
  } else {
    throw std::runtime_error("not a run end: " + text);
  }
  return end;
}

// The status must be that of a process that has ended, since whatever was not ended by a signal is
// read as an exit.
RunEnd run_end_of_status(int status) {
  RunEnd end;
  if (WIFSIGNALED(status)) {
    end.by_signal = true;
    end.value = WTERMSIG(status);
  } else {
    end.value = WEXITSTATUS(status);
  }
  return end;
}

RunEnd join_chunks(const Plan& plan) {
  // The chunks that count: up to the first that did not end normally.
  std::vector<ChunkResult> results;
  for (int k = 1; k <= plan.count(); ++k) {
    if (!plan.has_result(k))
      throw std::runtime_error("chunk " + std::to_string(k) + " left no complete result (" + plan.result_dir(k) +
                               "); run the same command again to rerun the chunks without one");
    results.push_back(load_result(plan, k));
    if (!results.back().normal) break;
  }
  warn_on_cpu_kinds(results);
  const int last = static_cast<int>(results.size());
  const ChunkResult& first = results.front();

  // The first step's lines, which every chunk prints after its first line.
  std::size_t first_step_end = 0;  // index of the line after them
  if (last > 1) {
    for (std::size_t i = 1; i < first.log.size(); ++i)
      if (is_missing_levels_line(first.log[i])) first_step_end = i + 1 + kOutputLabelLines;
    if (first_step_end == 0 || first_step_end + 2 > first.log.size())
      throw std::runtime_error("the log of chunk 1 shows no complete first step: " + plan.result_dir(1) + "/log");
  }

  // Log lines after the first.
  std::vector<std::string> lines;
  integer steps_before = 0;  // history steps of the chunks already joined
  for (int k = 1; k <= last; ++k) {
    const ChunkResult& r = results[static_cast<std::size_t>(k - 1)];
    std::size_t from = 1;
    if (k > 1) {
      while (from < first_step_end && from < r.log.size() && r.log[from] == first.log[from]) ++from;
      if (r.normal && from != first_step_end)
        throw std::runtime_error("chunk " + std::to_string(k) + " printed another first step than chunk 1: " +
                                 plan.result_dir(k) + "/log");
    }
    const std::size_t to = (r.normal && last > 1) ? r.log.size() - 2 : r.log.size();
    for (std::size_t i = from; i < to; ++i) {
      const long c = k > 1 ? records_transferred_count(r.log[i]) : -1;
      lines.push_back(c >= 1 ? records_transferred_line(steps_before + static_cast<integer>(c) - 1) : r.log[i]);
    }
    steps_before += plan.chunks[static_cast<std::size_t>(k - 1)].own_steps();
  }
  const ChunkResult& end_chunk = results.back();
  if (end_chunk.normal && last > 1) {
    lines.push_back(records_transferred_line(steps_before));
    lines.push_back(end_chunk.log.back());
  }

  // Output units: every chunk's files checked before any is copied, so that
  // a result the join cannot take leaves every output as it was.
  struct UnitCopy {
    integer unit = 0;
    std::vector<std::string> files;   // chunk k's at k - 1
    std::vector<std::uint64_t> skip;  // bytes of chunk k's copy of the first step, at k - 1
  };
  std::vector<UnitCopy> copies;
  for (int j = 0; j < 12; ++j) {
    if (plan.output[static_cast<std::size_t>(j)].empty()) continue;
    UnitCopy c;
    c.unit = kOutputUnits[j];
    for (int k = 1; k <= last; ++k) {
      c.files.push_back(plan.result_dir(k) + "/u" + unit_tag(c.unit));
      if (::access(c.files.back().c_str(), F_OK) != 0)
        throw std::runtime_error("chunk " + std::to_string(k) + " left no output for unit " + std::to_string(c.unit) +
                                 " (" + c.files.back() + "); run the same command again to rerun it");
    }
    c.skip.assign(static_cast<std::size_t>(last), 0);
    // Whole records in every file, and whole steps in those of the chunks
    // that ended normally, as many as their steps.
    const integer run_steps_1 = plan.chunks[0].run_steps(1);
    const long records_1 = count_records(c.files[0]);
    const long per_step = run_steps_1 > 0 ? records_1 / run_steps_1 : 0;
    if (results[0].normal && run_steps_1 > 0 && (records_1 % run_steps_1 != 0 || per_step % 2 != 0))
      throw std::runtime_error(c.files[0] + " does not hold whole steps");
    for (int k = 2; k <= last; ++k) {
      const std::string& f = c.files[static_cast<std::size_t>(k - 1)];
      const long records = count_records(f);
      const integer steps = plan.chunks[static_cast<std::size_t>(k - 1)].run_steps(k);
      if (results[static_cast<std::size_t>(k - 1)].normal && records != per_step * steps)
        throw std::runtime_error(f + " holds " + counted(records, 0, "record") + " where chunk " +
                                 std::to_string(k) + "'s " + counted(steps, 0, "step") + " write " +
                                 std::to_string(per_step * steps));
    }
    if (last > 1) {
      const std::string first_copy = prefix_of(c.files[0], offset_after(c.files[0], per_step));
      for (int k = 2; k <= last; ++k) {
        const std::string& f = c.files[static_cast<std::size_t>(k - 1)];
        c.skip[static_cast<std::size_t>(k - 1)] = offset_after(f, per_step);
        if (prefix_of(f, c.skip[static_cast<std::size_t>(k - 1)]) != first_copy)
          warn("chunk " + std::to_string(k) + " computed the first step otherwise than chunk 1 (unit " +
               std::to_string(c.unit) + "): its results may differ from one run's in the last bit");
      }
    }
    if (file_size(c.files[0]) == 0) continue;  // the run wrote nothing there: the file stays as it was
    copies.push_back(std::move(c));
  }
  for (const UnitCopy& c : copies)
    for (std::size_t k = 0; k < c.files.size(); ++k) copy_into(c.unit, c.files[k], c.skip[k]);
  for (const std::string& line : lines) log_line(line);
  return end_chunk.end;
}

// The units are flushed first because a raised signal ends the process without any further
// cleanup.
[[noreturn]] void end_as(const RunEnd& end) {
  flush_all_units();
  if (!end.by_signal) {
    if (end.value == 0) end_run_normally();
    std::exit(end.value);
  }
  if (end.value == SIGABRT) abort_run();
  // The default action is restored so that the signal really ends the process and the parent sees
  // it in the wait status. abort_run covers a raise that returns, for example because the signal
  // is blocked.
  std::signal(end.value, SIG_DFL);
  std::raise(end.value);
  abort_run();
}

}  // namespace nephrun::chunks
