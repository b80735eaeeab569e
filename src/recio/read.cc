// Reading records and finding fields.
#include <cstring>
#include <string>

#include "jobctl/textfmt.h"
#include "jobctl/units.h"
#include "jobctl/xit.h"
#include "recio/internal.h"
#include "recio/recio.h"

namespace nephrun {

using namespace recio_detail;

namespace {

// Reads one record of `file`, storing its first `want` words (none when want
// <= 0) in host numeric form. A record with fewer than `want` words is
// damaged; it is passed over all the same, so the file stays at a record
// boundary where it can. The marker decides only how far to seek: no more
// than `want` words are ever transferred.
ReadStatus read_record(SeqFile& file, integer* dst, integer want) {
  unsigned char mark[4];
  std::size_t got = file.read(mark, 4);
  if (got == 0 && !file.failed()) return ReadStatus::EndOfFile;
  if (got < 4) return ReadStatus::Damaged;
  const std::uint32_t bytes = record_marker(mark);
  if (!marker_frames_words(bytes)) return ReadStatus::Damaged;
  const integer words = bytes / 8;

  bool short_record = false;
  integer take = 0;
  if (want > 0) {
    if (want > words) {
      short_record = true;
    } else {
      take = want;
    }
  }
  if (take > 0) {
    const std::size_t n = static_cast<std::size_t>(take) * 8;
    if (file.read(dst, n) < n) return ReadStatus::Damaged;
    unsigned char* raw = reinterpret_cast<unsigned char*>(dst);
    for (integer i = 0; i < take; ++i) dst[i] = word_from_be(raw + 8 * i);
  }
  if (!file.skip(static_cast<std::uint64_t>(words - take) * 8)) return ReadStatus::Damaged;
  unsigned char tail[4];
  if (file.read(tail, 4) < 4 || record_marker(tail) != bytes) return ReadStatus::Damaged;
  return short_record ? ReadStatus::Damaged : ReadStatus::Found;
}

// How the search behind recget, getfld2 and search_field treats a matching
// field that the caller cannot take: by ending the run, or as a status.
enum class SearchEnds { TheRun, AsStatus };

// The search behind recget and getfld2. maxvals >= 0 is the capacity of the
// caller's field array, which a matching field's nwds must not exceed.
ReadStatus search(integer nfl, integer kind, integer nstep, integer name, integer level, integer* ibuf,
                  integer maxpk, integer maxvals, bool& ok, SearchEnds ends = SearchEnds::TheRun,
                  SearchPlace* place = nullptr) {
  const SpecialWords& w = special_words();
  const integer nf = unit_of(nfl);
  if (nfl < 0) rewind_unit(nf);

  for (;;) {
    if (place) place->label_start = unit_file(nf)->position();
    integer length = kLabelWords;
    ReadStatus status = rdbuf(nf, ibuf, length, ok);
    if (!ok) return status;
    ok = false;
    label_to_host(ibuf);

    bool match;
    if (kind != -1 && kind != ibuf[kLabelKind]) {
      match = false;
    } else if (name == 0 || name == w.next) {
      match = true;
    } else if (name != -1 && name != w.minus1 && name != ibuf[kLabelName]) {
      match = false;
    } else if (nstep != -1 && nstep != ibuf[kLabelStep]) {
      match = false;
    } else if (level != -1 && level != ibuf[kLabelLevel]) {
      match = false;
    } else {
      match = true;
    }

    if (!match) {
      if (place) place->passed_any = true;
      integer skipped = 0;
      status = rdskip(nf, skipped, ok);
      if (!ok) return ReadStatus::Damaged;  // a label with no data record after it
      continue;
    }

    integer len = 0, nwds = 0, npack = 0;
    const LabelCheck check = label_length(ibuf, len, nwds, npack);
    if (check == LabelCheck::BadDimensions) return ReadStatus::Damaged;
    const bool too_large = len - 8 > maxpk || (maxvals >= 0 && nwds > maxvals);
    if (ends == SearchEnds::AsStatus && (check != LabelCheck::Good || too_large)) return ReadStatus::Damaged;
    lblchk(len, nwds, npack, ibuf);  // ends the run on a density outside 0 ... 32
    if (too_large) {
      std::string line = "0" + label_head(ibuf);
      for (int i = kLabelLevel; i <= kLabelPack; ++i) line += fmt_int(ibuf[i], 6);
      line += "      BUFFER IS TOO SMALL" + fmt_int(maxpk, 6);
      log_line(line);
      xit("RECGET", -1);
    }

    integer data = len - 8;
    status = rdbuf(nf, ibuf + kLabelWords, data, ok);
    if (ok && is_char_kind(ibuf[kLabelKind])) {
      for (integer i = kLabelWords; i < len; ++i) swap_charword(ibuf[i]);
    }
    return status == ReadStatus::EndOfFile ? ReadStatus::Damaged : status;
  }
}

}  // namespace

ReadStatus rdbuf(integer nf, integer* ibuf, integer& length, bool& ok) {
  ReadStatus status = read_record(*unit_file(nf), ibuf, length);
  ok = status == ReadStatus::Found;
  if (status == ReadStatus::EndOfFile) length = 0;
  return status;
}

ReadStatus rdskip(integer nf, integer& length, bool& ok) {
  ReadStatus status = read_record(*unit_file(nf), nullptr, 0);
  ok = status == ReadStatus::Found;
  if (status == ReadStatus::EndOfFile) length = 0;
  return status;
}

ReadStatus recget(integer nfl, integer kind, integer nstep, integer name, integer level, integer* ibuf,
                  integer maxpk, bool& ok) {
  return search(nfl, kind, nstep, name, level, ibuf, maxpk, -1, ok);
}

ReadStatus getrec2(const FieldSearch& s, integer* ibuf, integer maxpk, bool& ok) {
  return search(s.nf, s.kind, s.nstep, s.name, s.level, ibuf, maxpk, maxpk < 0 ? 0 : maxpk, ok);
}

ReadStatus search_field(const FieldSearch& s, integer* ibuf, integer maxpk, SearchPlace& place) {
  place = SearchPlace{};
  bool ok = false;
  return search(unit_of(s.nf), s.kind, s.nstep, s.name, s.level, ibuf, maxpk, maxpk < 0 ? 0 : maxpk, ok,
                SearchEnds::AsStatus, &place);
}

ReadStatus getfld2(const FieldSearch& search, const FieldBuffers& into, bool& ok) {
  const FieldSearch& s = search;
  ReadStatus status = getrec2(s, into.ibuf, into.maxpk, ok);
  if (ok) recup2(into.g, into.ibuf);
  return status;
}

ReadStatus getfld2(integer nf, real* g, integer kind, integer nstep, integer name, integer level, integer* ibuf,
                   integer maxpk, bool& ok) {
  return getfld2({.nf = nf, .kind = kind, .nstep = nstep, .name = name, .level = level},
                 {.g = g, .ibuf = ibuf, .maxpk = maxpk}, ok);
}

}  // namespace nephrun
