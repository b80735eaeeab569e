#include "nc2rec/step.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/recfile.h"
#include "history/pressure.h"
#include "history/units.h"
#include "jobctl/namewords.h"
#include "nc2rec/commit.h"
#include "nc2rec/parallel.h"

namespace nephrun::nc2rec {

using tools::ToolError;

namespace {

// Why a converted value cannot be taken ("" when it can): every value is a
// finite number, a fraction lies within 0 ... 1, a temperature above 0 K.
std::string refusal(real x, Range range) {
  if (!std::isfinite(x)) return "";
  if (range == Range::Fraction && !(x >= 0.0 && x <= 1.0)) return ": a fraction is 0 ... 1 (after its units)";
  if (range == Range::Temperature && !(x > 0.0)) return " K: a temperature is above 0 K";
  return {};
}

// "latitude .., longitude .." of cell c of a field (the repeated longitude
// counted).
std::string cell_text(const Grid& g, std::size_t c) {
  const std::size_t ilg = g.nlon + 1;
  return point_text(g, (c / ilg) * g.nlon + c % ilg);
}

}  // namespace

void read_step(const Plan& p, std::size_t s, RawStep& raw) {
  read_step(p, s, raw,
            [](const SourceVariable& source, std::size_t index, std::vector<real>& out, std::vector<real>& scratch,
               const std::string& at) { source.read_raw(index, out, scratch, at); });
}

void read_step(const Plan& p, std::size_t s, RawStep& raw, const TimeReader& read) {
  auto get = [&](const Track& t, std::vector<real>& out) {
    if (!t.present()) return;
    const auto [src, index] = t.at[s];
    read(t.sources[src], index, out, raw.scratch, p.time.step_text(s, index));
  };
  const FoundFields& f = p.fields;
  get(f.temp, raw.temp);
  get(f.shum, raw.shum);
  get(f.ps, raw.ps);
  get(f.lnsp, raw.lnsp);
  get(f.gc, raw.gc);
  get(f.land, raw.land);
  get(f.ice, raw.ice);
  get(f.pblt, raw.pblt);
  get(f.tcv, raw.tcv);
}

void StepConverter::RowScratch::resize(std::size_t nsrc, std::size_t ntgt, std::size_t nlon) {
  for (std::vector<real>* v : {&p, &lnp, &ul, &uv}) v->resize(nsrc);
  tgt.resize(ntgt);
  brackets.resize(ntgt);
  rows_t.resize(nlon * nsrc);
  rows_q.resize(nlon * nsrc);
  done_t.resize(nlon * ntgt);
  done_q.resize(nlon * ntgt);
}

// A surface field at step s into out (the program's grid, repeated
// longitude included), converted; values with no data are an error unless
// allowed (then they become no_data_value); converted values outside the
// range are an error.
void StepConverter::read_surface(const Surface& field, std::size_t s, std::vector<real>& out) const {
  const Grid& grid = p_.grid;
  const auto [src, index] = field.track.at[s];
  const SourceVariable& v = field.track.sources[src];
  const std::size_t ilg = grid.nlon + 1;
  out.resize(ilg * grid.nlat);
  for (std::size_t j = 0; j < grid.nlat; ++j) {
    for (std::size_t i = 0; i < grid.nlon; ++i) {
      const real r = field.raw[v.offset_of(0, v.grid.row_from[j], v.grid.point_from[i])];
      real x;
      if (v.no_data(r)) {
        if (!field.allow_no_data) {
          throw ToolError(v.where() + " (" + field.what + ") holds " + (std::isnan(r) ? "NaN" : "a fill value") +
                          " at " + p_.time.step_text(s, index) + ", " + point_text(grid, j * grid.nlon + i));
        }
        x = field.no_data_value;
      } else {
        x = v.value(r);
        if (field.conv) x = (*field.conv)(x);
        if (!std::isfinite(x) || !refusal(x, field.range).empty()) {
          throw ToolError(v.where() + " (" + field.what + ") holds " + tools::short_number(x) +
                          (std::isfinite(x) ? "" : " once unpacked and converted") + " at " +
                          p_.time.step_text(s, index) + ", " + point_text(grid, j * grid.nlon + i) +
                          refusal(x, field.range));
        }
      }
      out[j * ilg + i] = x;
    }
    out[j * ilg + grid.nlon] = out[j * ilg];
  }
}

// Surface pressure (Pa) and its log in hPa.
void StepConverter::surface_pressure(std::size_t s, const RawStep& raw, StepOut& out) {
  const FoundFields& f = p_.fields;
  const std::size_t cells = static_cast<std::size_t>(p_.grid.cells());
  if (f.lnsp.present()) {
    read_surface({.track = f.lnsp, .raw = raw.lnsp, .conv = nullptr, .what = "log of surface pressure"}, s, out.lnsp);
    ps_pa_.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) ps_pa_[c] = history::lnsp_to_pa(out.lnsp[c]);
  } else {
    read_surface({.track = f.ps, .raw = raw.ps, .conv = &p_.conversions.ps, .what = "surface pressure"}, s, ps_pa_);
  }
  const Track& pressure = f.pressure();
  for (std::size_t c = 0; c < cells; ++c) {
    if (!(ps_pa_[c] > 0.0) || !std::isfinite(ps_pa_[c])) {
      throw ToolError(pressure.sources[pressure.at[s].first].where() + " holds the surface pressure " +
                      tools::short_number(ps_pa_[c]) + " Pa at step " + std::to_string(out.step) + ", " +
                      cell_text(p_.grid, c));
    }
  }
  if (!f.lnsp.present()) {
    out.lnsp.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) out.lnsp[c] = history::pa_to_lnsp(ps_pa_[c]);
  }
}

