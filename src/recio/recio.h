// Packed record files: labels, reading, writing, surveys, packing.
//
// File framing. A record file is a plain sequence of records with no file
// header. Each record is a 4-byte length marker (the number of content bytes
// L, most significant byte first), the L content bytes, and the same marker
// again. The length comes first so that a reader can pass over a record it
// does not want by seeking, without looking at its bytes, and the trailing
// copy lets it check that it really is at a record boundary afterwards. The
// content is L / 8 words of 64 bits.
//
// Words on disk. Numeric words are 64-bit two's-complement integers, most
// significant byte first; reals in payloads are their IEEE binary64 bit
// patterns, likewise. Name words (label words 1 and 3) and the words of
// "LABL" and "CHAR" data records hold characters: their 8 bytes are stored in
// reading order. The readers convert every word as a number and then reverse
// the character words on a little-endian host; the writers do the opposite
// into their own scratch, so a caller's buffer is never changed by a write.
//
// Fields. A field is a label record of 8 words (kind, nstep, name, level,
// first dimension, second dimension, shape code, npack) followed at once by
// its data record of len - 8 words, where lblchk gives len from the label:
// with d = |npack| and nwds = dim1 * dim2 (twice that for "SPEC" and "FOUR",
// always 10 for "LABL"), len = 8 + nwds for d = 0 or 1, and for d >= 2
// len = 10 + ceil(nwds / npack64) (11 + ceil((nwds - 1) / npack64) for
// "SPEC"), npack64 = 2 * (32 div (64 div d)) values per packed word. A level
// word read above 2147483647 is taken as a 32-bit two's-complement number.
//
// Payloads. Density 0 holds the nwds words as they are; density 1 the nwds
// binary64 patterns (characters for "LABL" and "CHAR"). Densities 2 ... 32
// hold xmin and xmax as binary64 words (and, for "SPEC", the first value
// unpacked in a third word), then the values as codes of nbits = 64 div d
// bits, linear between xmin (code 0) and xmax (the largest code), packed
// into 32-bit half-words, high half first, each half-word holding
// 32 div nbits codes right-aligned, the first code in its top bits. Negative
// zero is never stored: it is written, and read back, as all-zero bits.
// Writing packs at densities 0 ... 4 only (larger densities are written as
// 4, with a once-per-run warning); "CHAR" records are always written
// unpacked, at density 1 when the label asks for 2 or more, so that the
// stored length always agrees with the stored label.
//
// Short reads and damage. The file ends normally only at a record boundary
// before a label (EndOfFile). Everything else that stops a read is a damaged
// file (Damaged): a partial marker, a file shorter than its marker says, a
// trailing marker that differs from the leading one, a marker with its high
// bit set or one that is not a whole number of words, a record shorter than
// the words asked for (a label shorter than 8 words, a data record shorter
// than its label requires), a label with no data record after it, and a
// matching label whose dimensions are negative or whose length rule does not
// fit 64-bit arithmetic. A marker is never trusted beyond the caller's
// buffer: the reader stores at most the words asked for and passes over the
// rest by seeking, so a marker claiming 2 GiB costs nothing but a seek.
//
// Record buffers are arrays of 64-bit words: ibuf[0..7] is the record label
// (kind, nstep, name, level, first dimension, second dimension, shape code,
// npack), the payload starts at ibuf[8]. Units are the numbered units of
// jobctl/units.h.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/by_name.h"
#include "common/numeric.h"
#include "jobctl/namewords.h"

namespace nephrun {

// Label word positions (0-based indices into a record buffer).
enum LabelWord : int {
  kLabelKind = 0,
  kLabelStep = 1,
  kLabelName = 2,
  kLabelLevel = 3,
  kLabelDim1 = 4,
  kLabelDim2 = 5,
  kLabelShape = 6,
  kLabelPack = 7,
};
inline constexpr integer kLabelWords = 8;

// A record label in host form, the words in the order of LabelWord, with the
// words its readers look at by name. Its words are the first kLabelWords of
// a record buffer: from() copies them out of one, data() gives them to the
// routines that take a record buffer's label.
struct RecordLabel {
  std::array<integer, kLabelWords> words{};

  static RecordLabel from(const integer* ibuf) {
    RecordLabel label;
    std::copy(ibuf, ibuf + kLabelWords, label.words.begin());
    return label;
  }
  void copy_to(integer* ibuf) const { std::copy(words.begin(), words.end(), ibuf); }
  const integer* data() const { return words.data(); }
  integer* data() { return words.data(); }

