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
# The enrollment API, the distribution site and the error-tracking ingest on the loopback
# ports the installer was built for, with a fresh development CA that the installer trusts
# through SSL_CERT_FILE. The powershell.exe and schtasks stand-ins go first on PATH.
campaign_otp=${ZORVEK_DEMO_OTP:-DEMO-CAMPAIGN-OTP}
services_dir="$PWD/$build/demo-machine/services"
mkdir -p "$services_dir"
"$build/tools/refservices/zorvek-refservices" --enroll-otp="$campaign_otp" \
  --ca-file="$services_dir/ca.pem" --ready-file="$services_dir/ready" \
  2>"$services_dir/requests.log" &
services_pid=$!
trap 'kill "$services_pid" 2>/dev/null; wait "$services_pid" 2>/dev/null || true' EXIT
for _ in $(seq 300); do [ -s "$services_dir/ready" ] && break; sleep 0.1; done
[ -s "$services_dir/ready" ] || { cat "$services_dir/requests.log"; exit 1; }
export SSL_CERT_FILE="$services_dir/ca.pem"
export PATH="$PWD/$build/standin-bin:$PATH"
echo "== reference services up (requests logged to $services_dir/requests.log)"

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
# The installation itself, unattended.
run -uninteractive -otp "$campaign_otp"
run -uninteractive -show-info

echo
echo "== files on the stand-in machine"
(cd "$ZORVEK_DRIVE_C" && find . -mindepth 1 -path ./Windows/zorvek-standin -prune -o -print | sort)
echo
echo "== scheduled tasks (schtasks /query /fo csv)"
schtasks /query /fo csv
echo
echo "== the task definition, C:/Program Files/ZorvekAgent/ZorvekVeverUMLUpdater (UTF-16LE)"
head -c 4 "$ZORVEK_DRIVE_C/Program Files/ZorvekAgent/ZorvekVeverUMLUpdater" | od -An -tx1
iconv -f UTF-16 -t UTF-8 "$ZORVEK_DRIVE_C/Program Files/ZorvekAgent/ZorvekVeverUMLUpdater" | tr -d '\r'
echo
echo
echo "== the distribution site's requests"
grep '^dist:' "$services_dir/requests.log" || true
