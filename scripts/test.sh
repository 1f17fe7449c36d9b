#!/usr/bin/env bash
# Sets everything up, builds and runs every test: the Linux build with its stand-ins, then
# the Windows build under Wine. Usage: scripts/test.sh [build-dir]
# ZORVEK_SKIP_WINDOWS=1 runs the Linux suites only (quicker while developing).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/bootstrap.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ZORVEK_CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
if [ "${ZORVEK_SKIP_WINDOWS:-0}" != 1 ]; then
  ZORVEK_CMAKE_ARGS= ZORVEK_NATIVE_BUILD="$build" scripts/windows/test.sh
fi
