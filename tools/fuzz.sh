#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build-fuzz and runs each
# for the given number of seconds (default 30) on a copy of its committed seed
# corpus, so new inputs found during the run stay out of the repository.
# A dictionary fuzz/<target>.dict, where there is one, is given to the run.
#   tools/fuzz.sh [seconds] [target ...]
# A target that crashes, leaks, runs out of memory or exceeds the per-input
# time limit fails the script: its report is shown and the input that caused
# it is kept in build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-30}
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELM_FUZZ=ON -DVELM_SANITIZE=ON -DVELM_TESTS=OFF -DVELM_WERROR=ON >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cc; do
    [ -e "$src" ] || continue
    targets+=("$(basename "$src" .cc)")
  done
fi
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
failed=()
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  log=$(mktemp)
  artifacts="$root/build-fuzz/artifacts/$t"
  mkdir -p "$artifacts"
  if [ -d "fuzz/corpus/$t" ]; then cp -r "fuzz/corpus/$t/." "$work/"; fi
  echo "== $t, ${seconds} s"
  # The run's own status decides; the log is filtered only afterwards.
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [ -f "fuzz/$t.dict" ]; then options+=(-dict="$root/fuzz/$t.dict"); fi
  status=0
  (cd "$work" && "$root/build-fuzz/fuzz/$t" "${options[@]}" "$work" >"$log" 2>&1) || status=$?
  grep -E 'stat::number_of_executed_units|^Done' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $t failed (status $status); its report:"
    # From the first sanitizer or libFuzzer error line to the end of the log.
    awk '/^==[0-9]+==ERROR|^==[0-9]+== ERROR|ERROR: libFuzzer|runtime error:|^SUMMARY/ {on=1} on' \
      "$log" | head -n 200
    echo "input kept in $artifacts/"
    failed+=("$t")
  fi
  rm -rf "$work" "$log"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed fuzz targets: ${failed[*]}"
  exit 1
fi
