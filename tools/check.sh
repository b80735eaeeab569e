#!/usr/bin/env bash
# Builds the program and runs every test.
#   tools/check.sh              release build in build/, all tests
#   tools/check.sh --sanitize   the same under AddressSanitizer and
#                               UndefinedBehaviorSanitizer, in build-asan/
#   tools/check.sh --tsan       the end-to-end and robustness tests (the
#                               program's threads) and the diagnosis of
#                               blocks on threads at once under ThreadSanitizer, in
#                               build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh

build=build
extra=()
only=()
case "${1:-}" in
  --sanitize)
    build=build-asan
    extra=(-DNEPHRUN_SANITIZE=ON -DNEPHRUN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
    ;;
  --tsan)
    build=build-tsan
    extra=(-DNEPHRUN_TSAN=ON -DNEPHRUN_BENCH=OFF)
    only=(nephrun nephrun-sample test_main test_robust test_diagnose)
    ;;
esac
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$build" -j "$jobs" ${only[@]+--target "${only[@]}"}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:handle_sigfpe=0:allow_user_segv_handler=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A ThreadSanitizer report fails the run that made it.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:report_signal_unsafe=0}
if [ ${#only[@]} -gt 0 ]; then
  # The suites whose runs use the program's threads, each test program whole.
  "$build/bin/test_main"
  "$build/bin/test_robust"
  "$build/bin/test_diagnose"
else
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
fi
