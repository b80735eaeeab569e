#!/usr/bin/env bash
# Builds the record-file fuzz target with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer in build-fuzz/, and runs it for 30 seconds
# from the seed corpus in fuzz/corpus. Any finding (a crash, a sanitizer
# report, a leak, a timeout) fails the script.
#   tools/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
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
sources=(fuzz/fuzz_recio.cc src/recio/*.cc src/jobctl/units.cc src/jobctl/xit.cc src/jobctl/textfmt.cc)
"$cxx" "${flags[@]}" "${sources[@]}" -o "$build/fuzz_recio"

# New inputs go to a scratch corpus; the seeds in fuzz/corpus stay as they are.
mkdir -p "$build/corpus" "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/fuzz_recio" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$build/corpus" fuzz/corpus