// Where the values of one column of a level field lie in the file's values
// of a step: the offset is linear in the level, the row and the point.
struct StepConverter::Gather {
  const SourceVariable* v;
  const std::vector<real>* raw;
  const Conversion* conv;
  Range range;
  std::size_t step, index;
  std::vector<std::size_t> level_at, row_at, point_at;
};

StepConverter::Gather StepConverter::gather_for(const Track& t, std::size_t s, const std::vector<real>& raw,
                                                const Conversion& conv, Range range) const {
  const auto [src, index] = t.at[s];
  Gather g{&t.sources[src], &raw, &conv, range, s, index, {}, {}, {}};
  for (std::size_t k : p_.levels.source_order) g.level_at.push_back(g.v->offset_of(k, 0, 0));
  for (std::size_t j = 0; j < p_.grid.nlat; ++j) g.row_at.push_back(g.v->offset_of(0, g.v->grid.row_from[j], 0));
  for (std::size_t i = 0; i < p_.grid.nlon; ++i)
    g.point_at.push_back(g.v->offset_of(0, 0, g.v->grid.point_from[i]));
  return g;
}

// The source levels (top first) of the points of row j into
// columns[i * levels + k], converted; no data becomes NaN on pressure levels
// and is an error on the others, as is a value that is no finite number once
// unpacked or converted, or outside the field's range. The first temperature
// of the row outside 100 ... 400 K goes to `odd` (when it has none yet). The
// reads run along the file's rows, the writes stay within the row's columns.
void StepConverter::gather_row(const Gather& g, std::size_t j, real* columns, OddValue& odd) const {
  const VerticalCoordinate& vc = p_.levels.source;
  const std::vector<real>& raw = *g.raw;
  const std::size_t nsrc = g.level_at.size(), nlon = p_.grid.nlon;
  const bool pressure_levels = vc.kind == VerticalCoordinate::Kind::Pressure;
  auto at = [&](std::size_t k, std::size_t i) {
    return " at " + p_.time.step_text(g.step, g.index) + ", level index " +
           std::to_string(p_.levels.source_order[k]) + " of \"" + vc.name + "\", " +
           point_text(p_.grid, j * nlon + i);
  };
  auto refuse = [&](real x, std::size_t k, std::size_t i, const char* when) {
    throw ToolError(g.v->where() + " holds " + tools::short_number(x) + when + at(k, i) + refusal(x, g.range));
  };
  for (std::size_t k = 0; k < nsrc; ++k) {
    const real* level = raw.data() + g.level_at[k] + g.row_at[j];
    for (std::size_t i = 0; i < nlon; ++i) {
      const real r = level[g.point_at[i]];
      real& x = columns[i * nsrc + k];
      if (g.v->no_data(r)) {
        if (!pressure_levels) {
          throw ToolError(g.v->where() + " holds " + (std::isnan(r) ? "NaN" : "a fill value") + at(k, i));
        }
        x = std::nan("");
      } else {
        x = g.v->value(r);
        if (!std::isfinite(x)) refuse(x, k, i, " once unpacked");
      }
    }
  }
  if (!g.conv->identity()) {
    for (std::size_t c = 0; c < nsrc * nlon; ++c)
      if (!std::isnan(columns[c])) columns[c] = (*g.conv)(columns[c]);
  }
  for (std::size_t c = 0; c < nsrc * nlon; ++c) {
    const real x = columns[c];
    if (std::isnan(x)) continue;  // no data on pressure levels
    const std::size_t i = c / nsrc, k = c % nsrc;
    if (!std::isfinite(x)) refuse(x, k, i, " once converted");
    if (!refusal(x, g.range).empty()) refuse(x, k, i, "");
    if (g.range == Range::Temperature && !odd.found && (x < 100.0 || x > 400.0)) odd = {true, at(k, i), x};
  }
}

