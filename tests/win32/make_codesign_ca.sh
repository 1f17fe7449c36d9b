#!/usr/bin/env bash
# A throwaway code-signing CA for the tests, made with OpenSSL:
#   make_codesign_ca.sh DIR
# DIR/ca.pem, ca.key           the CA ("Zorvek Test Code CA")
# DIR/publisher.pem, .key      a code-signing certificate it issued ("Zorvek Test Publisher")
# DIR/publisher.p12            the same as PKCS #12 with CA chain, password in p12-password
# DIR/publisher.sha256         its SHA-256 thumbprint as OpenSSL prints it (AB:CD:...)
# DIR/impostor.pem, .key       a certificate of the same name from another CA
# Nothing here is ever trusted by anything but the tests that use it.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
ca() {  # ca NAME
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
    -subj "/CN=Zorvek Test Code CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
leaf() {  # leaf NAME CA
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=Zorvek Test Publisher/O=Zorvek" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
    -days 30 -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
ca ca
leaf publisher ca
ca other-ca
leaf impostor other-ca
openssl rand -hex 12 >p12-password
openssl pkcs12 -export -inkey publisher.key -in publisher.pem -certfile ca.pem \
  -out publisher.p12 -passout file:p12-password
openssl x509 -in publisher.pem -noout -fingerprint -sha256 | sed 's/^.*=//' >publisher.sha256
