// The last step of every end of the run, for in-process drivers.
//
// In-process drivers (the fuzz targets, the tools' record readers) may take
// over the last step of every end of the run. When a hook is set, each end
// (xit, an abort, the stop of `reverse`) calls it after the units were
// flushed, in place of exiting or aborting, with the status the process
// would have ended with: the exit status (0) or kRunEndAbort. The hook must
// not return: it throws or jumps back to the driver.
#pragma once

namespace nephrun {

inline constexpr int kRunEndAbort = -1;
using RunEndHook = void (*)(int status);
void set_run_end_hook(RunEndHook hook);

}  // namespace nephrun
