# The machine the Wine end-to-end scripts install on, sourced by them after `set -euo pipefail`:
# drive C: of the prefix, a temporary folder removed at exit (kept as a copy in
# $WINE_MACHINE_KEEP when that is set), the reference services running natively, the
# fingerprint fixtures of the stand-ins, and a check helper that records failures in $fail.
: "${WINEPREFIX:?set WINEPREFIX to the Wine prefix of the test run}"
drive="$WINEPREFIX/drive_c"
data="$drive/ProgramData/ZorvekAgent"
program="$drive/Program Files/ZorvekAgent"
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
tmp=$(mktemp -d)
services_pid=""

stop_services() {
  if [[ -n $services_pid ]]; then
    kill "$services_pid" 2>/dev/null || true
    wait "$services_pid" 2>/dev/null || true
    services_pid=""
  fi
}
wine_machine_cleanup() {
  stop_services
  if [[ -n ${WINE_MACHINE_KEEP:-} ]]; then cp -r "$tmp" "$WINE_MACHINE_KEEP"; fi
  rm -rf "$tmp"
}
trap wine_machine_cleanup EXIT

fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}

# start_services REFSERVICES OTP DIST_FILE REQUEST_LOG
# The reference services accepting OTP and serving DIST_FILE as the updater; their test CA
# is written to $tmp/ca.pem. Stops whatever services this script started before.
start_services() {
  stop_services
  rm -f "$tmp/ready"
  "$1" --enroll-otp="$2" --ca-file="$tmp/ca.pem" --ready-file="$tmp/ready" \
    --dist-file="$3" 2>"$4" &
  services_pid=$!
  for _ in $(seq 300); do [[ -s $tmp/ready ]] && break; sleep 0.1; done
  [[ -s $tmp/ready ]] || { cat "$4"; exit 1; }
}

# seed_machine WINDOWS_DIR MAC BIOS_SERIAL MACHINE_GUID
# The three fingerprint queries answered from fixtures of the stand-in, the machine GUID set
# as Windows keeps it.
seed_machine() {
  mkdir -p "$1/zorvek-standin/wmi"
  printf '%s\n' "$2" >"$1/zorvek-standin/wmi/mac"
  printf 'WORKGROUP\n' >"$1/zorvek-standin/wmi/domain"
  printf '%s\n' "$3" >"$1/zorvek-standin/wmi/bios-serial"
  wine reg add 'HKLM\SOFTWARE\Microsoft\Cryptography' /v MachineGuid /t REG_SZ \
    /d "$4" /f /reg:64 >/dev/null 2>&1
}

# use_test_seams STANDIN_BIN_DIR
# What the installer inherits: the Windows builds of our powershell.exe and schtasks first on
# the search path, and the services' test CA.
use_test_seams() {
  export WINEPATH SSL_CERT_FILE
  WINEPATH=$(winpath "$1")
  SSL_CERT_FILE=$(winpath "$tmp/ca.pem")
}
