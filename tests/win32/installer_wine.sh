#!/usr/bin/env bash
# zorvekagent-setup.exe under Wine: the version, the stored state, and the Enter wait of an
# interactive run.   installer_wine.sh INSTALLER_EXE
set -euo pipefail
exe=$1
: "${WINEPREFIX:?set WINEPREFIX to the Wine prefix of the test run}"
data="$WINEPREFIX/drive_c/ProgramData/ZorvekAgent"
version='Current ZorvekAgent Setup Version: 1.15.6-quality.1'
prompt=$'\nPress \'Enter\' to exit...'
id=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
saved_state=""
[[ -f $data/.machine_state ]] && saved_state=$(cat "$data/.machine_state")
restore() {
  if [[ -n $saved_state ]]; then printf '%s' "$saved_state" >"$data/.machine_state"
  else rm -f "$data/.machine_state"; fi
}
trap 'restore; rm -f "$tmp"' EXIT

fail=0
tmp=$(mktemp)
run() {  # run STDIN ARGS... ; sets out and status
  status=0
  printf '%s' "$1" | wine "$exe" "${@:2}" >"$tmp" 2>/dev/null || status=$?
  out=$(cat "$tmp"; printf x)
  out=${out%x}
}
expect() {  # expect DESCRIPTION EXPECTED-OUT EXPECTED-STATUS
  if [[ $out == "$2" && $status == "$3" ]]; then
    echo "ok   $1"
  else
    echo "FAIL $1: status $status, output:"; printf '%q\n' "$out"; fail=1
  fi
}

run "" -version -uninteractive
expect "-version prints the version, no line end, status 1" "$version" 1
run $'\n' -version
expect "interactive -version waits for Enter" "$version$prompt" 1

rm -f "$data/.machine_state"
run "" -show-info
expect "-show-info without a state ends at once" "$version"$'\n' 1

mkdir -p "$data"
printf '{"MachineID":"%s","Enabled":true,"Name":"PC-01","UpdateChannel":"quality"}' "$id" \
  >"$data/.machine_state"
run "" -show-info -uninteractive
expect "-show-info shows the stored state" "$version"$'\n'"{$id true PC-01 quality}"$'\n' 1

# The log directory is made at every start, on the drive as written.
if [[ -d $data/log ]]; then echo "ok   log directory under C:/ProgramData/ZorvekAgent"
else echo "FAIL no log directory"; fail=1; fi
exit $fail
