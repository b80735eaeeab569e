#!/usr/bin/env bash
# Builds the program's libraries and the program with clang and its
# thread-safety analysis, every warning an error, in build-clang/: the
# members marked GUARDED_BY are used only with their mutex held, and the
# functions marked REQUIRES or EXCLUDES are called so.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
build=build-clang
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DNEPHRUN_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" >/dev/null
# The libraries of src/ and the program.
targets=$(cd "$build" && ninja -t targets all | sed -n 's|^src/\(.*/\)\{0,1\}lib\([^/:]*\)\.a: .*|\2|p' | sort -u)
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target nephrun $targets
