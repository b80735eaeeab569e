#!/usr/bin/env bash
# Wall time of a chunked run with the local engine against one run, on the
# largest grid; its table goes to standard output.
#   bench/chunks.sh [--steps N] [--levels N] [--repeat N] [--dir DIR]
# DIR (default: a temporary folder, removed at the end) must be new or empty,
# or one this script made before (its file .nephrun-bench lists what it made:
# the folders history and run, replaced together at the end); any other
# folder, or one another run is writing, is refused, status 1, untouched.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
source tools/owned-folder.sh
steps=16 levels=100 repeat=3 dir=
while [ $# -gt 0 ]; do
  case $1 in
    --steps) steps=$2; shift 2 ;;
    --levels) levels=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) echo "usage: bench/chunks.sh [--steps N] [--levels N] [--repeat N] [--dir DIR]" >&2; exit 2 ;;
  esac
done
if [ -z "$dir" ]; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
else
  case $dir in /*) ;; *) dir=$caller/$dir ;; esac
  claim_folder "$dir" .nephrun-bench bench/chunks.sh history run
  # Written in the temporary folder, moved into DIR at the end.
  dir=$claimed_tmp
fi
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target nephrun nephrun-chunks nephrun-sample >/dev/null
bin=$PWD/build/bin
cpus=$(nproc)
"$bin/nephrun-sample" --grid 193x96 --levels "$levels" --steps "$steps" "$dir/history" >/dev/null
# The files of a run folder, from the history's own table.
folder=$(folder_command bench/chunks.sh)
read -ra inputs <<<"$("$folder" history inputs)"
read -ra outputs <<<"$("$folder" history outputs)"
files=("${inputs[@]}" "${outputs[@]}")
shared_cards=$("$folder" history shared-cards)

# A fresh run folder: the inputs (linked) and the cards, no outputs.
fresh() {
  rm -rf "$dir/run" && mkdir "$dir/run"
  for f in "${inputs[@]}"; do ln -s "../history/$f" "$dir/run/$f"; done
  cp "$dir/history/$shared_cards" "$dir/run/"
}
now() { date +%s.%N; }
best() { sort -g | head -n 1; }

one=$(for _ in $(seq "$repeat"); do
  fresh
  t0=$(now)
  (cd "$dir/run" && OMP_NUM_THREADS=$cpus "$bin/nephrun" "${files[@]}" >log)
  t1=$(now)
  echo "$t1 - $t0" | bc -l
done | best)
sum_one=$(cd "$dir/run" && cat "${outputs[@]}" | sha256sum)

printf 'grid 193 x 96, %d levels, %d steps, density 4; %d CPUs; best of %d runs\n\n' "$levels" "$steps" "$cpus" "$repeat"
printf '%-28s %8s %10s %12s %12s %12s\n' run chunks 'wall s' 'split ms/st' 'join ms/st' 'same bytes'
printf '%-28s %8s %10.3f %12s %12s %12s\n' "nephrun, $cpus threads" - "$one" - - yes
for n in 1 2 4; do
  best_line=$(for _ in $(seq "$repeat"); do
    fresh
    t0=$(now)
    (cd "$dir/run" && "$bin/nephrun-chunks" --chunks "$n" --times --work "$dir/run/work" "${files[@]}" >log 2>times)
    t1=$(now)
    same=no
    [ "$(cd "$dir/run" && cat "${outputs[@]}" | sha256sum)" = "$sum_one" ] && same=yes
    read -r split join < <(sed -n 's/.*split \([0-9.]*\) s, chunks [0-9.]* s, join \([0-9.]*\) s/\1 \2/p' "$dir/run/times")
    echo "$(echo "$t1 - $t0" | bc -l) $split $join $same"
  done | sort -g | head -n 1)
  read -r wall split join same <<<"$best_line"
  printf '%-28s %8d %10.3f %12.2f %12.2f %12s\n' "nephrun-chunks, local" "$n" "$wall" \
    "$(echo "$split * 1000 / $steps" | bc -l)" "$(echo "$join * 1000 / $steps" | bc -l)" "$same"
done
[ -z "${claimed_tmp:-}" ] || commit_folder
