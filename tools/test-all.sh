#!/usr/bin/env bash
# Checks that the folders depend one way, then builds the normal and the
# sanitizer (ASan+UBSan) configurations and runs every test (unit tests and
# end-to-end cases) in both.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== layers"
python3 tools/check-layers.py
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests, sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure
echo "== tests, normal build"
ctest --test-dir build -j "$jobs" --output-on-failure
