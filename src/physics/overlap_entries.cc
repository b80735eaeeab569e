// The overlap matrix on demand.
//
// The overlap pass of clouds6 scans down from every starting boundary K and
// fills row K and column K of the matrix below the diagonal; each scan reads
// only the two bands and its own earlier values, so the scans are independent.
// A caller that needs a few entries runs only the scans that start where its
// entries start, and stops each at the deepest boundary it needs: the same
// operations in the same order as the full pass, without forming, clearing or
// capping a matrix of (lev + 1)^2 entries per column.
#include <cstddef>

#include "physics/moist.h"

namespace nephrun {

namespace {

constexpr real kCap = 0.999;  // every entry of the matrix is at most this

// The deepest boundary any entry starting at boundary k needs; 0 when none.
integer deepest_boundary(const OverlapEntry* entries, integer count, integer k) {
  integer deepest = 0;
  for (integer n = 0; n < count; ++n) {
    const integer top = min_of(entries[n].a, entries[n].b), bottom = max_of(entries[n].a, entries[n].b);
    if (top == k && bottom >= k + 2) deepest = max_of(deepest, bottom);
  }
  return deepest;
}

}  // namespace

void overlap_entries(const OverlapBands& bands, const OverlapEntry* entries, integer count,
                     const OverlapScanWork& w, integer il1, integer il2) {
  const std::ptrdiff_t first = il1 - 1;
  const std::ptrdiff_t last = il2;

  // Entries on the diagonal and on the two bands.
  for (integer n = 0; n < count; ++n) {
    const OverlapEntry& e = entries[n];
    if (e.a == e.b) {
      for (std::ptrdiff_t i = first; i < last; ++i) e.out[i] = min_of(0.0, kCap);
    } else if (e.b == e.a + 1) {
      const real* amount = &bands.amount_at(1, e.a);
      for (std::ptrdiff_t i = first; i < last; ++i) e.out[i] = min_of(amount[i], kCap);
    } else if (e.a == e.b + 1) {
      const real* emitted = &bands.emitted_at(1, e.b);
      for (std::ptrdiff_t i = first; i < last; ++i) e.out[i] = min_of(emitted[i], kCap);
    }
  }

  // The scans, one per starting boundary that an entry needs.
  for (integer n = 0; n < count; ++n) {
    const integer k = min_of(entries[n].a, entries[n].b);
    bool first_with_this_start = true;
    for (integer m = 0; m < n; ++m)
      if (min_of(entries[m].a, entries[m].b) == k) first_with_this_start = false;
    if (!first_with_this_start) continue;
    const integer deepest = deepest_boundary(entries, count, k);
    if (deepest == 0) continue;

    // cover = cmtx(., k, j) and ecover = cmtx(., j, k) as j runs down.
    {
      const real* amount = &bands.amount_at(1, k);
      const real* emitted = &bands.emitted_at(1, k);
      for (std::ptrdiff_t i = first; i < last; ++i) {
        w.zrdm[i] = 0.0;
        w.cref[i] = amount[i];
        w.eref[i] = emitted[i];
        w.cover[i] = amount[i];
        w.ecover[i] = emitted[i];
      }
    }
    for (integer j = k + 2; j <= deepest; ++j) {
      const real* __restrict amount = &bands.amount_at(1, j - 1);
      const real* __restrict emitted = &bands.emitted_at(1, j - 1);
      real* __restrict cover = w.cover;
      real* __restrict ecover = w.ecover;
      for (std::ptrdiff_t i = first; i < last; ++i) {
        const real c = amount[i];
        if (c <= 0.001) {
          w.zrdm[i] = 1.0;
        }
        if (w.zrdm[i] == 0.0) {
          cover[i] = max_of(c, cover[i]);
          ecover[i] = max_of(emitted[i], ecover[i]);
        } else {
          cover[i] = max_of(cover[i], 1.0 - (1.0 - c) * (1.0 - w.cref[i]));
          ecover[i] = max_of(ecover[i], 1.0 - (1.0 - emitted[i]) * (1.0 - w.eref[i]));
          if (c <= 0.001) {
            w.cref[i] = cover[i];
            w.eref[i] = ecover[i];
          }
        }
      }
      for (integer m = n; m < count; ++m) {
        const OverlapEntry& e = entries[m];
        if (min_of(e.a, e.b) != k || max_of(e.a, e.b) != j) continue;
        const real* from = e.a < e.b ? cover : ecover;
        for (std::ptrdiff_t i = first; i < last; ++i) e.out[i] = min_of(from[i], kCap);
      }
    }
  }
}

}  // namespace nephrun
