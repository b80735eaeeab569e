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
#pragma once

#include <cstddef>

namespace nephrun {

// Advises large pages for the whole 2 MiB pages inside [start, start + bytes).
// Call it before the range is first touched; its pages already touched stay
// as they are.
void advise_large_pages(void* start, std::size_t bytes);

}  // namespace nephrun