  integer kind() const { return words[kLabelKind]; }  // a name word
  integer step() const { return words[kLabelStep]; }
  integer name() const { return words[kLabelName]; }  // a name word
  integer level() const { return words[kLabelLevel]; }
  integer dim1() const { return words[kLabelDim1]; }
  integer dim2() const { return words[kLabelDim2]; }
  integer shape() const { return words[kLabelShape]; }
  // Word 8 as written; the packing density is its magnitude.
  integer pack() const { return words[kLabelPack]; }

  bool operator==(const RecordLabel&) const = default;
};

// ---- Label and length rule -------------------------------------------------

// From the label in ibuf[0..7]: len (buffer length in words, label
// included), nwds (number of values) and npack (|word 8|). A density outside
// 0 ... 32 prints the label and ends the run with xit("LBLCHK", -1).
void lblchk(integer& len, integer& nwds, integer& npack, const integer* ibuf);
// Prints the label on the log in the prtlab layout.
void prtlab(const integer* ibuf);

// The length rule without any run end, for readers that must tell a damaged
// label from a good one. BadDensity: |word 8| is outside 0 ... 32.
// BadDimensions: a dimension the rule uses is negative, or nwds or len does
// not fit a 64-bit integer. lblchk ends the run with xit("LBLCHK", -1) on
// either (a label that describes no storable record).
enum class LabelCheck { Good, BadDensity, BadDimensions };
LabelCheck label_length(const integer* ibuf, integer& len, integer& nwds, integer& npack);

// ---- Reading ---------------------------------------------------------------

// How a read or a search ended. `ok` of the routines below is true exactly
// when the status is Found.
enum class ReadStatus {
  Found,      // the record (or field) was transferred
  EndOfFile,  // the file ended exactly at a record boundary
  Damaged,    // a partial or inconsistent record: see the header description
};

// Reads the next record of unit nf and stores its first `length` words in
// ibuf; the rest of the record is passed over. At end of file ok = false and
// length = 0; on any other failure ok = false and length is unchanged.
ReadStatus rdbuf(integer nf, integer* ibuf, integer& length, bool& ok);
// Passes over the next record without storing anything.
ReadStatus rdskip(integer nf, integer& length, bool& ok);
// A label record as rdbuf stores it, turned into the label the routines
// above it use: words 1 and 3 as name words, and a level code written as a
// 32-bit negative number read back as that number.
void label_from_record(integer* ibuf);
// True for the kinds of character records ("LABL" and "CHAR"), whose
// payload is text and which the level surveys pass over.
bool is_character_kind(integer kind);
// True for the kinds of complex records ("SPEC" and "FOUR"), whose values
// are (real, imaginary) pairs.
bool is_complex_kind(integer kind);
// Finds the next field matching the keys (-1 matches any value; name 0 or
// "NEXT" takes the next record of the kind; name -1 or "  -1" any name) and
// reads it into ibuf (label in host form, payload as stored). A negative nfl
// rewinds unit |nfl| first. A matching field whose data record exceeds maxpk
// words prints the " BUFFER IS TOO SMALL" line and ends the run with
// xit("RECGET", -1).
ReadStatus recget(integer nfl, integer kind, integer nstep, integer name, integer level, integer* ibuf,
                  integer maxpk, bool& ok);
// recget, then recup2 into g (capacity maxpk values). A matching field whose
// nwds exceeds maxpk is treated like a buffer too small. When ok is false, g
// is not touched.
ReadStatus getfld2(integer nf, real* g, integer kind, integer nstep, integer name, integer level, integer* ibuf,
                   integer maxpk, bool& ok);
// The same with its arguments named: the unit and the keys of the search,
// and where the field goes.
struct FieldSearch {
  ByName by_name = {};
  integer nf;
  integer kind;
  integer nstep;
  integer name;
  integer level;
};
struct FieldBuffers {
  ByName by_name = {};
  real* g;
  integer* ibuf;
  integer maxpk;
};
ReadStatus getfld2(const FieldSearch& search, const FieldBuffers& into, bool& ok);
// getfld2 without the unpacking: the field's record in ibuf, with the same
// checks (a field of more than maxpk values is a buffer too small), for a
// caller that unpacks it later with recup2 (several fields at once, say).
ReadStatus getrec2(const FieldSearch& search, integer* ibuf, integer maxpk, bool& ok);

// A field search that ends nothing: the search of recget and getfld2 (the
// same keys and the same records passed over), for a caller that must know
// how the program's search would go without going there. A matching field
// whose label has a density outside 0 ... 32 or dimensions that describe no
// record, or that holds more than maxpk words or values, is not read:
// Damaged, where getfld2 ends the run or finds the file damaged. The search
// never rewinds. On return, `place` tells where the field's label record
// began (when Found) and whether records were passed over; ibuf then holds
// the last label read (that of the last record passed over, at the end of
// the file).
struct SearchPlace {
  std::uint64_t label_start = 0;
  bool passed_any = false;
};
ReadStatus search_field(const FieldSearch& search, integer* ibuf, integer maxpk, SearchPlace& place);

// ---- Framing, and reading a field at a byte offset -------------------------

// The 4-byte length marker at b, most significant byte first.
std::uint32_t record_marker(const unsigned char* b);
// Whether a marker can frame a record: below 2 GiB and a whole number of
// 64-bit words.
inline bool marker_frames_words(std::uint32_t bytes) { return (bytes & 0x80000000u) == 0 && bytes % 8 == 0; }

// What keeps a field from being whole, in the order a reader meets it: the
// label record's framing, its length, the label's length rule, the data
// record's presence, framing and length; or the system's read itself.
enum class FieldDamage {
  None,
  LabelFrame,     // the label record is not framed whole (see RecordFrame)
  ShortLabel,     // a label record of fewer than 8 words
  BadDensity,     // |word 8| outside 0 ... 32
  BadDimensions,  // dimensions that describe no record
  NoDataRecord,   // the file ends after the label record
  DataFrame,      // the data record is not framed whole
  ShortData,      // a data record shorter than the label needs
  ReadFailed,     // the system could not read the file (errno in `error`)
};
// How a record's framing fails.
enum class RecordFrame {
  Whole,
  CutMarker,      // the file ends inside a length marker
  BadMarker,      // a marker of 2 GiB or more, or not a whole number of words
  CutRecord,      // the file ends inside the record
  MarkersDiffer,  // the trailing marker is not the leading one
};

// A field as a positioned reader finds it at a byte offset: whole (Found),
// the end of the file exactly there (EndOfFile), or what keeps it from being
// whole (Damaged, with damage and frame saying what).
struct FieldLook {
  ReadStatus status = ReadStatus::EndOfFile;
  FieldDamage damage = FieldDamage::None;
  RecordFrame frame = RecordFrame::Whole;
  std::uint64_t offset = 0;   // the label record's first byte
  std::uint64_t data_at = 0;  // the data record's first byte, once the label record is whole
  std::uint64_t end = 0;      // the byte after the data record, when Found
  RecordLabel label;          // in host form (label_from_record), once the label record is whole
  integer len = 0, nwds = 0, npack = 0;  // the length rule's, once the label describes a field
  // The numbers the damage is about: a frame's leading and trailing marker
  // (or the bytes left in the file, for a cut record), a record's words.
  std::uint64_t first = 0, second = 0;
  int error = 0;
  // Where the damage lies: the label record's offset for the label's
  // faults, the data record's for the data record's.
  std::uint64_t damage_offset() const;
  // What is wrong, in words: "the length markers around the record differ
  // (64 and 72 bytes)". Empty when Found.
  std::string reason() const;
};

// Fields of a record file read with pread(2) at the offsets their markers
// give, without a unit and without ending the run: the descriptor and the
// file's size are the caller's (the reader neither opens nor closes). The
// reader keeps a window of the last bytes read, so reading fields one after
// another costs few reads; one reader serves one thread at a time, and any
// number of readers may read one descriptor at once.
class RecordReader {
 public:
  RecordReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // With a window of the caller's (one a thread keeps for its next readers,
  // so that its memory is taken once): what it holds is dropped.
  RecordReader(int fd, std::uint64_t size, std::vector<unsigned char>& window)
      : fd_(fd), size_(size), window_(&window) {
    window.clear();
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  // Counts every byte read into `total` as well.
  void count_into(std::atomic<std::uint64_t>* total) { counted_ = total; }
  std::uint64_t size() const { return size_; }
  // The n bytes at `at`, valid until the next call, or nullptr when the file
  // ends first or the read fails; at least `ahead` bytes are read at a time
  // where the file holds them.
  const unsigned char* peek(std::uint64_t at, std::size_t n, std::size_t ahead = kLookBytes) {
    error_ = 0;
    return bytes(at, n, ahead);
  }
  // The errno of the last read that failed in a peek, or 0.
  int error() const { return error_; }

  // The field whose label record begins at `at`: its label and framing, and
  // the framing of its data record, whose words are not read (but for at
  // least `ahead` bytes read at a time where the file holds them).
  FieldLook look(std::uint64_t at, std::size_t ahead = kLookBytes);
  // The field of a Found look into `record` (resized): its label in host
  // form and its data words as the record library's readers give them (the
  // words of "LABL" and "CHAR" records in memory order), as getfld2 reads
  // them before unpacking. False when the bytes are no longer there (the
  // file changed): the status of a read that failed in `error`.
  bool read(const FieldLook& field, std::vector<integer>& record, int& error);

  // A label record framed, and the data record's first marker: what one
  // look at a field's start needs.
  static constexpr std::size_t kLookBytes = 4 + 4 + 8 * kLabelWords + 4 + 4;

 private:
  // The n bytes at `at`, or nullptr when the file ends first or a read fails
  // (errno in error_).
  const unsigned char* bytes(std::uint64_t at, std::size_t n, std::size_t ahead);
  RecordFrame frame(std::uint64_t at, std::size_t ahead, std::uint32_t& length, FieldLook& look);

  int fd_;
  std::uint64_t size_;
  std::atomic<std::uint64_t>* counted_ = nullptr;
  std::vector<unsigned char> own_window_;
  std::vector<unsigned char>* window_ = &own_window_;
  std::uint64_t window_at_ = 0;
  int error_ = 0;
};

// ---- Writing ---------------------------------------------------------------

// Writes ibuf[0..length-1] as one record at the unit's position; the record is
// then the last of the file. ok = false on a write failure, and for a record
// too long for its 4-byte marker (nothing is written then).
void wrtbuf(integer nf, const integer* ibuf, integer length, bool& ok);
// Writes the field in ibuf (label and payload complete) as a label record and
// a data record, and writes it out to the file before returning. Write
// failures print a line naming the unit, its file and the reason, cut off
// whatever part of the field reached the file (so the file ends after its
// last whole field), close the unit (so that the run end does not report it
// again) and end the run with xit("RECPUT", -1) (label) or xit("RECPUT", -2)
// (data). ibuf is as it was on return.
void recput(integer nf, integer* ibuf);
// Packs g at the density of the label and writes the field; the label words
// are restored afterwards; g may hold the values as they will read back.
void putfld2(integer nf, real* g, integer* ibuf, integer maxpk);

// putfld2 in two halves, for a caller that packs and encodes many fields at
// once and writes them in order. encode_field turns the complete field in
// ibuf (label and payload, as recput takes it) into the bytes of its label
// record and data record, framing included; encoded_field_bytes is their
// number. write_encoded_field writes them to unit nf with the failures of
// recput (RECPUT -1 for the label record, -2 for the data record).
std::size_t encoded_field_bytes(const integer* ibuf);
void encode_field(const integer* ibuf, unsigned char* out, std::size_t& label_bytes, std::size_t& total_bytes);
void write_encoded_field(integer nf, const unsigned char* bytes, std::size_t label_bytes, std::size_t total_bytes);
// write_encoded_field in two halves, for a caller that writes the files of
// several units at once: try_write_encoded_field writes and writes out the
// field, prints nothing and ends nothing, and tells what it met (a failed
// unit stays failed); report_write_failure reports a failure it met, as
// write_encoded_field would have at that point.
struct EncodedWrite {
  integer code = 0;            // 0, or the RECPUT code of the failure: -1 label record, -2 data record
  bool too_long = false;       // the data record is too long for its marker
  std::uint64_t start = 0;     // the field's first byte in the unit's file
  std::size_t label_bytes = 0;
};
EncodedWrite try_write_encoded_field(integer nf, const unsigned char* bytes, std::size_t label_bytes,
                                     std::size_t total_bytes);
[[noreturn]] void report_write_failure(integer nf, const EncodedWrite& w);

// ---- Surveys ---------------------------------------------------------------

// Reads the next label of unit iu into ibuf[0..7] and passes over its data
// record. k = -2 done, 0 end of file (no label), 2 failure (warning printed).
// Only the label-only form exists: imax (always -8) is not looked at.
void fbuffin(integer iu, integer* ibuf, integer imax, integer& k, integer& len);
// Level codes of the first field of unit |nfl| into levels (at most
// `capacity` stored, nlev counts on), label of the first data record in
// ibuf[0..7]; the unit is rewound.
void filev(integer* levels, integer& nlev, integer* ibuf, integer nfl, integer capacity = maxl);
// ok when kind, both dimensions and the shape code agree (units 0: compare
// the labels given).
void cmplbl(integer nf1, const integer* kbuf, integer nf2, const integer* lbuf, bool& ok);

// ---- Packing ---------------------------------------------------------------

// Once-per-run message flags of recpk2: 0 at start, -1 once the density-limit
// warning (ipkgt4) or the density-3 advisory (ipk3wr) has been printed.
extern integer ipkgt4;
extern integer ipk3wr;

// The extremes of values as the packing's search finds them: lo starts at
// 1.0E38 and hi at -1.0E38, and each value x in turn makes lo = min_of(lo, x)
// and hi = max_of(hi, x). min_of and max_of keep the later of two equal
// values, so the extremes of consecutive parts of a field, each gathered
// alone and combined in the parts' order, are those of the whole field bit
// for bit (the sign of a zero extreme included). A part holding a NaN has no
// extremes (ordered false): comparing a NaN raises the invalid-operation
// flag, so such a field is searched by the packing itself, which raises it
// as it always did.
struct FieldExtremes {
  real lo = 1.0E38;
  real hi = -1.0E38;
  bool ordered = true;
};
// The extremes of x[0 ... n), gathered without a comparison that could raise
// a floating-point flag.
FieldExtremes extremes_of(const real* x, integer n);
// The extremes of a part followed by those of the part after it.
FieldExtremes combine_extremes(const FieldExtremes& first, const FieldExtremes& later);

// Builds the payload of ibuf from the field lcm (nwds values); may change
// label word 8 (densities above 4 are written as 4) and, for densities of 2
// and more, leaves in lcm the values as they will read back (but see values
// below). known, when
// given and ordered, holds the extremes of lcm[0 ... nwds) (extremes_of and
// combine_extremes), which a density of 2 or more then takes in place of its
// own search; a "SPEC" field always searches its values itself. The payload
// is the same either way.
// advisories: Never leaves the once-per-run warning and advisory out, and
// with them the flags above (for a caller that packs on threads of its own
// and has no log to show them on).
// values: WhereComputed, for a caller that reads lcm no more, leaves lcm as
// it was wherever the values read back would be a store of their own: a
// constant field, and the 16-bit codes of density 4 whose extremes are
// finite and at most 1.0E300 in magnitude. Elsewhere, where the values are
// computed anyway and their computation can trap, lcm holds the values as
// they read back as with ReadBack. The payload is the same either way.
enum class PackAdvisories { OncePerRun, Never };
enum class PackValues { ReadBack, WhereComputed };
void recpk2(integer* ibuf, integer maxpk, real* lcm, const FieldExtremes* known = nullptr,
            PackAdvisories advisories = PackAdvisories::OncePerRun, PackValues values = PackValues::ReadBack);
// Fills lcm[0..nwds-1] from the record in ibuf.
void recup2(real* lcm, integer* ibuf);
// Linear quantisation to nbits-bit codes and back (kind >= 0 packs, < 0
// unpacks); x holds the decoded values on return in both directions.
void padorv(real* x, integer* ixpak, integer nwds, integer nbits, real& xmin, real& xmax, integer kind);
// padorv with its arguments named, and with what recpk2 passes on: the
// extremes of x when known (as recpk2's known) and the values left in x
// (as recpk2's values).
struct Quantisation {
  ByName by_name = {};
  real* x;
  integer* ixpak;
  integer nwds;
  integer nbits;
  real& xmin;
  real& xmax;
  integer kind;
  const FieldExtremes* known = nullptr;
  PackValues values = PackValues::ReadBack;
};
void quantise(const Quantisation& q);

// The instruction set of the density-4 quantiser: the widest that the
// machine offers (AVX2 where it has it; the default), or the baseline that
// every machine has, so that the two can be compared on one machine. Both
// give the same words and values bit for bit. Set it only while no field is
// being packed.
enum class QuantiserSet { Widest, Baseline };
void use_quantiser_set(QuantiserSet set);

// ---- Bit fields and IEEE data words ----------------------------------------

void sbytesb(integer* jpak, const integer* j, integer nbits, integer idim);
void gbytesb(const integer* jpak, integer* j, integer nbits, integer idim);
void encodr2(integer* ieeef, real x);
void decodr2(integer* ieeef, real& x);
void ieeepk(integer nwds, const real* lcm, integer* ieeef);
void ieeeup(integer nwds, real* lcm, integer* ieeef);

}  // namespace nephrun
