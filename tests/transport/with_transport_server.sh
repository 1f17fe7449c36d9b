#!/usr/bin/env bash
# Runs a test program beside the transport test server on loopback:
#   with_transport_server.sh SERVER [--wine] TEST [ARGS...]
# The test finds the server's endpoints through ZORVEK_TRANSPORT_INFO and trusts its CA
# through SSL_CERT_FILE; with --wine both are given as Windows paths and the test runs
# under Wine (in the prefix of the caller's WINEPREFIX).
set -euo pipefail
server=$1
shift
wine_mode=0
if [[ ${1:-} == --wine ]]; then
  wine_mode=1
  shift
fi
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$server" --info="$tmp/info" &
pid=$!
for _ in $(seq 300); do [[ -s $tmp/info ]] && break; sleep 0.1; done
[[ -s $tmp/info ]] || { echo "with_transport_server.sh: the server did not start" >&2; exit 1; }
ca=$(awk '$1 == "ca" { print $2 }' "$tmp/info")

status=0
if ((wine_mode)); then
  winpath() { local p=${1//\//\\}; echo "Z:$p"; }
  ZORVEK_TRANSPORT_INFO=$(winpath "$tmp/info") SSL_CERT_FILE=$(winpath "$ca") \
    wine "$@" || status=$?
else
  ZORVEK_TRANSPORT_INFO=$tmp/info SSL_CERT_FILE=$ca "$@" || status=$?
fi
exit "$status"
