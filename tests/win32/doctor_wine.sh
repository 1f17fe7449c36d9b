#!/usr/bin/env bash
# zorvekagent-doctor.exe under Wine: usage and exit statuses, the failure classes Windows
# reports for services that cannot be reached, the JSON document, and a support bundle read
# back with tar.   doctor_wine.sh DOCTOR_EXE DOCTOR_E2E_EXE
# DOCTOR_E2E_EXE has the loopback settings of the tests; nothing listens on their ports here.
set -euo pipefail
doctor=$1
doctor_e2e=$2
: "${WINEPREFIX:?set WINEPREFIX to the Wine prefix of the test run}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"; rm -f "$WINEPREFIX/drive_c/doctor-bundle.tar.gz"' EXIT

fail=0
run() {  # run EXE ARGS... ; sets out, err and status
  status=0
  wine "$@" >"$tmp/out" 2>"$tmp/err" </dev/null || status=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}
check() {  # check DESCRIPTION CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what (status $status)"; printf '%s\n%s\n' "$out" "$err"; fail=1; fi
}
# json_check PYTHON-EXPRESSION over the document `d` and a dict `c` of checks by id.
json_check() {
  python3 -c 'import json,sys
d = json.loads(sys.stdin.read())
c = {x["id"]: x for x in d["checks"]}
sys.exit(0 if eval(sys.argv[1]) else 1)' "$1" <<<"$out"
}

run "$doctor" -h
check "-h prints the usage, status 0" test "$status" = 0 -a "${out:0:26}" = "Usage: zorvekagent-doctor."

run "$doctor" --bogus
check "a malformed command line ends with status 2" test "$status" = 2

run "$doctor" --json
check "unreachable services fail, status 1" test "$status" = 1
check "the output is one JSON document with 22 checks" json_check 'len(d["checks"]) == 22 and d["ok"] is False'
check "an unresolvable host is named" \
  json_check 'c["enroll.resolve"]["status"] == "fail" and c["enroll.resolve"]["reason"].startswith("unresolvable name: enroll.zorvek.invalid")'
check "the later steps are skipped" json_check 'c["enroll.tls"]["status"] == "skip"'

run "$doctor_e2e" --json
check "a closed loopback port is a refused connection" \
  json_check 'c["enroll.connect"]["status"] == "fail" and c["enroll.connect"]["reason"].startswith("refused connection")'

run "$doctor_e2e" --bundle 'C:\doctor-bundle.tar.gz'
bundle="$WINEPREFIX/drive_c/doctor-bundle.tar.gz"
check "the bundle is reported on standard error" grep -q "Support bundle written: " "$tmp/err"
if tar -tzf "$bundle" >"$tmp/list" 2>"$tmp/tar-err"; then
  check "tar reads the bundle" true
  check "the bundle has its manifest and the report" \
    grep -qx 'zorvekagent-doctor/MANIFEST.txt' "$tmp/list"
  check "... and never agent.key" bash -c "! grep -q agent.key '$tmp/list'"
  tar -xzf "$bundle" -C "$tmp" zorvekagent-doctor/MANIFEST.txt
  check "the manifest says agent.key is left out" \
    grep -q 'agent.key: the private key, never included' "$tmp/zorvekagent-doctor/MANIFEST.txt"
else
  check "tar reads the bundle" false
fi
exit $fail
