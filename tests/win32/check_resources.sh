#!/usr/bin/env bash
# Reads the resources of zorvekagent-setup.exe back with icoutils' wrestool and checks the
# application manifest and the icon group "APP".   check_resources.sh EXE
set -euo pipefail
exe=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}

wrestool -l "$exe" >"$tmp/list"
cat "$tmp/list"

# Manifest: type 24, the process manifest id 1.
check "one manifest, id 1" grep -q -- "--type=24 --name=1 " "$tmp/list"
wrestool -x --raw --type=24 --name=1 "$exe" >"$tmp/manifest.xml"
m=$tmp/manifest.xml
check "requireAdministrator, uiAccess false" \
  grep -Eq '<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>' "$m"
check "Windows 8" grep -q '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}' "$m"
check "Windows 8.1" grep -q '{1f676c76-80e1-4239-95bb-83d0f6d0da78}' "$m"
check "Windows 10" grep -q '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' "$m"
check "system DPI awareness" grep -q '<dpiAware[^>]*>true</dpiAware>' "$m"
check "manifest is well-formed XML" python3 -c 'import sys, xml.dom.minidom as d; d.parse(sys.argv[1])' "$m"

# Icon group "APP" (type 14) with five images of 16, 24, 32, 48 and 256 px.
check "icon group APP" grep -q -- "--type=14 --name='APP'" "$tmp/list"
wrestool -x --type=14 --name=APP "$exe" >"$tmp/app.ico"
icotool -l "$tmp/app.ico" >"$tmp/icons"
cat "$tmp/icons"
sizes=$(sed -n 's/.*--width=\([0-9]*\) --height=\([0-9]*\).*/\1x\2/p' "$tmp/icons" | sort -n | tr '\n' ' ')
check "five images 16 24 32 48 256 (got: $sizes)" test "$sizes" = "16x16 24x24 32x32 48x48 256x256 "
check "five icon resources (type 3)" test "$(grep -c -- '--type=3 ' "$tmp/list")" -eq 5

exit $fail
