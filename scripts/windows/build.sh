#!/usr/bin/env bash
# Builds the Windows installer on a Debian 12 machine, from nothing:
#   scripts/windows/build.sh [build-dir]        ->  build-win/zorvekagent-setup.exe
# Installs the cross toolchain and Wine (as root, or through sudo), builds the static OpenSSL
# and Schannel curl once (cached, see build-deps.sh), configures with cmake/mingw-w64.cmake
# and builds the installer. Release settings go in ZORVEK_CMAKE_ARGS, for example
#   ZORVEK_CMAKE_ARGS='-DZORVEK_ENROLL_API_URL=https://enroll.example.com
#                      -DZORVEK_DIST_URL=https://dist.example.com/ ...' scripts/windows/build.sh
# ZORVEK_WIN_TARGETS names what to build (default: the installer and the diagnostics tool;
# "all" for the test suites).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-win}
jobs=${ZORVEK_WIN_JOBS:-2}

if [[ $(id -u) -eq 0 ]]; then
  scripts/windows/bootstrap-cross.sh
else
  sudo scripts/windows/bootstrap-cross.sh
fi

deps_start=$SECONDS
deps=$(scripts/windows/build-deps.sh | tail -n 1)
echo "build.sh: dependencies in $deps ($((SECONDS - deps_start)) s)"

# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DZORVEK_WIN_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=${ZORVEK_WIN_BUILD_TYPE:-Release} \
  ${ZORVEK_CMAKE_ARGS:-} >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target ${ZORVEK_WIN_TARGETS:-zorvekagent-setup zorvekagent-doctor}
echo "build.sh: $build/zorvekagent-setup.exe"
