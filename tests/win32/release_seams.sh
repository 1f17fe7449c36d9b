#!/usr/bin/env bash
# The release executable carries no test seam: the CA-file variable that test builds read
# (SSL_CERT_FILE, in the UTF-16 form our Windows call takes) is not in it, while the test
# build's executable has it, which shows the search works. The plain-text name is in both:
# it is the default of OpenSSL's certificate store in libcrypto, which never loads it here
# (TLS is Schannel's).
#   release_seams.sh RELEASE_EXE TEST_BUILD_EXE
set -euo pipefail
release=$1 test_build=$2
contains() {  # contains FILE ENCODING TEXT
  python3 - "$@" <<'PY'
import sys
path, encoding, text = sys.argv[1:4]
with open(path, "rb") as f:
    sys.exit(0 if text.encode(encoding) in f.read() else 1)
PY
}
fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
[[ -f $release ]] || { echo "FAIL no release executable at $release"; exit 1; }
check "the test build reads SSL_CERT_FILE" contains "$test_build" utf-16-le SSL_CERT_FILE
check "the release build does not (UTF-16)" bash -c '! "$@"' _ contains "$release" utf-16-le SSL_CERT_FILE
exit "$fail"
