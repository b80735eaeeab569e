// How many threads a program of the project runs on, by the conventions of
// compute nodes: OMP_NUM_THREADS when it is set, else the CPUs the process
// may run on (its affinity mask, which a batch scheduler, taskset or a
// container may have narrowed).
#pragma once

namespace nephrun {

// The CPUs of the process's affinity mask (the machine's processors when the
// mask cannot be read); at least 1.
int available_cpus();

// OMP_NUM_THREADS (a number 1 ... 1024), else available_cpus().
int default_thread_count();

}  // namespace nephrun
