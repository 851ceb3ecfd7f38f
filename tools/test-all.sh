#!/usr/bin/env bash
# Checks that the folders depend one way, then builds the normal and the
# sanitizer (ASan+UBSan) configurations and runs every test (unit tests and
# end-to-end cases) in both.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== layers"
python3 tools/check-layers.py
jobs=$(nproc)
# The Release configuration is built and tested as well.  Every one builds
# the tests (a build directory configured without them gets them back) and
# treats warnings as errors.
common=(-G Ninja -DVELM_TESTS=ON -DVELM_WERROR=ON)
cmake -S . -B build "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-rel "${common[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-rel -j "$jobs"
cmake -S . -B build-asan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
echo "== tests, sanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure
echo "== tests, Release build"
ctest --test-dir build-rel -j "$jobs" --output-on-failure
echo "== tests, normal build"
ctest --test-dir build -j "$jobs" --output-on-failure
