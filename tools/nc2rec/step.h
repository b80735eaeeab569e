// One step of a conversion: its values read from the input files, turned
// into the program's fields (the surface pressure and its log, temperature
// and humidity on the program's levels, the ground cover and the two
// boundary fields), then packed, encoded and written.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "nc2rec/commit.h"
#include "nc2rec/levels.h"
#include "nc2rec/plan.h"
#include "pool/pool.h"
#include "recio/recio.h"

namespace nephrun::nc2rec {

// The values of one step as the files hold them (before any reordering).
struct RawStep {
  std::vector<real> temp, shum, ps, lnsp, gc, land, ice, pblt, tcv;
  std::vector<real> scratch;  // a variable's values in the file's order
};

// Reads one time of a source variable: its values at file time index
// `index` in the order of SourceVariable::offset_of into `out` (`scratch`
// for the file's order), `at` naming the step for messages.
using TimeReader = std::function<void(const SourceVariable& source, std::size_t index, std::vector<real>& out,
                                      std::vector<real>& scratch, const std::string& at)>;
// Step s of every field found into `raw`, each time read by `read`.
void read_step(const Plan& plan, std::size_t s, RawStep& raw, const TimeReader& read);
// The same from the input files, read on one thread at a time (the netCDF
// library is not made for more).
void read_step(const Plan& plan, std::size_t s, RawStep& raw);

// One step converted: the fields on the program's points, then packed and
// encoded for writing.
struct StepOut {
  integer step = 0;
  std::vector<real> lnsp, pblt, tcv, gc;
  std::vector<real> temp, shum;  // [target level][the program's points]
  struct Job {
    integer unit;
    real* values;  // the field on the program's points (packing leaves the values as they read back)
    integer name, code, density;
  };
  struct Encoded {
    std::vector<unsigned char> bytes;
    std::size_t label_bytes = 0, total_bytes = 0;
  };
  std::vector<Job> jobs;
  std::vector<std::vector<integer>> words;
  std::vector<Encoded> encoded;
  // The write that failed (its unit, 0: none), for the tool's thread to
  // report: the writing thread itself never prints nor ends.
  integer failed_unit = 0;
  EncodedWrite failed_write;
};

// What the values of a field may be once converted: finite numbers, and
// for a fraction within 0 ... 1, for a temperature above 0 K.
enum class Range { Finite, Fraction, Temperature };

// Converts the steps of a plan, one after the other (ToolError for a value
// that cannot be converted). Its work arrays are kept from step to step; the
// first temperature that no air has is noted once in a run.
class StepConverter {
 public:
  // The rows of a step are interpolated on `pool`, driven by one thread at a
  // time.
  StepConverter(const Plan& plan, WorkerPool& pool) : p_(plan), pool_(pool) {}
  // Step s from `raw` into `out`, its fields queued for write_step.
  void convert(std::size_t s, const RawStep& raw, StepOut& out);

  // The first temperature outside 100 ... 400 K of a row range: its place.
  struct OddValue {
    bool found = false;
    std::string at;
    real value = 0.0;
  };

 private:
  // One surface field read by read_surface.
  struct Surface {
    const Track& track;
    const std::vector<real>& raw;
    const Conversion* conv;  // nullptr: as the file holds it
    const char* what;        // for messages
    Range range = Range::Finite;
    bool allow_no_data = false;  // else no data is an error
    real no_data_value = 0.0;    // what no data becomes when allowed
  };
  struct Gather;
  // Work arrays of each thread's rows, kept from step to step.
  struct RowScratch {
    std::vector<real> p, lnp, tgt, ul, uv, rows_t, rows_q, done_t, done_q;
    std::vector<Bracket> brackets;
    OddValue odd;
    void resize(std::size_t nsrc, std::size_t ntgt, std::size_t nlon);
  };

  void read_surface(const Surface& field, std::size_t s, std::vector<real>& out) const;
  void surface_pressure(std::size_t s, const RawStep& raw, StepOut& out);
  Gather gather_for(const Track& t, std::size_t s, const std::vector<real>& raw, const Conversion& conv,
                    Range range) const;
  void gather_row(const Gather& g, std::size_t j, real* columns, OddValue& odd) const;
  void level_fields(std::size_t s, const RawStep& raw, StepOut& out);
  void interpolate_point(std::size_t s, std::size_t j, std::size_t i, RowScratch& w) const;
  void note_odd_temperature(std::size_t s);
  void ground_cover(std::size_t s, const RawStep& raw, StepOut& out);
  void queue_fields(StepOut& out) const;

  const Plan& p_;
  WorkerPool& pool_;
  // One step's work arrays.
  std::vector<real> ps_pa_, land_values_, ice_values_, fixed_lnp_;
  std::vector<RowScratch> scratch_;
  bool odd_temperature_noted_ = false;
};

// The density input file k is written at: the field table's, or the one
// the conversion asks for where the table leaves it to the writer.
integer written_density(const Plan& plan, FileIndex k);

// The kind of every record nc2rec writes.
inline constexpr const char* kRecordKind = "GRID";

// The record of one queued field of step `step` packed into `words`
// (resized to hold it): its label as the history's record has it, then the
// packed values; the field's values are left as they read back.
void pack_field(const Plan& plan, integer step, const StepOut::Job& job, std::vector<integer>& words);

// Packs and encodes the queued fields on `pool` (as many ranges as the
// plan's threads), then writes
// them in order: the same files as putfld2 one field after the other. A
// write that fails stops the writes and stays in `out` for the tool's
// thread to report.
void write_step(const Plan& plan, WorkerPool& pool, StepOut& out);

}  // namespace nephrun::nc2rec
