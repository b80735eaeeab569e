#include "step_bytes.h"

#include <sstream>
#include <utility>

#include "history/units.h"
#include "recio/recio.h"

namespace nephrun::bench {

namespace {

constexpr std::uint64_t kWord = 8;                       // a word, a real
constexpr std::uint64_t kLabelBytes = kWord * kLabelWords;
constexpr std::uint64_t kMarkers = 8;                    // the two length markers of a record
constexpr std::uint64_t kRowExtremes = sizeof(FieldExtremes);
constexpr std::uint64_t kNameWords = 2 * kWord;            // kind and name, in a label

std::uint64_t u(integer n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

}  // namespace

const char* storage_name(Storage s) {
  switch (s) {
    case Storage::Step:
      return "step";
    case Storage::Row:
      return "row";
    case Storage::Buffer:
      return "buffer";
  }
  return "?";
}

integer output_fields(const StepShape& s) { return 2 + 7 * s.nlev + 3 * s.nblks; }
integer input_fields(const StepShape& s) { return 4 + 2 * s.nlev; }

// The length rule of a grid field's data record: the values as they are at
// densities 0 and 1; from density 2 on, xmin and xmax and then the codes,
// 2 * (32 div (64 div d)) of them a word.
integer data_words(integer nwds, integer density) {
  if (density <= 1) return nwds;
  const integer per_word = 2 * (32 / (64 / density));
  return 2 + (nwds + per_word - 1) / per_word;
}

std::uint64_t field_record_bytes(integer nwds, integer density) {
  return kMarkers + kLabelBytes + kMarkers + kWord * u(data_words(nwds, density));
}

std::uint64_t unit_step_bytes(const StepShape& s, integer unit) {
  const integer n = s.ilg * s.ilat;
  const std::uint64_t in = field_record_bytes(n, s.density), out = field_record_bytes(n, 4);
  switch (unit) {
    case 1:  // "TEMP" and "SHUM", a field a level
    case 2:
      return u(s.nlev) * in;
    case 3:  // "LNSP", "PBLT", " TCV"
    case 7:
    case 8:
      return in;
    case 9:  // "  GC"
      return field_record_bytes(n, s.gc_density);
    case 11:  // the outputs of the step
    case 13:
      return out;
    case 20:  // the outputs of each block
    case 21:
    case 22:
      return u(s.nblks) * out;
    default:  // 12, 14 ... 19: the outputs of each level
      return unit > 11 && unit < 20 ? u(s.nlev) * out : 0;
  }
}

std::uint64_t input_record_bytes(const StepShape& s) {
  std::uint64_t total = 0;
  for (integer unit : unit::kInputs) total += unit_step_bytes(s, unit);
  return total;
}

std::uint64_t output_record_bytes(const StepShape& s) {
  std::uint64_t total = 0;
  for (integer unit = 11; unit <= 22; ++unit) total += unit_step_bytes(s, unit);
  return total;
}

// Every pass of a step over its data, one line each. A line counts the
// elements the pass loads and stores, once each; a row's vector of points
// that a loop over the levels takes again at every level (the surface
// pressure of the thickness per 100 hPa, the column water it sums into) is
// one pass, counted where the row first reads or writes it. The first step's
// own passes (the sums of the moisture levels) are left out: they are not a
// step's but the run's.
std::vector<BytePass> step_passes(const StepShape& s) {
  std::vector<BytePass> passes;
  const auto add = [&](const char* stage, std::string pass, Storage from, Storage to, std::uint64_t read,
                       std::uint64_t written) {
    passes.push_back(BytePass{stage, std::move(pass), from, to, read, written});
  };
  const std::uint64_t n = u(s.ilg * s.ilat);       // values of a field
  const std::uint64_t rows = u(s.ilat);
  const std::uint64_t points = u(s.ilg - 1) * rows;  // points the rows compute (the last repeats the first)
  const std::uint64_t levels = u(s.nlev), blocks = u(s.nblks), fields = u(output_fields(s));
  const std::uint64_t field_bytes = kWord * n;

  // Reading and decoding (the read stage): every record of the step, the
  // four surface fields and two fields a level, each the next one of its
  // name, whole: a label record and a data record.
  const std::uint64_t records = input_record_bytes(s);
  // The words of the labels and payloads: the records but their markers;
  // then the label's two name words are turned to characters.
  const std::uint64_t words = records - 2 * kMarkers * u(input_fields(s)) + kNameWords * u(input_fields(s));
  // read(2) takes the files 1 MiB at a time into the unit's read block (a
  // record is smaller than a block), whence the record's markers, label and
  // payload are copied to the record buffer, and turned to host byte order
  // there, word by word.
  add("decoding", "read(2): the input files into the read blocks", Storage::Step, Storage::Buffer, records, records);
  add("decoding", "the read blocks into the record buffer", Storage::Buffer, Storage::Buffer, records, records);
  add("decoding", "byte order of every label and payload word, in place", Storage::Buffer, Storage::Buffer,
      words, words);
  // Unpacking into the step's record arrays: density 2 and more reads xmin,
  // xmax and the codes and writes the values; density 1 passes over the
  // words for negative zeros (rewriting only those) and then converts them.
  std::uint64_t packed = 0, binary = 0;
  const auto unpack = [&](integer density, std::uint64_t count) {
    if (density >= 2) {
      packed += count * kWord * u(data_words(s.ilg * s.ilat, density));
    } else {
      binary += count * (density == 1 ? 2 : 1) * field_bytes;
    }
  };
  unpack(s.density, u(input_fields(s)) - 1);
  unpack(s.gc_density, 1);
  add("decoding", "the payloads unpacked into the record arrays (binary64)", Storage::Buffer, Storage::Step,
      packed + binary, u(input_fields(s)) * field_bytes);
  add("decoding", "surface pressure in Pa, from its logarithm, in place", Storage::Step, Storage::Step, field_bytes,
      field_bytes);

  // The hand-over: where every step has the set-up's grid, the rows read the
  // records where the reads left them; only the step's "LNSP" and last
  // "SHUM" labels go to the step.
  add("hand-over", "the step's two labels (the rows read the records in place)", Storage::Buffer, Storage::Buffer,
      2 * kLabelBytes, 2 * kLabelBytes);

  // The rows, each of its ilg - 1 points (the row's last point repeats its
  // first): the gather of the inputs into the row storage, the column water
  // cleared, and the scatter of the diagnostics, each level's seven fields
  // from nine row arrays (the bands of cloud amount and emitted cover, the
  // optical thickness, the interfaces above and below, liquid water, water
  // content, effective radius, relative humidity); the total cover and the
  // blocks' cover and emissivity-weighted cover from the overlap entries; the
  // blocks' optical thickness summed from the level fields just written.
  // Then each output field's last point of the row from its first.
  add("rows", "gather: surface pressure, ground cover, temperature, humidity", Storage::Step, Storage::Row,
      kWord * points * (2 + 2 * levels), kWord * points * (2 + 2 * levels));
  add("rows", "column water set to zero", Storage::Step, Storage::Step, 0, kWord * points);
  add("rows", "scatter: seven level fields from nine row arrays", Storage::Row, Storage::Step,
      kWord * points * 9 * levels, kWord * points * 7 * levels);
  add("rows", "scatter: total cover, blocks' cover and emissivity (overlap)", Storage::Row, Storage::Step, 0,
      kWord * points * (1 + 2 * blocks));
  add("rows", "blocks' optical thickness, summed from the level fields", Storage::Step, Storage::Step,
      kWord * points * u(s.block_levels), kWord * points * blocks);
  add("rows", "each field's last point of the row from its first", Storage::Step, Storage::Step,
      kWord * rows * fields, kWord * rows * fields);

  // The extremes: each row reads back its part of every output field (ilg
  // values) once it is complete, once: the check of the bits for NaN and the
  // search in one pass over the bits; it keeps their extremes. (A zero
  // extreme takes a second look, from the part's end back to its last zero,
  // which depends on the values and is left out.) The packing of a field
  // combines the extremes of its rows in row order.
  add("extremes", "each row's part of every output field: NaN check and search", Storage::Step, Storage::Buffer,
      kWord * n * fields, kRowExtremes * rows * fields);
  add("extremes", "the rows' extremes of a field, combined", Storage::Buffer, Storage::Buffer,
      kRowExtremes * rows * fields, 0);

  // The quantising at density 4, field by field on the workers, into each
  // worker's record buffer: the label (from the field's entry in the queue
  // of the step's outputs, where it was copied first), then xmin, xmax and
  // the codes. The rows write every value the packing reads, so the values
  // as they read back are not stored (for extremes finite and at most
  // 1.0E300 in magnitude, as the outputs' are). (A constant field, its
  // extremes equal, writes its codes without reading it.)
  const std::uint64_t out_data = kWord * u(data_words(s.ilg * s.ilat, 4));
  add("quantising", "the field's label, queued, then into the worker's record buffer", Storage::Buffer,
      Storage::Buffer, 2 * kLabelBytes * fields, 2 * kLabelBytes * fields);
  add("quantising", "values read, codes written into the record buffer", Storage::Step, Storage::Buffer,
      field_bytes * fields, out_data * fields);

  // The encoding: label and payload turned into their file bytes, framing
  // included, in the step's output buffer; the label's two name words are
  // then written again as characters.
  const std::uint64_t encoded = output_record_bytes(s);
  add("encoding", "label and payload words to big-endian file bytes", Storage::Buffer, Storage::Step,
      (kLabelBytes + out_data) * fields, encoded + kNameWords * fields);

  // The writes: each field (label and data record, a few KiB to a few
  // hundred, within its unit's 1 MiB write block) is written out by write(2)
  // straight from the output buffer before the next one.
  add("writes", "write(2): the output buffer into the output files", Storage::Step, Storage::Step, encoded, encoded);
  return passes;
}

StepTarget step_target(const StepShape& s) {
  const std::uint64_t field_bytes = kWord * u(s.ilg * s.ilat);
  return StepTarget{u(input_fields(s)) * field_bytes, u(output_fields(s)) * field_bytes, input_record_bytes(s),
                    output_record_bytes(s)};
}

bool blocks_from_log(const std::string& log, StepShape& s) {
  std::istringstream lines(log);
  std::string line;
  bool nblks = false, top = false, base = false;
  std::vector<integer> tops, bases;
  const auto numbers = [](const std::string& text) {
    std::vector<integer> v;
    std::istringstream in(text);
    integer x;
    while (in >> x) v.push_back(x);
    return v;
  };
  while (std::getline(lines, line)) {
    if (line.rfind("0LAY,ICOORD,PLID,DELT,NBLKS", 0) == 0) {
      const std::vector<integer> last = numbers(line.substr(line.find_last_of(' ') + 1));
      nblks = last.size() == 1;
      if (nblks) s.nblks = last[0];
    } else if (line.rfind(" LEVTOP = ", 0) == 0) {
      tops = numbers(line.substr(10));
      top = true;
    } else if (line.rfind(" LEVBASE= ", 0) == 0) {
      bases = numbers(line.substr(10));
      base = true;
    }
  }
  if (!nblks || !top || !base || tops.size() != bases.size() || static_cast<integer>(tops.size()) != s.nblks)
    return false;
  s.block_levels = 0;
  for (std::size_t k = 0; k < tops.size(); ++k)
    if (bases[k] > tops[k]) s.block_levels += bases[k] - tops[k];
  return true;
}

}  // namespace nephrun::bench
