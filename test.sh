#!/usr/bin/env bash
# Builds zovo and runs every test: the normal build, then the same tests
# under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer. The end-to-end tests fail on any sanitizer report of the
# server process.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
if [ "${ZOVO_SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZOVO_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$jobs"
  UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DZOVO_TSAN=ON >/dev/null
  cmake --build build-tsan -j"$jobs"
  ctest --test-dir build-tsan --output-on-failure -j"$jobs"
fi
