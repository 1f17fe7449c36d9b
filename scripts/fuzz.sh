#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, Clang with libFuzzer, ASan and UBSan) in build-fuzz/ and
# runs each in turn. Usage: scripts/fuzz.sh [seconds-per-target]   (default 600)
#   seconds > 0: fuzzes each target that long, one worker, starting from its seed corpus in
#                fuzz/corpus/<target>/; what it learns stays in build-fuzz/corpus/<target>/.
#   0:           runs every target over its stored seed corpus once (the CI check).
# ZORVEK_FUZZ_TARGETS="dsn utf16" limits the run to those targets.
# ZORVEK_FUZZ_JOBS=N runs up to N targets at once, each on one worker (default: the number
# of processors); the table comes out in target order either way.
# Prints per target the executions per second, the corpus size and whether anything was
# found; exits with 1 when any target found something (inputs in build-fuzz/findings/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
scripts/bootstrap.sh >/dev/null  # clang and its libFuzzer runtime
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;; esac
build=build-fuzz
clang=${ZORVEK_FUZZ_CLANG:-clang-16}

cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$clang" -DCMAKE_CXX_COMPILER="${clang/clang/clang++}" >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=()
if [ -n "${ZORVEK_FUZZ_TARGETS:-}" ]; then
  for t in $ZORVEK_FUZZ_TARGETS; do targets+=("$t"); done
else
  for src in fuzz/*_fuzz.cc; do t=$(basename "$src" .cc); targets+=("${t%_fuzz}"); done
fi

# Reports go to the log, and a sanitizer's report is a finding like a failed property.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

jobs=${ZORVEK_FUZZ_JOBS:-$(nproc)}
case "$jobs" in '' | *[!0-9]* | 0) echo "ZORVEK_FUZZ_JOBS must be a positive number" >&2; exit 2 ;; esac
for t in "${targets[@]}"; do
  [ -x "$build/${t}_fuzz" ] && [ -d "fuzz/corpus/$t" ] ||
    { echo "$t: no target or no seed corpus" >&2; exit 2; }
done

# Runs one target and writes its table row to $build/results/<target>.
run_target() {
  local t=$1 seeds=fuzz/corpus/$1 bin=$build/${1}_fuzz
  local findings=$build/findings/$t log=$build/logs/$t.log
  local status=0 inputs bytes execs result work
  mkdir -p "$findings" "$(dirname "$log")"
  rm -f "$findings"/*
  if [ "$seconds" -eq 0 ]; then
    # Every stored input once; no mutation, nothing written.
    "$bin" -runs=0 -rss_limit_mb=2048 -artifact_prefix="$findings/" "$seeds" >"$log" 2>&1 ||
      status=$?
    inputs=$(find "$seeds" -type f | wc -l)
    bytes=$(find "$seeds" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
  else
    work=$build/corpus/$t
    mkdir -p "$work"
    "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1 || status=$?
    inputs=$(find "$work" -type f | wc -l)
    bytes=$(find "$work" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')
  fi
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  [ -n "$execs" ] || execs=$(grep -o 'exec/s: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
    result="FOUND (exit $status; see $log and $findings/)"
  else
    result="nothing found"
  fi
  printf '%-20s %10s %8s %10s %s\n' "$t" "${execs:--}" "$inputs" "$bytes" "$result" \
    >"$build/results/$t"
}

rm -rf "$build/results"
mkdir -p "$build/results"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait || true

found=0
printf '%-20s %10s %8s %10s %s\n' target exec/s inputs bytes result
for t in "${targets[@]}"; do
  if [ -s "$build/results/$t" ]; then
    cat "$build/results/$t"
    grep -q 'nothing found$' "$build/results/$t" || found=1
  else
    printf '%-20s %10s %8s %10s %s\n' "$t" - - - "FOUND (the run left no result)"
    found=1
  fi
done
exit "$found"
