#!/usr/bin/env bash
# Which updaters an installation accepts, under Wine: an installer built with the thumbprint
# of the test publisher pinned (zorvekagent-setup-pinned.exe) against the reference services,
# the site serving in turn an unsigned, a tampered (signed, then one byte changed), an
# impostor's (same publisher name, another CA) and the properly signed updater.
#   updater_pinned_wine.sh INSTALLER_EXE STANDIN_BIN_DIR UPDATER_EXE REFSERVICES CODESIGN_DIR
# Wine's WinVerifyTrust does not ask whether the root is trusted; the pin is what refuses the
# impostor here (on Windows its untrusted root would as well).
set -euo pipefail
installer=$1 standin_bin=$2 updater=$3 refservices=$4 codesign=$5
source "$(dirname "$0")/wine_machine.sh"

sign() {  # sign CERT KEY IN OUT
  osslsigncode sign -certs "$1" -key "$2" -n zorvekagent-updater -in "$3" -out "$4" >/dev/null
}
cp "$updater" "$tmp/unsigned.exe"
sign "$codesign/publisher.pem" "$codesign/publisher.key" "$updater" "$tmp/signed.exe"
sign "$codesign/impostor.pem" "$codesign/impostor.key" "$updater" "$tmp/impostor.exe"
cp "$tmp/signed.exe" "$tmp/tampered.exe"
printf '\x90' | dd of="$tmp/tampered.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null

otp=WINE-PINNED-OTP
cp "$tmp/unsigned.exe" "$tmp/served.exe"
start_services "$refservices" "$otp" "$tmp/served.exe" "$tmp/requests.log"
seed_machine "$drive/Windows" 00-11-22-33-44-77 SN-WINE-PINNED 0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8
use_test_seams "$standin_bin"
install() {  # install VARIANT  -> $status, output in $tmp/VARIANT.out
  cp "$tmp/$1.exe" "$tmp/served.exe"
  status=0
  wine "$installer" -uninteractive -otp "$otp" </dev/null >"$tmp/$1.out" 2>&1 || status=$?
}

rm -rf "$data" "$program"
for variant in unsigned tampered impostor; do
  install "$variant"
  check "$variant updater: installation refused it (exit $status)" test "$status" -eq 1
  check "$variant updater: with the signature check's error" \
    grep -q 'Refused the downloaded updater: signature of ' "$tmp/$variant.out"
  check "$variant updater: no updater in the program directory" \
    test ! -e "$program/zorvekagent-updater.exe"
  check "$variant updater: nothing left beside it" \
    test -z "$(ls -A "$program" 2>/dev/null)"
done
check "impostor refused for its certificate, not its name" \
  grep -q 'is not a pinned updater signer' "$tmp/impostor.out"

install signed
check "signed updater: installation completed (exit $status)" test "$status" -eq 0
check "signed updater: installed byte for byte" cmp -s "$tmp/signed.exe" "$program/zorvekagent-updater.exe"
check "signed updater: first update ran it" grep -q 'ZorvekAgent updater: up to date' "$tmp/signed.out"

# Once installed, a later installation that gets the impostor keeps the pinned one.
install impostor
check "impostor after a good install: refused (exit $status)" test "$status" -eq 1
check "impostor after a good install: the pinned updater stays" \
  cmp -s "$tmp/signed.exe" "$program/zorvekagent-updater.exe"
if ((fail)); then
  for v in unsigned tampered impostor signed; do echo "--- $v"; tail -n 15 "$tmp/$v.out"; done
fi
exit $fail
