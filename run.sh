#!/usr/bin/env bash
# Builds zovo and starts it on the sample settings (port 1119, spool in examples/spool).
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zovo
exec ./build/zovo examples/zovo.rc
