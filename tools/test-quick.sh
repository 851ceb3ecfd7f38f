#!/usr/bin/env bash
# Builds the normal configuration (RelWithDebInfo, with the tests) in
# build/ and runs every test once: the quick check before a commit.
# tools/test-all.sh runs the same tests in the Release and sanitizer
# builds too, with warnings as errors, as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
python3 tools/check-layers.py
cmake -S . -B build -G Ninja -DVELM_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure
