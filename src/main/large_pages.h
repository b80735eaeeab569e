// Large pages for the run's large arrays.
//
// The whole-field arrays and the record buffers of a step are some 180 MB,
// static and untouched until a grid uses them. Taken in 4 KiB pages, their
// first touch costs some 45,000 page faults, most of them in the first step,
// where nothing runs beside them, and as many pages released at the end of
// the process. advise_large_pages asks the kernel to back the 2 MiB-aligned
// part of a range with 2 MiB pages where it can: the same zeroed memory, a
// 512th of the faults. It is advice only: where the kernel has no such pages
// or declines, nothing changes but the time.
//
// A large page is resident as a whole once any of it is touched. The arrays
// keep a slot of maxx values for each level, of which a grid uses its own
// points; a small grid would make whole 2 MiB pages resident for the few
// values it touches in each. So the arrays whose slots a grid fills only in
// part stay in small pages (grid_fills_field_slots).
#pragma once

#include <cstddef>

#include "common/numeric.h"

namespace nephrun {

// Whether a grid of nwds points fills at least nine tenths of each level's
// slot of maxx values: large pages then keep resident at most a tenth more
// of the arrays than small pages would.
inline bool grid_fills_field_slots(integer nwds) { return nwds * 10 >= maxx * 9; }

// Advises large pages for the whole 2 MiB pages inside [start, start + bytes).
// Call it before the range is first touched; its pages already touched stay
// as they are.
void advise_large_pages(void* start, std::size_t bytes);

}  // namespace nephrun
