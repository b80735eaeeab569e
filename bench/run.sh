#!/usr/bin/env bash
# Builds and runs the whole-run benchmark; its table goes to standard output.
#   bench/run.sh [--steps N] [--levels N] [--repeat N] [--dir DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target nephrun nephrun-bench >/dev/null
build/bin/nephrun-bench "$@"