// Point i of row j: its source levels' pressures checked, temperature and
// humidity interpolated from w.rows_t and w.rows_q to the targets in
// w.done_t and w.done_q.
void StepConverter::interpolate_point(std::size_t s, std::size_t j, std::size_t i, RowScratch& w) const {
  const VerticalTargets& lv = p_.levels;
  const VerticalCoordinate& vc = lv.source;
  const bool pressure_levels = vc.kind == VerticalCoordinate::Kind::Pressure;
  const std::size_t nsrc = lv.source_order.size(), ntgt = lv.codes.size(), nlon = p_.grid.nlon;
  const integer step_number = p_.time.steps[s];
  const std::size_t col = j * nlon + i;
  const real ps = ps_pa_[j * (nlon + 1) + i];
  for (std::size_t k = 0; k < nsrc; ++k) {
    w.p[k] = vc.pressure(lv.source_order[k], ps);
    if (!(w.p[k] > 0.0)) {
      throw ToolError(p_.fields.temp.sources[0].path + ": level index " + std::to_string(lv.source_order[k]) +
                      " of \"" + vc.name + "\" has the pressure " + tools::short_number(w.p[k]) + " Pa at step " +
                      std::to_string(step_number) + ", " + point_text(p_.grid, col));
    }
    w.lnp[k] = pressure_levels ? fixed_lnp_[k] : std::log(w.p[k]);
    if (k > 0 && !(w.lnp[k] > w.lnp[k - 1])) {
      throw ToolError(p_.fields.temp.sources[0].path + ": the levels of \"" + vc.name +
                      "\" are not in order of pressure at step " + std::to_string(step_number) + ", " +
                      point_text(p_.grid, col));
    }
  }
  for (std::size_t l = 0; l < ntgt; ++l) w.tgt[l] = std::log(lv.ach[l] + lv.bch[l] * ps);
  const ColumnLevels targets{.lnp = w.tgt.data(), .count = ntgt};
  for (int q = 0; q < 2; ++q) {
    const real* src = (q == 0 ? w.rows_t : w.rows_q).data() + i * nsrc;
    real* to = (q == 0 ? w.done_t : w.done_q).data() + i * ntgt;
    if (!pressure_levels) {
      // Both fields on the same levels: one set of brackets.
      if (q == 0) bracket_column({.lnp = w.lnp.data(), .count = nsrc}, targets, w.brackets.data());
      apply_brackets(w.brackets.data(), ntgt, src, to);
      continue;
    }
    // Pressure levels below the ground, or without data, are not used.
    std::size_t n = 0;
    for (std::size_t k = 0; k < nsrc; ++k) {
      if (std::isnan(src[k]) || w.p[k] > ps) continue;
      w.ul[n] = w.lnp[k];
      w.uv[n] = src[k];
      ++n;
    }
    if (n == 0) {
      const Track& t = q == 0 ? p_.fields.temp : p_.fields.shum;
      throw ToolError(t.sources[t.at[s].first].where() + " has no level above the ground at step " +
                      std::to_string(step_number) + ", " + point_text(p_.grid, col) + " (surface pressure " +
                      tools::short_number(ps) + " Pa)");
    }
    interpolate_column({.lnp = w.ul.data(), .count = n}, w.uv.data(), targets, w.brackets.data(), to);
  }
}

