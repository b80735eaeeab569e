#!/usr/bin/env bash
# Applies one-line changes to the source, one at a time, and runs the test
# suite on each: a change that no test notices is printed as a survivor.
#
#   tools/mutate.sh [--all] [LIST]
#
# LIST is the file of changes (default tools/mutations.txt; its header says
# the format). Every change is made in a copy of the tree under
# build-mutate/tree and built in build-mutate/build, so the source itself is
# never touched, whatever stops the run. The suite stops at the first failing
# test of a change unless --all is given. Logs of each build and test run are
# kept in build-mutate/logs.
#
# Exit status: 0 when every change made a test fail; 1 when a change survived
# or did not build; 2 when the list is broken (a file missing, or an original
# text not found exactly once: the list must follow the source).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
stop_flag=--stop-on-failure
if [ "${1:-}" = "--all" ]; then
  stop_flag=
  shift
fi
list=${1:-$root/tools/mutations.txt}
work=$root/build-mutate
tree=$work/tree
build=$work/build
logs=$work/logs
jobs=${MUTATE_JOBS:-8}

files=() originals=() replacements=() lines=()

# ---- Read and check the list ---------------------------------------------------
[ -f "$list" ] || { echo "mutate.sh: no list $list" >&2; exit 2; }
file= original= have_original=0 n=0 line_no=0 start=0
while IFS= read -r line || [ -n "$line" ]; do
  line_no=$((line_no + 1))
  case "$line" in
    ''|'#'*) continue ;;
    '@ '*) file=${line#@ } have_original=0 start=$line_no ;;
    '- '*) original=${line#- } have_original=1 ;;
    '+ '*)
      if [ -z "$file" ] || [ "$have_original" != 1 ]; then
        echo "mutate.sh: $list:$line_no: a \"+\" line needs \"@ file\" and \"- text\" before it" >&2
        exit 2
      fi
      files+=("$file") originals+=("$original") replacements+=("${line#+ }") lines+=("$start")
      file= have_original=0 n=$((n + 1)) ;;
    *) echo "mutate.sh: $list:$line_no: not a line of the list: $line" >&2; exit 2 ;;
  esac
done < "$list"
[ "$n" -gt 0 ] || { echo "mutate.sh: $list holds no change" >&2; exit 2; }

# Occurrences of the literal text $2 in file $1.
count_text() {
  ORIGINAL=$2 perl -0777 -ne '$n = () = /\Q$ENV{ORIGINAL}\E/g; print $n' "$1"
}

broken=0
for ((k = 0; k < n; k++)); do
  f=${files[k]}
  if [ ! -f "$root/$f" ]; then
    echo "mutate.sh: $list:${lines[k]}: no file $f" >&2
    broken=1
    continue
  fi
  found=$(count_text "$root/$f" "${originals[k]}")
  if [ "$found" != 1 ]; then
    echo "mutate.sh: $list:${lines[k]}: $f holds the text $found times (needs exactly once): ${originals[k]}" >&2
    broken=1
  fi
done
if [ "$broken" != 0 ]; then
  echo "mutate.sh: the list does not match the source; mend $list first" >&2
  exit 2
fi

# ---- A copy of the tree and its build --------------------------------------------
rm -rf "$tree" "$logs"
mkdir -p "$tree" "$logs"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  (cd "$root" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$tree" -m -xf -
# The copy's files are newer than anything built before (-m), so a build left
# by an interrupted run, whose objects may hold a change, is made again.

killed=0 survived=() unbuilt=() done_count=0
summary() {
  echo
  echo "mutate.sh: $done_count of $n changes run: $killed made a test fail, ${#survived[@]} survived," \
       "${#unbuilt[@]} did not build"
  for s in "${survived[@]}"; do echo "  SURVIVED  $s"; done
  for s in "${unbuilt[@]}"; do echo "  NOT BUILT $s"; done
}
trap 'echo; echo "mutate.sh: interrupted (the source was never changed)"; summary; exit 130' INT TERM

build_and_test() {  # $1: log name; returns 0 when built and every test passed, 1 on a test failure, 2 when not built
  if ! cmake --build "$build" -j "$jobs" >"$logs/$1.build.log" 2>&1; then return 2; fi
  # shellcheck disable=SC2086
  if ctest --test-dir "$build" -j "$jobs" --timeout 300 $stop_flag >"$logs/$1.test.log" 2>&1; then return 0; fi
  return 1
}

echo "mutate.sh: building the unchanged tree in $build"
cmake -S "$tree" -B "$build" -G Ninja -DNEPHRUN_BENCH=OFF >"$logs/configure.log" 2>&1 ||
  { echo "mutate.sh: configuring failed, see $logs/configure.log" >&2; exit 2; }
status=0
build_and_test baseline || status=$?
if [ "$status" != 0 ]; then
  echo "mutate.sh: the unchanged tree does not pass its tests, see $logs/baseline.*.log" >&2
  exit 2
fi

# ---- One change at a time ---------------------------------------------------------
for ((k = 0; k < n; k++)); do
  f=${files[k]}
  what="$f: '${originals[k]}' -> '${replacements[k]}'"
  cp "$root/$f" "$tree/$f"
  ORIGINAL=${originals[k]} REPLACEMENT=${replacements[k]} \
    perl -0777 -pi -e 's/\Q$ENV{ORIGINAL}\E/$ENV{REPLACEMENT}/' "$tree/$f"
  status=0
  build_and_test "change$((k + 1))" || status=$?
  cp "$root/$f" "$tree/$f"  # the next build sees the file as it is in the source
  done_count=$((k + 1))
  case "$status" in
    0) survived+=("$what"); echo "SURVIVED  $what" ;;
    1) killed=$((killed + 1))
       first=$(grep -m1 -E '\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Subprocess aborted' "$logs/change$((k + 1)).test.log" |
               sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: //; s/ \.\.\..*//' || true)
       echo "killed    $what  [${first:-see $logs/change$((k + 1)).test.log}]" ;;
    2) unbuilt+=("$what"); echo "NOT BUILT $what (see $logs/change$((k + 1)).build.log)" ;;
  esac
done
# Leave the build as the source is.
cmake --build "$build" -j "$jobs" >"$logs/final.build.log" 2>&1 || true

summary
[ "${#survived[@]}" = 0 ] && [ "${#unbuilt[@]}" = 0 ]
