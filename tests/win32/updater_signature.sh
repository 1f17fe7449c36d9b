#!/usr/bin/env bash
# The Authenticode check of the updater, under Wine: probe.exe runs
# platform::VerifyExecutableSignature on copies of itself, unsigned, signed by a test
# publisher (osslsigncode with a throwaway CA), signed then altered, and signed by an impostor
# (same name, another CA), with and without pinned signer thumbprints.
#   updater_signature.sh PROBE_EXE
# Wine checks that a signature is present, that the file matches it and who signed it; it
# does not require the signer's root to be trusted, so the trust decision itself is shown
# only on Windows.
set -euo pipefail
probe=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Zorvek Test Code CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr \
  -subj "/CN=Zorvek Test Publisher/O=Zorvek" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext.cnf
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 \
  -extfile ext.cnf 2>/dev/null

# The impostor: a certificate of the same name, from a CA of its own.
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 \
  -subj "/CN=Zorvek Test Code CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr \
  -subj "/CN=Zorvek Test Publisher/O=Zorvek" 2>/dev/null
openssl x509 -req -in other.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial \
  -out other.pem -days 2 -extfile ext.cnf 2>/dev/null
# A publisher whose certificate names a revocation list nobody serves: revocation cannot be
# learned, which alone does not refuse the file.
printf 'crlDistributionPoints=URI:http://127.0.0.1:9/none.crl\n' >crl-ext.cnf
cat ext.cnf >>crl-ext.cnf
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf-crl.pem \
  -days 2 -extfile crl-ext.cnf 2>/dev/null

thumbprint() { openssl x509 -in "$1" -outform DER | sha256sum | cut -d' ' -f1; }
pin=$(thumbprint leaf.pem)
other_pin=$(thumbprint other.pem)

cp "$probe" unsigned.exe
osslsigncode sign -certs leaf.pem -key leaf.key -n zorvekagent-updater -in unsigned.exe \
  -out signed.exe >/dev/null
osslsigncode sign -certs other.pem -key other.key -n zorvekagent-updater -in unsigned.exe \
  -out impostor.exe >/dev/null
osslsigncode sign -certs leaf-crl.pem -key leaf.key -n zorvekagent-updater -in unsigned.exe \
  -out unknown-revocation.exe >/dev/null
cp signed.exe altered.exe
printf '\x90' | dd of=altered.exe bs=1 seek=4096 conv=notrunc 2>/dev/null

winpath() { echo "Z:${1//\//\\}"; }
fail=0
expect() {  # expect DESCRIPTION PATTERN FILE [PUBLISHER [THUMBPRINT...]]
  local got
  got=$(wine "$probe" signature "$(winpath "$tmp/$3")" "${@:4}" 2>/dev/null | tr -d '\r')
  if [[ $got =~ $2 ]]; then echo "ok   $1: $got"; else echo "FAIL $1: got '$got'"; fail=1; fi
}

expect "unsigned file is refused" '^error signature of .*unsigned\.exe: .+' unsigned.exe
expect "signed file, any publisher" '^ok$' signed.exe
expect "signed file, expected publisher" '^ok$' signed.exe "Zorvek Test Publisher"
expect "signed file, other publisher" \
  '^error .*signed by "Zorvek Test Publisher", not by "Zorvek Agent Updates"$' \
  signed.exe "Zorvek Agent Updates"
expect "altered after signing" '^error signature of .*altered\.exe: .+' altered.exe

# Pinned signer certificates: the name alone no longer decides.
expect "pinned: the pinned signer" '^ok$' signed.exe "" "$pin"
expect "pinned: one of several pins" '^ok$' signed.exe "" "$other_pin" "$pin"
expect "pinned: name and pin" '^ok$' signed.exe "Zorvek Test Publisher" "$pin"
expect "impostor without a pin (same name passes)" '^ok$' impostor.exe "Zorvek Test Publisher"
expect "impostor with the pin" \
  "^error signature of .*impostor\\.exe: signer certificate $other_pin is not a pinned updater signer\$" \
  impostor.exe "Zorvek Test Publisher" "$pin"
expect "pinned: unsigned" '^error signature of .*unsigned\.exe: .+' unsigned.exe "" "$pin"
expect "pinned: altered" '^error signature of .*altered\.exe: .+' altered.exe "" "$pin"
expect "revocation list unreachable: accepted" '^ok$' unknown-revocation.exe "" \
  "$(thumbprint leaf-crl.pem)"
exit $fail
