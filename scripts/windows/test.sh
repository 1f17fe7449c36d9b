#!/usr/bin/env bash
# Builds the Windows installer and its test suites and runs them under Wine:
#   scripts/windows/test.sh [build-dir]          (default build-win)
# Wine gets a fresh prefix in a temporary folder for the run, no display and no debug
# output; the prefix and its server are gone afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-win}
jobs=${ZORVEK_WIN_JOBS:-2}

# The reference services run natively (Linux) for the end-to-end test under Wine; they come
# from the Linux build tree of scripts/test.sh (ZORVEK_NATIVE_BUILD, default build/).
native=${ZORVEK_NATIVE_BUILD:-build}
scripts/bootstrap.sh >/dev/null
cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$native" -j "$jobs" --target zorvek-refservices zorvek-transport-server
user_cmake_args=${ZORVEK_CMAKE_ARGS:-}
release_args="${ZORVEK_CMAKE_ARGS:-} -DZORVEK_BUILD_TESTS=OFF -DZORVEK_TEST_SEAMS=OFF"
export ZORVEK_CMAKE_ARGS="${ZORVEK_CMAKE_ARGS:-} -DZORVEK_TEST_SEAMS=ON -DZORVEK_NATIVE_REFSERVICES=$PWD/$native/tools/refservices/zorvek-refservices"
ZORVEK_CMAKE_ARGS+=" -DZORVEK_NATIVE_TRANSPORT_SERVER=$PWD/$native/tests/transport/zorvek-transport-server"
# The suites also check the release build: its imports, its seams and its package.
ZORVEK_CMAKE_ARGS+=" -DZORVEK_RELEASE_BUILD=$PWD/build-win-release"

ZORVEK_WIN_TARGETS=all scripts/windows/build.sh "$build"

# The release build (no tests, no test seams), as an operator makes it: its load-time
# imports must be KnownDLLs only.
ZORVEK_CMAKE_ARGS="$release_args" scripts/windows/build.sh build-win-release
bash tests/win32/check_imports.sh build-win-release/zorvekagent-setup.exe
bash tests/win32/check_imports.sh build-win-release/zorvekagent-doctor.exe

# Its Windows Installer package (the same release build, packaged).
start=$SECONDS
ZORVEK_CMAKE_ARGS=$user_cmake_args scripts/windows/package.sh build-win-release
echo "test.sh: release package in $((SECONDS - start)) s"

export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zorvek-wine.XXXXXX")
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

start=$SECONDS
wine wineboot -i >/dev/null 2>&1
wineserver -w
echo "test.sh: Wine prefix ready in $((SECONDS - start)) s"

# Keep the server and Wine's own services up between the tests (each test is a Windows
# process). The services start here, with no pipe of a test inherited: a service that held
# one would keep the test from ever ending.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1
# What the suites may assume about this machine: a throwaway prefix whose registry they may
# change, the host name Wine reports, and the zone of Rome for the local-time cases.
export ZORVEK_TEST_UNDER_WINE=1 ZORVEK_TEST_WRITES_REGISTRY=1 ZORVEK_TEST_ZONE_ROME=1
export TZ=Europe/Rome
ZORVEK_TEST_EXPECTED_HOSTNAME=$(uname -n)
export ZORVEK_TEST_EXPECTED_HOSTNAME=${ZORVEK_TEST_EXPECTED_HOSTNAME%%.*}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
