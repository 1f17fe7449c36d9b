#!/usr/bin/env bash
# Builds the Windows installer and its test suites and runs them under Wine:
#   scripts/windows/test.sh [build-dir]          (default build-win)
# Wine gets a fresh prefix in a temporary folder for the run, no display and no debug
# output; the prefix and its server are gone afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-win}
jobs=${ZORVEK_WIN_JOBS:-2}

ZORVEK_WIN_TARGETS=all scripts/windows/build.sh "$build"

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

# Keep the server up between the suites: each test starts a Windows process.
wineserver -p
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
