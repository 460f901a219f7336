#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. The tests
# get a temporary folder of their own ($TMPDIR), which they must leave empty.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
tests_tmp="$(mktemp -d)"
status=0
TMPDIR="$tests_tmp" ctest --test-dir build --output-on-failure -j "$(nproc)" || status=$?
if [ -n "$(ls -A "$tests_tmp")" ]; then
    echo "The tests left these in their temporary folder $tests_tmp:" >&2
    ls -lA "$tests_tmp" >&2
    status=1
fi
rm -rf "$tests_tmp"
exit "$status"
