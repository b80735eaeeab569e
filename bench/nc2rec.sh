#!/usr/bin/env bash
# nc2rec against the time of reading its NetCDF input once (nc2rec-read: the
# same values through the netCDF library, one time at a time), on the largest
# grid the program holds (192 x 96 points, 193 with the repeated longitude)
# and 100 hybrid levels; its table goes to standard output.
#   bench/nc2rec.sh [--steps N] [--levels N] [--deflate 0..9] [--repeat N] [--threads N] [--dir DIR]
# --steps 1460 is a year of six-hourly data (about 22 GB of input and as much
# output at density 2); the default of 40 steps measures the same time per
# step in less room.
set -euo pipefail
cd "$(dirname "$0")/.."
steps=40 levels=100 deflate=0 repeat=3 threads= dir=
while [ $# -gt 0 ]; do
  case $1 in
    --steps) steps=$2; shift 2 ;;
    --levels) levels=$2; shift 2 ;;
    --deflate) deflate=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: bench/nc2rec.sh [--steps N] [--levels N] [--deflate 0..9] [--repeat N] [--threads N] [--dir DIR]" >&2
       exit 2 ;;
  esac
done
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j 6 --target nc2rec nc2rec-read >/dev/null
bin=$PWD/build/bin
if [ -z "$dir" ]; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
fi
now() { date +%s.%N; }
best() { sort -g | head -n 1; }
opts=()
[ -n "$threads" ] && opts=(--threads "$threads")

# The input: a CMIP-like file on the largest grid, and one of a quarter of the
# steps (at most 10) for the memory check.
quarter=$(( (steps + 3) / 4 ))
[ "$quarter" -le 10 ] || quarter=10
for n in "$steps" "$quarter"; do
  [ -f "$dir/in-$n.nc" ] || /usr/bin/python3 tools/make-cmip-sample.py "$dir/in-$n.nc" --steps "$n" \
    --levels "$levels" --nlon 192 --nlat 96 --deflate "$deflate"
done

read_once() {
  local t0 t1
  t0=$(now); "$bin/nc2rec-read" "$1" >/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc -l
}
# Wall seconds and peak resident memory (kB) of one conversion.
convert() {
  rm -rf "$dir/out"
  /usr/bin/time -f '%e %M' -o "$dir/time" "$bin/nc2rec" "$1" -o "$dir/out" "${opts[@]}" >/dev/null 2>"$dir/err" ||
    { cat "$dir/err" >&2; exit 1; }
  cat "$dir/time"
}

input=$dir/in-$steps.nc
read_s=$(for _ in $(seq "$repeat"); do read_once "$input"; done | best)
runs=$(for _ in $(seq "$repeat"); do convert "$input"; done)
conv_s=$(echo "$runs" | awk '{print $1}' | best)
rss=$(echo "$runs" | awk '{print $2}' | sort -g | tail -n 1)
small=$(convert "$dir/in-$quarter.nc")
small_rss=$(echo "$small" | awk '{print $2}')
size=$(du -m "$input" | awk '{print $1}')

printf 'grid 193 x 96, %d hybrid levels, %d steps, deflate %d (%d MB); %d CPUs; best of %d\n\n' \
  "$levels" "$steps" "$deflate" "$size" "$(nproc)" "$repeat"
printf '%-34s %10s %12s\n' "" "seconds" "s/step"
printf '%-34s %10.3f %12.4f\n' "read once (nc2rec-read)" "$read_s" "$(echo "$read_s / $steps" | bc -l)"
printf '%-34s %10.3f %12.4f\n' "nc2rec (density 2)" "$conv_s" "$(echo "$conv_s / $steps" | bc -l)"
printf '\nnc2rec / read once: %.2f (target: at most 3)\n' "$(echo "$conv_s / $read_s" | bc -l)"
printf 'peak resident memory: %d MB for %d steps, %d MB for %d steps\n' \
  $(( rss / 1024 )) "$steps" $(( small_rss / 1024 )) "$quarter"
