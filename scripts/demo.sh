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

# A fresh stand-in Windows machine: its drive C: is a directory of the build tree.
export ZORVEK_DRIVE_C="$PWD/$build/demo-machine/drive_c"
rm -rf "$PWD/$build/demo-machine" && mkdir -p "$ZORVEK_DRIVE_C"
echo "== stand-in drive C: $ZORVEK_DRIVE_C"
installer="$build/zorvekagent-setup"

# ---- reference services ------------------------------------------------------------------
# (filled in when the reference services land: start them on ports 28443-28445, trust their
# CA through SSL_CERT_FILE, put the PowerShell and schtasks stand-ins on PATH, stop them on
# exit, and pass the campaign OTP they accept below.)
campaign_otp=${ZORVEK_DEMO_OTP:-DEMO-CAMPAIGN-OTP}

run() {
  echo
  echo "== zorvekagent-setup $*"
  local status=0
  "$installer" "$@" </dev/null || status=$?
  echo
  echo "== exit status $status"
}

run -uninteractive -version
run -uninteractive -show-info
# The installation itself, unattended. It goes as far as the steps built so far reach and
# stops with a fatal entry at the first one that is not there yet.
run -uninteractive -otp "$campaign_otp"
run -uninteractive -show-info

echo
echo "== files on the stand-in machine"
(cd "$ZORVEK_DRIVE_C" && find . -mindepth 1 | sort)
