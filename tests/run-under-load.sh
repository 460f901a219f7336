#!/usr/bin/env bash
# Runs the whole-system suite several times in a row on a loaded machine: the
# host and its Chromium pinned to two CPUs while a busy loop runs on every core.
# Stops at the first failed run.
#
#   tests/run-under-load.sh [runs] [build folder] [test options...]
#
# WANDELCROFT_TEST_CPUS picks the host's CPUs (default 0,1); LOAD_LOOPS the
# number of busy loops (default: one a core).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
build=${2:-build}
shift $(($# < 2 ? $# : 2))
suite="$build/tests/wandelcroft_system_tests"
[ -x "$suite" ] || { echo "No $suite: build first" >&2; exit 2; }

export WANDELCROFT_TEST_CPUS=${WANDELCROFT_TEST_CPUS:-0,1}
loops=${LOAD_LOOPS:-$(nproc)}
# The loops end by themselves at the latest when every run has had ten minutes.
limit=$((runs * 600))

loop_pids=()
stop_loops() {
  for pid in "${loop_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait "${loop_pids[@]}" 2>/dev/null || true
}
trap stop_loops EXIT
for _ in $(seq "$loops"); do
  timeout "$limit" sh -c 'while :; do :; done' &
  loop_pids+=("$!")
done

for run in $(seq "$runs"); do
  echo "=== run $run of $runs: host on CPUs $WANDELCROFT_TEST_CPUS, $loops busy loops, load $(cut -d' ' -f1-3 /proc/loadavg)"
  if ! "$suite" "$@"; then
    echo "=== run $run of $runs failed"
    exit 1
  fi
done
echo "=== all $runs runs passed"
