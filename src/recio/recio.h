// Packed record files: labels, reading, writing, surveys, packing.
//
// (The helper that builds this library writes the full description of the
// on-disk framing, the label and the payload layouts at the top of this
// header.)
//
// Record buffers are arrays of 64-bit words: ibuf[0..7] is the record label
// (kind, nstep, name, level, first dimension, second dimension, shape code,
// npack), the payload starts at ibuf[8]. Units are the numbered units of
// jobctl/units.h.
#pragma once

#include <cstdint>

#include "common/numeric.h"
#include "recio/namewords.h"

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

// ---- Label and length rule -------------------------------------------------

// From the label in ibuf[0..7]: len (buffer length in words, label
// included), nwds (number of values) and npack (|word 8|). A density outside
// 0 ... 32 prints the label and ends the run with xit("LBLCHK", -1).
void lblchk(integer& len, integer& nwds, integer& npack, const integer* ibuf);
// Prints the label on the log in the prtlab layout.
void prtlab(const integer* ibuf);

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

// ---- Writing ---------------------------------------------------------------

// Writes ibuf[0..length-1] as one record at the unit's position; the record is
// then the last of the file. ok = false on a write failure.
void wrtbuf(integer nf, const integer* ibuf, integer length, bool& ok);
// Writes the field in ibuf (label and payload complete) as a label record and
// a data record. Write failures print a line naming the unit and its file and
// end the run with xit("RECPUT", -1) (label) or xit("RECPUT", -2) (data).
// ibuf is as it was on return.
void recput(integer nf, integer* ibuf);
// Packs g at the density of the label and writes the field; the label words
// are restored afterwards; g may hold the values as they will read back.
void putfld2(integer nf, real* g, integer* ibuf, integer maxpk);

// ---- Surveys ---------------------------------------------------------------

// Reads the next label of unit iu into ibuf[0..7] and passes over its data
// record. k = -2 done, 0 end of file (no label), 2 failure (warning printed).
void fbuffin(integer iu, integer* ibuf, integer imax, integer& k, integer& len);
// Level codes of the first field of unit |nfl| into levels (at most
// `capacity` stored, nlev counts on), label of the first data record in
// ibuf[0..7]; the unit is rewound.
void filev(integer* levels, integer& nlev, integer* ibuf, integer nfl, integer capacity = maxl);
// ok when kind, both dimensions and the shape code agree (units 0: compare
// the labels given).
void cmplbl(integer nf1, const integer* kbuf, integer nf2, const integer* lbuf, bool& ok);

// ---- Packing ---------------------------------------------------------------

// Builds the payload of ibuf from the field lcm (nwds values); may change
// label word 8 (densities above 4 are written as 4) and, for densities of 2
// and more, leaves in lcm the values as they will read back.
void recpk2(integer* ibuf, integer maxpk, real* lcm);
// Fills lcm[0..nwds-1] from the record in ibuf.
void recup2(real* lcm, integer* ibuf);
// Linear quantisation to nbits-bit codes and back (kind >= 0 packs, < 0
// unpacks); x holds the decoded values on return in both directions.
void padorv(real* x, integer* ixpak, integer nwds, integer nbits, real& xmin, real& xmax, integer kind);

// ---- Bit fields and IEEE data words ----------------------------------------

void sbytesb(integer* jpak, const integer* j, integer nbits, integer idim);
void gbytesb(const integer* jpak, integer* j, integer nbits, integer idim);
void encodr2(integer* ieeef, real x);
void decodr2(integer* ieeef, real& x);
void ieeepk(integer nwds, const real* lcm, integer* ieeef);
void ieeeup(integer nwds, real* lcm, integer* ieeef);

}  // namespace nephrun
