#include "chunks/split.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "history/step_reads.h"
#include "jobctl/units.h"
#include "recio/recio.h"

namespace nephrun::chunks {

namespace {

// The place of an input unit in kInputUnits.
int input_index(integer unit) {
  for (int i = 0; i < 6; ++i)
    if (kInputUnits[i] == unit) return i;
  throw std::logic_error("unit " + std::to_string(unit) + " is no input");
}

bool same_shape(const RecordLabel& a, const RecordLabel& b) {
  bool ok = false;
  cmplbl(0, a.data(), 0, b.data(), ok);
  return ok;
}

// Kind and level codes of the first field of unit 2, as the set-up's survey
// finds them; false when that survey would meet anything but whole records.
bool moisture_levels(integer& kind, std::vector<integer>& levels, integer* buf) {
  rewind_unit(unit::kMoisture);
  integer first_level = 0;
  for (;;) {
    integer length = kLabelWords;
    bool ok = false;
    const ReadStatus status = rdbuf(unit::kMoisture, buf, length, ok);
    if (!ok) return status == ReadStatus::EndOfFile && !levels.empty();
    label_from_record(buf);
    integer skipped = 0;
    rdskip(unit::kMoisture, skipped, ok);
    if (!ok) return false;
    const bool character = is_character_kind(buf[kLabelKind]);
    if (levels.empty()) {
      if (character) continue;
      kind = buf[kLabelKind];
      first_level = buf[kLabelLevel];
    } else if (character || buf[kLabelLevel] == first_level) {
      return true;
    }
    levels.push_back(buf[kLabelLevel]);
    if (static_cast<integer>(levels.size()) > maxl) return false;
  }
}

}  // namespace

Survey survey_history() {
  Survey sv;
  // The sizes first: a history the survey gives up on runs whole, from its
  // whole files.
  for (int i = 0; i < 6; ++i)
    if (unit_connected(kInputUnits[i])) sv.units[i].size = unit_file(kInputUnits[i])->size();
  for (integer u : kInputUnits)
    if (!unit_connected(u)) return sv;
  static integer buf[kLabelWords + maxx];
  integer kind = 0;
  std::vector<integer> lev;
  if (!moisture_levels(kind, lev, buf)) return sv;
  for (integer u : kInputUnits) rewind_unit(u);

  RecordLabel first_lnsp;
  bool ended[6] = {};  // a unit past its last field, which serves the later steps
  for (integer step = 1;; ++step) {
    std::uint64_t end[6] = {}, last_field[6] = {};
    bool touched[6] = {};
    const auto read = [&](const StepRead& r, integer, integer level) {
      const int i = input_index(r.unit);
      if (ended[i]) return true;
      touched[i] = true;
      // The reader's search (any step), as the record library's search that
      // ends nothing makes it: a label of a bad density or a field larger
      // than the program's buffers is a failed search here, where the
      // program would end.
      SearchPlace place;
      const ReadStatus found = search_field(
          {.nf = r.unit, .kind = kind, .nstep = -1, .name = nc4to8(r.name), .level = level}, buf, maxx, place);
      if (found == ReadStatus::Found) {
        end[i] = unit_file(r.unit)->position();
        last_field[i] = place.label_start;
        if (r.record == StepRecord::kSurfacePressure && step == 1) first_lnsp = RecordLabel::from(buf);
        return true;
      }
      // After the first step such a unit may end, unless the label left by
      // the search (that of the last record passed over) fails the
      // comparison with the step's "LNSP" label.
      const bool may_end = r.last_field_serves_later_steps && step > 1 && found == ReadStatus::EndOfFile;
      if (may_end && (!place.passed_any || same_shape(RecordLabel::from(buf), first_lnsp))) {
        ended[i] = true;
        return true;
      }
      return false;
    };
    if (!for_each_step_read(static_cast<integer>(lev.size()), lev.data(), read, [] {})) {
      for (int i = 0; i < 6; ++i) sv.units[i].read_at_end = touched[i];
      break;
    }
    for (int i = 0; i < 6; ++i) {
      if (ended[i]) continue;
      sv.units[i].end.push_back(end[i]);
      sv.units[i].last_field = last_field[i];
    }
    sv.steps = step;
  }
  for (integer u : kInputUnits) rewind_unit(u);
  sv.splittable = sv.steps >= 1;
  return sv;
}

std::vector<ChunkSteps> plan_chunks(const Survey& survey, integer chunk_steps, integer chunk_count) {
  if (!survey.splittable) return {ChunkSteps{1, 0}};
  const integer m = survey.steps;
  integer size = chunk_steps;
  if (size <= 0) size = (m + max_of(chunk_count, integer{1}) - 1) / max_of(chunk_count, integer{1});
  std::vector<ChunkSteps> chunks;
  for (integer a = 1; a <= m; a += size) chunks.push_back(ChunkSteps{a, min_of(a + size - 1, m)});
  return chunks;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> chunk_ranges(const Survey& sv, const Plan& plan, int k,
                                                                 int unit_index) {
  const UnitReads& u = sv.units[unit_index];
  if (!sv.splittable) return {{0, u.size}};
  const ChunkSteps& c = plan.chunks[static_cast<std::size_t>(k - 1)];
  const bool last = k == plan.count();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (k > 1) ranges.emplace_back(0, u.end[1]);
  const integer e = u.fields();
  const std::uint64_t start = c.first <= e ? u.end[static_cast<std::size_t>(c.first - 1)] : u.last_field;
  const bool to_end = c.last > e || (last && u.read_at_end);
  ranges.emplace_back(start, to_end ? u.size : u.end[static_cast<std::size_t>(c.last)]);
  return ranges;
}

void write_chunk_inputs(const Survey& sv, const Plan& plan) {
  static char block[1 << 20];
  for (int i = 0; i < 6; ++i) {
    if (plan.input[i].empty()) continue;
    const int in = ::open(plan.input[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot read " + plan.input[i] + ": " + std::strerror(errno));
    for (int k = 1; k <= plan.count(); ++k) {
      const std::string path = plan.chunk_input(k, kInputUnits[i]);
      const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
      for (auto [from, to] : chunk_ranges(sv, plan, k, i)) {
        while (from < to) {
          const std::size_t want = static_cast<std::size_t>(min_of<std::uint64_t>(to - from, sizeof block));
          const ssize_t got = ::pread(in, block, want, static_cast<off_t>(from));
          if (got <= 0) throw std::runtime_error("cannot read " + plan.input[i] + ": " + std::strerror(errno));
          for (ssize_t done = 0; done < got;) {
            const ssize_t w = ::write(out, block + done, static_cast<std::size_t>(got - done));
            if (w < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
            done += w;
          }
          from += static_cast<std::uint64_t>(got);
        }
      }
      if (::close(out) != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    ::close(in);
  }
}

}  // namespace nephrun::chunks
