#!/usr/bin/env bash
# Installs what is missing, builds the program and its plug-in and starts the system on 127.0.0.1:8080.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target wandelcroft
# Further arguments go to wandelcroft, after the default listen address
# (a later --ovra-opt-http-listen-addr is refused as given twice: pass
# LISTEN=IP:PORT instead). Ctrl+C shuts it down in order.
exec build/bin/wandelcroft --ovra-opt-http-listen-addr="${LISTEN:-127.0.0.1:8080}" "$@"
