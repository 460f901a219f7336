#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. The tests
# get a temporary folder of their own ($TMPDIR), which they must leave empty.
# With SANITIZE=1 it builds into build-sanitize/ with AddressSanitizer and
# UndefinedBehaviorSanitizer, and fails when any process of ours reports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build
options=()
if [ "${SANITIZE:-}" = 1 ]; then
    build=build-sanitize
    options=(-DWANDELCROFT_SANITIZE=ON)
    # Each report goes to a file named after its program and process, since
    # the host's and Chromium's output does not always reach the test's.
    reports="$PWD/$build/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    # Full stacks for each allocation, which the leak suppressions name.
    export ASAN_OPTIONS="log_path=$reports/report:log_exe_name=1:detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0"
    export UBSAN_OPTIONS="log_path=$reports/report:log_exe_name=1:print_stacktrace=1:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$PWD/scripts/leak-suppressions.txt:print_suppressions=0"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
cmake --build "$build" -j "$(nproc)"
tests_tmp="$(mktemp -d)"
status=0
TMPDIR="$tests_tmp" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=$?
if [ -n "$(ls -A "$tests_tmp")" ]; then
    echo "The tests left these in their temporary folder $tests_tmp:" >&2
    ls -lA "$tests_tmp" >&2
    status=1
fi
rm -rf "$tests_tmp"
if [ "${SANITIZE:-}" = 1 ] && [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
        echo "=== $report" >&2
        cat "$report" >&2
    done
    status=1
fi
exit "$status"
