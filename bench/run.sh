#!/usr/bin/env bash
# Builds and runs the whole-run benchmark, then the rows against their C
# library floor on one core, then the bytes of a step against the machine's
# bandwidth (nephrun-bytes); the tables go to standard output.
#   bench/run.sh [--steps N] [--levels N] [--repeat N] [--dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target nephrun nephrun-bench nephrun-bytes bench_physics >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
build/bin/nephrun-bench "$@" | tee "$out"

# One core: the row physics of a 193-point, 100-level row on the fast path and
# every exp, log, log10 and pow call its formulas ask for, timed alone (the
# rows against the calls of the same physics).
echo
echo "rows on one core against the C library floor (ns per column and level, fastest of 10):"
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
# The whole run on one thread against the floor of every formula of a step,
# the row diagnostics' own calls included (BM_libm_floor/whole_row), for every
# column (192 a row, the last point repeating the first) and level of the
# benchmark's grid.
one=$(awk '/^one thread, in order: whole run/ { print $7 }' "$out")
levels=$(awk 'NR == 1 { print $5 }' "$out" | tr -d ,)
rows=$(taskset -c "$cpu" build/bin/bench_physics --benchmark_filter='^BM_rows$|^BM_libm_floor/(physics|whole_row)$' \
  --benchmark_repetitions=10 --benchmark_report_aggregates_only=true 2>/dev/null |
  awk -v one="$one" -v levels="$levels" '
       /_min/ { for (i = 1; i <= NF; ++i) if ($i ~ /^per_column_level=/) { sub(/per_column_level=/, "", $i);
        v[$1] = $i + 0; printf "  %-28s %8.1f\n", $1, v[$1] } }
       END { f = v["BM_libm_floor/physics_min"]
             if (f > 0) printf "  rows / floor                 %8.2f\n", v["BM_rows_min"] / f
             w = v["BM_libm_floor/whole_row_min"]
             if (w > 0 && one > 0) {
               floor = w * 1e-9 * 192 * 96 * levels
               printf "\none thread, whole run: %.4f s/step = %.2f x the C library floor of the formulas (%.4f s/step)\n",
                      one, one / floor, floor
             } }')
echo "$rows"

# The bytes a step moves by design, the machine's copy and triad bandwidth on
# 1, 8 and all threads, and the memory floor of a step beside the C library
# floor of its formulas (that of the line above, shared out among the
# threads).
libm=$(sed -n 's/.*the C library floor of the formulas (\([0-9.]*\) s\/step)$/\1/p' <<<"$rows")
echo
build/bin/nephrun-bytes --levels "$levels" ${libm:+--libm-floor "$libm"}
