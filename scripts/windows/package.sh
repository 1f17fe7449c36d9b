#!/usr/bin/env bash
# Builds the release installer and its Windows Installer package, from nothing:
#   scripts/windows/package.sh [build-dir]     (default build-win-release)
#   -> build-win-release/zorvekagent-setup.exe
#      build-win-release/zorvekagent-setup-<version>.msi
# The release build has no test suites and no test seams; its settings go in
# ZORVEK_CMAKE_ARGS as for scripts/windows/build.sh. When ZORVEK_SIGN_PKCS12 is set, both
# files are signed in place with scripts/windows/sign.sh (see there for the other variables).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-win-release}

ZORVEK_CMAKE_ARGS="${ZORVEK_CMAKE_ARGS:-} -DZORVEK_BUILD_TESTS=OFF -DZORVEK_BUILD_TOOLS=OFF -DZORVEK_BUILD_BENCH=OFF -DZORVEK_TEST_SEAMS=OFF" \
  ZORVEK_WIN_TARGETS=zorvekagent-setup scripts/windows/build.sh "$build"

version=$(sed -n 's/^ZORVEK_AGENT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
exe="$build/zorvekagent-setup.exe"
msi="$build/zorvekagent-setup-$version.msi"
doctor=()
[[ -f $build/zorvekagent-doctor.exe ]] && doctor=("$build/zorvekagent-doctor.exe")
signing=0
[[ -n ${ZORVEK_SIGN_PKCS12:-} ]] && signing=1
# The executables are signed before they go into the package, the package after.
((signing)) && scripts/windows/sign.sh "$exe" "${doctor[@]}"
scripts/windows/make-msi.sh "$exe" "$msi" "$version" "${doctor[@]}"
((signing)) && scripts/windows/sign.sh "$msi"
echo "package.sh: $exe"
echo "package.sh: $msi"
