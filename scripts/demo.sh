#!/usr/bin/env bash
# Sets everything up, builds the installer with loopback settings and runs its main job
# against the reference services on this machine. Usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build=build-demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEK_BUILD_TESTS=OFF \
  -DZORVEK_ENROLL_API_URL=https://localhost:28443 \
  -DZORVEK_DIST_URL=https://localhost:28444/ \
  -DZORVEK_SENTRY_DSN=https://0123456789abcdef0123456789abcdef@localhost:28445/42 \
  -DZORVEK_SERVICE_DESK_EMAIL=servicedesk@zorvek.test
cmake --build "$build" -j "$(nproc)"
export ZORVEK_DRIVE_C="$PWD/$build/demo-machine/drive_c"
rm -rf "$PWD/$build/demo-machine" && mkdir -p "$ZORVEK_DRIVE_C"
echo "== stand-in drive C: $ZORVEK_DRIVE_C"
echo "== zorvekagent-setup -uninteractive -version"
"$build/zorvekagent-setup" -uninteractive -version || echo " (exit $?)"