// Temperature and humidity on the program's levels, row by row: the file's
// values of the row's columns, the columns interpolated, the row of every
// level field.
void StepConverter::level_fields(std::size_t s, const RawStep& raw, StepOut& out) {
  const VerticalTargets& lv = p_.levels;
  const std::size_t ilg = p_.grid.nlon + 1, nlon = p_.grid.nlon, cells = ilg * p_.grid.nlat;
  const std::size_t nsrc = lv.source_order.size(), ntgt = lv.codes.size();
  const Gather gt = gather_for(p_.fields.temp, s, raw.temp, p_.conversions.temp, Range::Temperature);
  const Gather gq = gather_for(p_.fields.shum, s, raw.shum, p_.conversions.shum, Range::Finite);
  out.temp.resize(ntgt * cells);
  out.shum.resize(ntgt * cells);
  // Pressure levels lie at the same pressures in every column.
  fixed_lnp_.clear();
  if (lv.source.kind == VerticalCoordinate::Kind::Pressure)
    for (std::size_t k = 0; k < nsrc; ++k) fixed_lnp_.push_back(std::log(lv.source.pressure(lv.source_order[k], 0.0)));
  scratch_.resize(p_.threads);
  for (RowScratch& w : scratch_) w.odd = {};
  parallel_for(pool_, p_.grid.nlat, p_.threads, [&](std::size_t range, std::size_t j0, std::size_t j1) {
    RowScratch& w = scratch_[range];
    w.resize(nsrc, ntgt, nlon);
    for (std::size_t j = j0; j < j1; ++j) {
      gather_row(gt, j, w.rows_t.data(), w.odd);
      gather_row(gq, j, w.rows_q.data(), w.odd);
      for (std::size_t i = 0; i < nlon && !lv.direct; ++i) interpolate_point(s, j, i, w);
      const std::vector<real>& from_t = lv.direct ? w.rows_t : w.done_t;
      const std::vector<real>& from_q = lv.direct ? w.rows_q : w.done_q;
      for (std::size_t l = 0; l < ntgt; ++l) {
        real* row_t = out.temp.data() + l * cells + j * ilg;
        real* row_q = out.shum.data() + l * cells + j * ilg;
        for (std::size_t i = 0; i < nlon; ++i) {
          row_t[i] = from_t[i * ntgt + l];
          row_q[i] = from_q[i * ntgt + l];
        }
      }
    }
  });
  note_odd_temperature(s);
  // The repeated first longitude.
  for (std::size_t l = 0; l < ntgt; ++l)
    for (std::size_t j = 0; j < p_.grid.nlat; ++j) {
      out.temp[l * cells + j * ilg + nlon] = out.temp[l * cells + j * ilg];
      out.shum[l * cells + j * ilg + nlon] = out.shum[l * cells + j * ilg];
    }
}

// One note in a run: the first temperature (in row order) that no air has.
void StepConverter::note_odd_temperature(std::size_t s) {
  const Track& temp = p_.fields.temp;
  for (const RowScratch& w : scratch_) {
    if (odd_temperature_noted_ || !w.odd.found) continue;
    odd_temperature_noted_ = true;
    std::fprintf(stderr, "nc2rec: note: %s holds %s K%s: below 100 K or above 400 K (converted as it is)\n",
                 temp.sources[temp.at[s].first].where().c_str(), tools::short_number(w.odd.value).c_str(),
                 w.odd.at.c_str());
  }
}

// The ground cover: a ready one (-1, 0 or 1), a constant, or land where the
// land fraction exceeds land_above, else ice where the sea-ice fraction is
// at least ice_from; and the boundary-layer and convection tops (zero
// fields without a variable).
void StepConverter::ground_cover(std::size_t s, const RawStep& raw, StepOut& out) {
  const FoundFields& f = p_.fields;
  const FieldConversions& conv = p_.conversions;
  const std::size_t cells = static_cast<std::size_t>(p_.grid.cells());
  if (f.gc.present()) {
    read_surface({.track = f.gc, .raw = raw.gc, .conv = nullptr, .what = "ground cover"}, s, out.gc);
    for (std::size_t c = 0; c < cells; ++c) {
      if (out.gc[c] != -1.0 && out.gc[c] != 0.0 && out.gc[c] != 1.0) {
        throw ToolError(f.gc.sources[f.gc.at[s].first].where() + " holds " + tools::short_number(out.gc[c]) +
                        " at step " + std::to_string(out.step) + ", " + cell_text(p_.grid, c) +
                        ": a ground cover is -1 (land), 0 (water) or 1 (ice)");
      }
    }
  } else if (!p_.gc_constant.empty()) {
    out.gc.assign(cells, p_.gc_constant == "land" ? -1.0 : 0.0);
  } else {
    read_surface({.track = f.land,
                  .raw = raw.land,
                  .conv = &conv.land,
                  .what = "land fraction",
                  .range = Range::Fraction},
                 s, land_values_);
    if (f.ice.present()) {
      read_surface({.track = f.ice,
                    .raw = raw.ice,
                    .conv = &conv.ice,
                    .what = "sea-ice fraction",
                    .range = Range::Fraction,
                    .allow_no_data = true,
                    .no_data_value = 0.0},
                   s, ice_values_);
    } else {
      ice_values_.assign(cells, 0.0);
    }
    out.gc.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) {
      out.gc[c] = land_values_[c] > p_.land_above ? -1.0 : (ice_values_[c] >= p_.ice_from ? 1.0 : 0.0);
    }
  }
  if (f.pblt.present()) {
    read_surface({.track = f.pblt, .raw = raw.pblt, .conv = nullptr, .what = "boundary-layer top"}, s, out.pblt);
  } else {
    out.pblt.assign(cells, 0.0);
  }
  if (f.tcv.present()) {
    read_surface({.track = f.tcv, .raw = raw.tcv, .conv = nullptr, .what = "convection top"}, s, out.tcv);
  } else {
    out.tcv.assign(cells, 0.0);
  }
}

