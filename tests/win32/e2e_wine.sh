#!/usr/bin/env bash
# An unattended installation of zorvekagent-setup.exe (test settings: loopback services)
# under Wine, against the reference services running natively on this machine, with the
# Windows builds of our powershell.exe and schtasks first on the search path.
#   e2e_wine.sh INSTALLER_EXE STANDIN_BIN_DIR UPDATER_EXE REFSERVICES
set -euo pipefail
installer=$1 standin_bin=$2 updater=$3 refservices=$4
source "$(dirname "$0")/wine_machine.sh"

# A fresh machine as far as the installer is concerned.
rm -rf "$data" "$program" "$drive/Windows/System32/Tasks/ZorvekVeverUMLUpdater"

# The updater as the site serves it: signed, so the installer's signature check passes (Wine
# checks presence, integrity and signer, not the root's trust).
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/sign.key" -out "$tmp/sign.pem" -days 2 \
  -subj "/CN=Zorvek Test Publisher" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
osslsigncode sign -certs "$tmp/sign.pem" -key "$tmp/sign.key" -n zorvekagent-updater \
  -in "$updater" -out "$tmp/zorvekagent-updater.exe" >/dev/null

otp=WINE-E2E-OTP
start_services "$refservices" "$otp" "$tmp/zorvekagent-updater.exe" "$tmp/requests.log"
seed_machine "$drive/Windows" 00-11-22-33-44-55 SN-WINE-1 2f7c1e0a-3b4d-4e5f-9a8b-7c6d5e4f3a2b
use_test_seams "$standin_bin"
status=0
wine "$installer" -uninteractive -otp "$otp" </dev/null >"$tmp/out" 2>"$tmp/err" || status=$?
check "exit status 0 (got $status)" test "$status" -eq 0
for f in .machine_state agent.csr agent.key agent.pem agent.ca; do
  check "C:/ProgramData/ZorvekAgent/$f written" test -s "$data/$f"
done
check "state enabled" grep -q '"Enabled":true' "$data/.machine_state"
check "updater downloaded byte for byte" cmp -s "$tmp/zorvekagent-updater.exe" \
  "$program/zorvekagent-updater.exe"
check "task definition written (UTF-16 with byte-order mark)" \
  bash -c "head -c 2 \"$program/ZorvekVeverUMLUpdater\" | od -An -tx1 | grep -q 'ff fe'"
check "task registered with the schtasks stand-in" \
  test -s "$drive/Windows/System32/Tasks/ZorvekVeverUMLUpdater"
check "first update ran the updater" grep -q 'ZorvekAgent updater: up to date' "$tmp/out"
check "agent log file on drive C:" bash -c "ls \"$data/log/\"*.log >/dev/null 2>&1"
if ((fail)) || [[ -n ${E2E_SHOW:-} ]]; then
  echo "--- installer output"; cat "$tmp/out"; echo "--- standard error"; cat "$tmp/err"
  echo "--- requests"; tail -n 40 "$tmp/requests.log"
fi

# Again, with a site that serves the same updater unsigned: the signature check refuses it,
# the installation stops, and the updater installed before stays as it was.
start_services "$refservices" "$otp" "$updater" "$tmp/requests2.log"
status=0
wine "$installer" -uninteractive -otp "$otp" </dev/null >"$tmp/out2" 2>"$tmp/err2" || status=$?
check "unsigned updater: exit status 1 (got $status)" test "$status" -eq 1
check "unsigned updater: refused with the check's error" \
  grep -q 'Refused the downloaded updater: signature of ' "$tmp/out2"
check "unsigned updater: the installed updater is unchanged" \
  cmp -s "$tmp/zorvekagent-updater.exe" "$program/zorvekagent-updater.exe"
check "unsigned updater: no file left beside it" \
  test "$(ls -A "$program" | sort | tr '\n' ' ')" = "ZorvekVeverUMLUpdater zorvekagent-updater.exe "
if ((fail)); then
  echo "--- second run output"; cat "$tmp/out2"; cat "$tmp/err2"
fi
exit $fail
