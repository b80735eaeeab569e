#!/usr/bin/env bash
# Builds and runs the whole-run benchmark, then the rows against their C
# library floor on one core; the tables go to standard output.
#   bench/run.sh [--steps N] [--levels N] [--repeat N] [--dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target nephrun nephrun-bench bench_physics >/dev/null
build/bin/nephrun-bench "$@"

# One core: the row physics of a 193-point, 100-level row on the fast path and
# every exp, log, log10 and pow call its formulas ask for, timed alone.
echo
echo "rows on one core against the C library floor (ns per column and level, fastest of 10):"
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
taskset -c "$cpu" build/bin/bench_physics --benchmark_filter='^BM_rows$|^BM_libm_floor/physics$' \
  --benchmark_repetitions=10 --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '/_min/ { for (i = 1; i <= NF; ++i) if ($i ~ /^per_column_level=/) { sub(/per_column_level=/, "", $i);
        v[$1] = $i + 0; printf "  %-28s %8.1f\n", $1, v[$1] } }
       END { if (v["BM_libm_floor/physics_min"] > 0)
               printf "  rows / floor                 %8.2f\n", v["BM_rows_min"] / v["BM_libm_floor/physics_min"] }'
