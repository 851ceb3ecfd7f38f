#!/usr/bin/env bash
# Runs the bundled example script with VELMSQL (progress lines, and result
# headers of table and column names) in a fresh scratch directory,
# then TALVOR on the tables it made.  The programs write Shift-JIS (CP932);
# the demo converts their output to UTF-8 for the terminal.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
echo "== VELMSQL -v -dn -f examples/demo.sql"
"$root/build/VELMSQL" -v -dn -f "$root/examples/demo.sql" 2>&1 | iconv -f CP932 -t UTF-8
status=${PIPESTATUS[0]}
echo "== exit status $status"
echo "== TALVOR"
"$root/build/TALVOR" 2>&1 | iconv -f CP932 -t UTF-8
echo "== exit status ${PIPESTATUS[0]}"
exit "$status"
