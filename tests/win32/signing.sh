#!/usr/bin/env bash
# Release signing (scripts/windows/sign.sh) of the executable and the package with a
# throwaway code-signing CA: osslsigncode verifies both against that CA with a SHA-256
# digest, not against another CA, and no longer once one byte of a signed file changed. The
# key's password reaches osslsigncode on a pipe, never in its arguments.
#   signing.sh SETUP_EXE MSI CODESIGN_DIR
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
setup_exe=$1 msi=$2 codesign=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$setup_exe" "$tmp/setup.exe"
cp "$msi" "$tmp/setup.msi"
cp "$tmp/setup.exe" "$tmp/original.exe"

fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
verify() {  # verify FILE CA  -> output of osslsigncode verify; status as its own
  osslsigncode verify -CAfile "$2" -in "$1" >"$tmp/verify.out" 2>&1
}

# osslsigncode as sign.sh runs it, its arguments recorded on the way.
mkdir "$tmp/bin"
real=$(command -v osslsigncode)
cat >"$tmp/bin/osslsigncode" <<SHIM
#!/usr/bin/env bash
printf '%s\n' "\$@" >>"$tmp/argv"
exec "$real" "\$@"
SHIM
chmod +x "$tmp/bin/osslsigncode"

password=$(cat "$codesign/p12-password")
export ZORVEK_SIGN_PKCS12="$codesign/publisher.p12"
PATH="$tmp/bin:$PATH" ZORVEK_SIGN_PASSWORD=$password \
  "$root/scripts/windows/sign.sh" "$tmp/setup.exe" "$tmp/setup.msi" 2>"$tmp/sign.err" || {
  cat "$tmp/sign.err"
  echo "FAIL sign.sh"
  exit 1
}
check "the password is in no argument of osslsigncode" \
  bash -c "test -s '$tmp/argv' && ! grep -qF -- '$password' '$tmp/argv'"
check "... nor in what sign.sh printed" bash -c "! grep -qF -- '$password' '$tmp/sign.err'"
check "SHA-256 digests requested" grep -qx sha256 "$tmp/argv"

for f in setup.exe setup.msi; do
  verify "$tmp/$f" "$codesign/ca.pem" && ok=0 || ok=$?
  check "$f: verifies against the test CA" test "$ok" -eq 0
  check "$f: one signature, SHA-256" \
    bash -c "grep -q 'Number of verified signatures: 1' '$tmp/verify.out' && grep -qi 'digest algorithm *: *SHA256' '$tmp/verify.out'"
  check "$f: signed by the test publisher" grep -q 'Zorvek Test Publisher' "$tmp/verify.out"
  verify "$tmp/$f" "$codesign/other-ca.pem" && ok=0 || ok=$?
  check "$f: does not verify against another CA of the same name" test "$ok" -ne 0
done

# One changed byte: in the executable's code, and in the package's string pool (a signed stream).
cp "$tmp/setup.exe" "$tmp/changed.exe"
printf '\x90' | dd of="$tmp/changed.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
check "the change is one byte" test "$(cmp -l "$tmp/setup.exe" "$tmp/changed.exe" | wc -l)" -eq 1
verify "$tmp/changed.exe" "$codesign/ca.pem" && ok=0 || ok=$?
check "setup.exe: a changed byte breaks the signature" test "$ok" -ne 0
cp "$tmp/setup.msi" "$tmp/changed.msi"
offset=$(grep -boa 'zorvekagent-setup.exe' "$tmp/changed.msi" | head -n 1 | cut -d: -f1)
printf 'Z' | dd of="$tmp/changed.msi" bs=1 seek="$offset" conv=notrunc 2>/dev/null
check "the change is one byte" test "$(cmp -l "$tmp/setup.msi" "$tmp/changed.msi" | wc -l)" -eq 1
verify "$tmp/changed.msi" "$codesign/ca.pem" && ok=0 || ok=$?
check "setup.msi: a changed byte breaks the signature" test "$ok" -ne 0

# Refusals: no password given, a wrong one (the file stays as it was).
ZORVEK_SIGN_PASSWORD= "$root/scripts/windows/sign.sh" "$tmp/original.exe" 2>/dev/null && ok=0 || ok=$?
check "a wrong (empty) password fails" test "$ok" -ne 0
check "... and leaves the file unsigned and unchanged" cmp -s "$setup_exe" "$tmp/original.exe"
(unset ZORVEK_SIGN_PASSWORD; "$root/scripts/windows/sign.sh" "$tmp/original.exe" 2>/dev/null) && ok=0 || ok=$?
check "no password variable: usage error (2)" test "$ok" -eq 2
check "no leftovers beside the signed files" \
  test "$(find "$tmp" -maxdepth 1 -name '.sign.*' | wc -l)" -eq 0
exit $fail
