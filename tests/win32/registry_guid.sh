#!/usr/bin/env bash
# The machine GUID as an operator's tools set it: `wine reg add` into the Wine prefix of the
# test run, read back by probe.exe through the platform layer.   registry_guid.sh PROBE_EXE
set -euo pipefail
probe=$1
key='HKLM\SOFTWARE\Microsoft\Cryptography'
: "${WINEPREFIX:?set WINEPREFIX to the Wine prefix of the test run}"

saved=$(wine reg query "$key" /v MachineGuid /reg:64 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *MachineGuid *\(REG_[A-Z_]*\) *\(.*\)$/\1 \2/p' || true)
restore() {
  if [[ -n $saved ]]; then
    wine reg add "$key" /v MachineGuid /t "${saved%% *}" /d "${saved#* }" /f /reg:64 >/dev/null 2>&1
  fi
}
trap restore EXIT

fail=0
expect() {  # expect DESCRIPTION EXPECTED-OUTPUT-PATTERN
  local got
  got=$(wine "$probe" guid 2>/dev/null | tr -d '\r')
  if [[ $got =~ $2 ]]; then echo "ok   $1: $got"; else echo "FAIL $1: got '$got'"; fail=1; fi
}

wine reg add "$key" /v MachineGuid /t REG_SZ /d 5c4f0a3e-1b2d-4e6f-8a9b-0c1d2e3f4a5b /f /reg:64 >/dev/null 2>&1
expect "REG_SZ" '^5c4f0a3e-1b2d-4e6f-8a9b-0c1d2e3f4a5b$'

wine reg add "$key" /v MachineGuid /t REG_EXPAND_SZ /d '%SystemRoot%-id' /f /reg:64 >/dev/null 2>&1
expect "REG_EXPAND_SZ, not expanded" '^%SystemRoot%-id$'

wine reg add "$key" /v MachineGuid /t REG_DWORD /d 7 /f /reg:64 >/dev/null 2>&1
expect "REG_DWORD is refused" '^error .*type'

wine reg delete "$key" /v MachineGuid /f /reg:64 >/dev/null 2>&1
expect "missing value" '^error .+'

exit $fail
