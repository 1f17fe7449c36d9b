#!/usr/bin/env bash
# DownloadFile against `curl -o` on the same loopback HTTPS server: a file of at least 1 GiB
# (sparse, so it costs no disk to make) served by the reference distribution site with
# --dist-file. Prints wall time, throughput and peak resident memory of both clients, as
# /usr/bin/time -v measures them.
# Usage: bench/download_bench.sh [build-dir] [size, as for truncate -s; default 1G] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size=${2:-1G}
runs=${3:-3}
port=${ZORVEK_BENCH_PORT:-38444}

command -v /usr/bin/time >/dev/null || scripts/bootstrap.sh
cmake --build "$build" -j2 --target download_bench zorvek-refservices >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

truncate -s "$size" "$work/payload.bin"
bytes=$(stat -c %s "$work/payload.bin")
"$build/tools/refservices/zorvek-refservices" --enroll-port=0 --ingest-port=0 \
  --dist-port="$port" --dist-file="$work/payload.bin" \
  --ca-file="$work/ca.pem" --ready-file="$work/ready" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || { cat "$work/server.log"; exit 1; }
export SSL_CERT_FILE="$work/ca.pem"
url="https://localhost:$port/windows/zorvekagent/quality/zorvekagent-updater.exe"

# name, then the command; prints "name seconds MiB/s peak-KiB"
measure() {
  local name=$1
  shift
  rm -f "$work/out.bin"
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  local got
  got=$(stat -c %s "$work/out.bin")
  [ "$got" -eq "$bytes" ] || { echo "$name wrote $got bytes, expected $bytes" >&2; exit 1; }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt" |
    awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  awk -v n="$name" -v w="$wall" -v b="$bytes" -v r="$rss" \
    'BEGIN { printf "%-13s %8.2f s %9.1f MiB/s %9d KiB peak RSS\n", n, w, b / 1048576 / w, r }'
}

echo "payload: $bytes bytes from $url"
for i in $(seq "$runs"); do
  measure DownloadFile "$build/bench/download_bench" "$work/out.bin" "$url"
  measure "curl -o" curl -sS --fail --cacert "$work/ca.pem" -o "$work/out.bin" "$url"
done
