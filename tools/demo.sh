#!/usr/bin/env bash
# Runs the bundled example script with VELMSQL in a fresh scratch directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "== VELMSQL -v -f examples/demo.sql (in $work)"
status=0
"$root/build/VELMSQL" -v -f "$root/examples/demo.sql" || status=$?
echo "== exit status $status"
if [ -x "$root/build/TALVOR" ]; then
  echo "== TALVOR"
  "$root/build/TALVOR" || true
fi
exit $status
