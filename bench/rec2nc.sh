#!/usr/bin/env bash
# Wall time of rec2nc on a long sample history against reading its records
# once; its table goes to standard output.
#   bench/rec2nc.sh [--steps N] [--repeat N] [--dir DIR]
# The history (the sample grid, 129 x 64 points and 35 eta levels, and the
# program's twelve outputs) is written into a new folder "rec2nc-bench" under
# DIR (default: a temporary folder, removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
steps=240 repeat=3 dir=
while [ $# -gt 0 ]; do
  case $1 in
    --steps) steps=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: bench/rec2nc.sh [--steps N] [--repeat N] [--dir DIR]" >&2; exit 2 ;;
  esac
done
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target nephrun nephrun-sample rec2nc >/dev/null
bin=$PWD/build/bin
if [ -z "$dir" ]; then
  top=$(mktemp -d)
  trap 'rm -rf "$top"' EXIT
  dir=$top
fi
work=$dir/rec2nc-bench
mkdir -p "$dir"
mkdir "$work"  # a new folder: nothing of the user's is written over
"$bin/nephrun-sample" --steps "$steps" "$work" >/dev/null
# The files of a run folder, from the history's own table.
source tools/owned-folder.sh
folder=$(folder_command bench/rec2nc.sh)
read -ra files <<<"$("$folder" history inputs) $("$folder" history outputs)"
cards=$("$folder" history cards)
(cd "$work" && "$bin/nephrun" "${files[@]}" _ nephrun.log >/dev/null)
cd "$work"
records=(*.rec)
bytes=$(cat "${records[@]}" | wc -c)
now() { date +%s.%N; }
best() { sort -g | head -n 1; }
timed() {  # best wall seconds of `repeat` runs of the command
  for _ in $(seq "$1"); do
    shift_start=$(now)
    "${@:2}" >/dev/null 2>&1
    echo "$(now) - $shift_start" | bc -l
  done | best
}

cat_s=$(timed "$repeat" cat "${records[@]}")
direct_s=$(timed 1 sh -c 'for f in "$@"; do dd if="$f" of=/dev/null bs=4M iflag=direct status=none; done' sh \
  "${records[@]}")

cpus=$(nproc)
printf 'rec2nc on a %d-step history of the sample grid: %d record files, %.2f GB; %d CPUs; best of %d runs\n\n' \
  "$steps" "${#records[@]}" "$(echo "$bytes / 1000000000" | bc -l)" "$cpus" "$repeat"
printf '%-44s %9s %9s %10s\n' "" "seconds" "x cat" "out GB"
printf '%-44s %9.3f %9s %10s\n' "cat of the records to /dev/null (page cache)" "$cat_s" "1.0" "-"
printf '%-44s %9.3f %9.1f %10s\n' "the same read from the disk (O_DIRECT)" "$direct_s" \
  "$(echo "$direct_s / $cat_s" | bc -l)" "-"
run() {  # label, repeats, rec2nc options
  local label=$1 n=$2
  shift 2
  local s
  s=$(timed "$n" "$bin/rec2nc" "${records[@]}" -o out.nc --cards "$cards" "$@")
  "$bin/rec2nc" "${records[@]}" -o out.nc --cards "$cards" "$@" 2>/dev/null
  printf '%-44s %9.3f %9.1f %10.2f\n' "$label" "$s" "$(echo "$s / $cat_s" | bc -l)" \
    "$(echo "$(stat -c %s out.nc) / 1000000000" | bc -l)"
  rm -f out.nc
}
run "rec2nc (deflate 1, shuffle, 64-bit)" "$repeat"
run "rec2nc --float32" "$repeat" --float32
run "rec2nc --deflate 0" "$repeat" --deflate 0
run "rec2nc --threads $cpus" "$repeat" --threads "$cpus"
run "rec2nc --float32 --threads $cpus" "$repeat" --float32 --threads "$cpus"
run "rec2nc --threads 1" 1 --threads 1