integer written_density(const Plan& p, FileIndex k) {
  const history::Field& f = history::input_field(k);
  return f.density == history::kWritersDensity ? p.density : f.density;
}

// Each field at the density of the table, or else the one asked for.
void StepConverter::queue_fields(StepOut& out) const {
  const std::size_t cells = static_cast<std::size_t>(p_.grid.cells());
  auto job = [&](FileIndex k, real* values, integer code) {
    const history::Field& f = history::input_field(k);
    return StepOut::Job{f.unit, values, nc4to8(f.name), code, written_density(p_, k)};
  };
  out.jobs.push_back(job(kLnsp, out.lnsp.data(), 1));
  out.jobs.push_back(job(kPblt, out.pblt.data(), 1));
  out.jobs.push_back(job(kTcv, out.tcv.data(), 1));
  out.jobs.push_back(job(kGc, out.gc.data(), 1));
  for (std::size_t l = 0; l < p_.levels.codes.size(); ++l) {
    out.jobs.push_back(job(kTemp, out.temp.data() + l * cells, p_.levels.codes[l]));
    out.jobs.push_back(job(kShum, out.shum.data() + l * cells, p_.levels.codes[l]));
  }
}

void StepConverter::convert(std::size_t s, const RawStep& raw, StepOut& out) {
  out.step = p_.time.steps[s];
  surface_pressure(s, raw, out);
  level_fields(s, raw, out);
  ground_cover(s, raw, out);
  queue_fields(out);
}

// The packer's advisories are not asked for: they would go to the tool's
// empty log.
void pack_field(const Plan& p, integer step, const StepOut::Job& job, std::vector<integer>& buf) {
  const integer ncells = p.grid.cells();
  buf.resize(static_cast<std::size_t>(kLabelWords + ncells + 16));
  buf[kLabelKind] = nc4to8(kRecordKind);
  buf[kLabelStep] = step;
  buf[kLabelName] = job.name;
  buf[kLabelLevel] = job.code;
  buf[kLabelDim1] = p.grid.ilg();
  buf[kLabelDim2] = static_cast<integer>(p.grid.nlat);
  buf[kLabelShape] = 1;
  buf[kLabelPack] = job.density;
  recpk2(buf.data(), ncells + 16, job.values, nullptr, PackAdvisories::Never);
}

void write_step(const Plan& p, WorkerPool& pool, StepOut& out) {
  out.words.resize(out.jobs.size());
  out.encoded.resize(out.jobs.size());
  parallel_for(pool, out.jobs.size(), p.threads, [&](std::size_t, std::size_t f0, std::size_t f1) {
    for (std::size_t f = f0; f < f1; ++f) {
      std::vector<integer>& buf = out.words[f];
      pack_field(p, out.step, out.jobs[f], buf);
      StepOut::Encoded& e = out.encoded[f];
      e.bytes.resize(encoded_field_bytes(buf.data()));
      encode_field(buf.data(), e.bytes.data(), e.label_bytes, e.total_bytes);
    }
  });
  out.failed_unit = 0;
  for (std::size_t f = 0; f < out.jobs.size(); ++f) {
    const EncodedWrite w = try_write_encoded_field(out.jobs[f].unit, out.encoded[f].bytes.data(),
                                                   out.encoded[f].label_bytes, out.encoded[f].total_bytes);
    if (w.code != 0) {
      out.failed_unit = out.jobs[f].unit;
      out.failed_write = w;
      break;
    }
  }
  out.jobs.clear();
}

}  // namespace nephrun::nc2rec
