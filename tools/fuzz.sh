#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ and runs each from its seed
# corpus: the record library (fuzz/fuzz_recio.cc, seeds in fuzz/corpus) for
# 30 seconds, then the whole program in-process on a history with one fuzzed
# input file (fuzz/fuzz_nephrun.cc, seeds in fuzz/corpus_nephrun) for 60
# seconds, then nc2rec's reading of one fuzzed NetCDF file
# (fuzz/fuzz_nc2rec.cc, seeds made by fuzz/make_nc2rec_seeds.sh and the
# inputs of earlier findings in fuzz/corpus_nc2rec) for 30 seconds. Any
# finding (a crash, a sanitizer report, a leak, a timeout, a run that ends
# against the program's rules) fails the script; the leaks of the udunits2
# library itself are not counted (fuzz/lsan.supp).
#   tools/fuzz.sh [record-seconds [program-seconds [nc2rec-seconds]]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
program_seconds=${2:-60}
nc2rec_seconds=${3:-30}
build=build-fuzz
mkdir -p "$build"

pick_clang() {
  for c in clang++-14 clang++; do
    if command -v "$c" >/dev/null; then
      echo "$c"
      return 0
    fi
  done
  return 0
}

install_packages() {
  if [ "$(id -u)" != 0 ]; then
    echo "fuzz.sh: missing Debian packages: $* (install them with apt-get as root)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

cxx=$(pick_clang)
if [ -z "$cxx" ]; then
  install_packages clang-14 libclang-rt-14-dev
  cxx=$(pick_clang)
fi

# The fuzzer runtime is a separate package.
probe="$build/probe.cc"
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe" -o "$build/probe" 2>/dev/null; then
  install_packages libclang-rt-14-dev
fi

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
sources=(fuzz/fuzz_recio.cc src/recio/*.cc src/jobctl/seqfile.cc src/jobctl/units.cc src/jobctl/namewords.cc src/jobctl/xit.cc
  src/jobctl/banner.cc src/jobctl/held_end.cc src/jobctl/thread_role.cc
  src/jobctl/textfmt.cc)
"$cxx" "${flags[@]}" "${sources[@]}" -o "$build/fuzz_recio"

# The program target: every source of the program but its entry point, with
# the floating-point set-up replaced by the untrapped one of fuzz/ (a trap
# cannot be unwound in-process), and UBSan's float-cast-overflow check on top
# of the usual ones. One object per source, compiled in parallel.
program_flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off
  -fsanitize=fuzzer,address,undefined,float-cast-overflow -fno-sanitize-recover=all -Isrc -Itools)
program_sources=(fuzz/fuzz_nephrun.cc fuzz/fpe_untrapped.cc tools/sample/history.cc src/common/thread_count.cc)
for f in src/main/*.cc src/history/*.cc src/jobctl/*.cc src/pool/*.cc src/recio/*.cc src/physics/*.cc src/vcoord/*.cc; do
  case "$f" in src/main/main.cc | src/main/fpe.cc) continue ;; esac
  program_sources+=("$f")
done
# compile_objects DIR SOURCE...: one object per source in DIR (emptied
# first), in parallel, with the flags of program_flags.
compile_objects() {
  local objects=$1
  shift
  rm -rf "$objects"
  mkdir -p "$objects"
  local pids=() f p
  for f in "$@"; do
    "$cxx" "${program_flags[@]}" -c "$f" -o "$objects/$(echo "$f" | tr / _).o" &
    pids+=($!)
    if [ "${#pids[@]}" -ge "$(nproc)" ]; then
      wait "${pids[0]}"
      pids=("${pids[@]:1}")
    fi
  done
  for p in "${pids[@]}"; do wait "$p"; done
}
compile_objects "$build/nephrun-objects" "${program_sources[@]}"
"$cxx" -fsanitize=fuzzer,address,undefined,float-cast-overflow -pthread "$build/nephrun-objects"/*.o \
  -o "$build/fuzz_nephrun"

# nc2rec's reading: its sources, the tools' common ones and the record
# library under them, with the netCDF and udunits2 libraries as installed.
nc2rec_sources=(fuzz/fuzz_nc2rec.cc tools/nc2rec/cfunits.cc tools/nc2rec/source.cc tools/nc2rec/netcdf_dataset.cc
  tools/nc2rec/dimension_map.cc tools/nc2rec/classic_header.cc tools/nc2rec/fields.cc tools/nc2rec/problems.cc
  tools/common/calendar.cc tools/common/recfile.cc
  tools/common/record_index.cc src/recio/*.cc src/jobctl/*.cc src/vcoord/lvdcode.cc src/vcoord/coord_error.cc)
program_flags+=(-I/usr/include/udunits2)
compile_objects "$build/nc2rec-objects" "${nc2rec_sources[@]}"
"$cxx" -fsanitize=fuzzer,address,undefined,float-cast-overflow -pthread "$build/nc2rec-objects"/*.o \
  -lnetcdf -ludunits2 -o "$build/fuzz_nc2rec"
fuzz/make_nc2rec_seeds.sh "$build/seeds-nc2rec"

# New inputs go to scratch corpora; the seeds in fuzz/ stay as they are.
mkdir -p "$build/corpus" "$build/corpus-nephrun" "$build/corpus-nc2rec" "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/fuzz_recio" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$build/corpus" fuzz/corpus
"$build/fuzz_nephrun" -max_total_time="$program_seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$build/artifacts/nephrun-" -print_final_stats=1 "$build/corpus-nephrun" fuzz/corpus_nephrun
"$build/fuzz_nc2rec" -max_total_time="$nc2rec_seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -artifact_prefix="$build/artifacts/nc2rec-" -print_final_stats=1 "$build/corpus-nc2rec" "$build/seeds-nc2rec" \
  fuzz/corpus_nc2rec
