#!/usr/bin/env python3
"""A full disk refuses INSERT, UPDATE and CREATE INDEX with their codes.

VELMSQL runs with io_fail_preload.cc giving table files a disk of C free
1024-byte clusters: the free-space query reports C clusters of 1024 bytes,
and a write that needs more clusters than are left stores what fits and
fails (ENOSPC).  On a table with two indexes whose eight records are all in
use (the next INSERT grows the data file and splits both index roots) each
statement runs once for every
C from 0 up to the first C with which it succeeds:
  - INSERT and UPDATE are refused with 3 ("ディスクの容量が不足です") and leave
    every file byte for byte as it was;
  - CREATE INDEX fails with 208 (the index file not created), 103 (an index
    file write failed) or 211 (the new schema not written) and leaves the
    schema as it was;
  - after every run the table is sound (table_check) and opens;
  - the run that succeeds leaves what a run on an unlimited disk leaves.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from table_files import meaningful, restore, snapshot

# Keys of 54 bytes: a node holds 16 entries, so the 17th row splits the root
# of both indexes and also grows the data file by its next eight records.
ROWS = 16
SETUP = ["create table t (k char(54), v char(54))",
         "create unique index 0 on t (k)",
         "create index 1 on t (v)"] + [
    f'insert into t values ("{i:02d}{"k" * 52}", "{i % 3:02d}{"v" * 52}")' for i in range(ROWS)]

CASES = [
    # statement, codes of a refusal, files unchanged when refused
    (f'insert into t values ("{ROWS:02d}{"k" * 52}", "{ROWS:02d}{"v" * 52}")', {3}, True),
    ('update t set k = ("' + "u" * 54 + '") where k = "01' + "k" * 52 + '"', {3}, True),
    ('update t set v = ("v7") where v = "02' + "v" * 52 + '"', {3}, True),
    # The new schema image needs a cluster of its own (211 when it has none).
    ("create index 2 on t (v)", {103, 208, 211}, False),
]
TITLES = {3: "ディスクの容量が不足です", 103: "索引ファイル書き込みエラー", 208: "例外08",
          211: "例外11"}




def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args = parser.parse_args()
    velmsql = os.path.abspath(os.path.join(args.bin_dir, "VELMSQL"))
    check = os.path.abspath(os.path.join(args.bin_dir, "tests", "table_check"))
    preload = os.path.abspath(os.path.join(args.bin_dir, "tests", "libvelm_io_fail.so"))
    if not os.path.exists(preload):
        print("skipped: no I/O-failure library in this build")
        return 0

    def run(directory, text, clusters=None):
        # The sanitizer build's runtime is loaded before the preload.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = dict(os.environ, LD_PRELOAD=preload,
                   ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
        env.pop("VELM_IO_FREE_CLUSTERS", None)
        if clusters is not None:
            env["VELM_IO_FREE_CLUSTERS"] = str(clusters)
        return subprocess.run([velmsql], input=text.encode("cp932"), cwd=directory, env=env,
                              capture_output=True, timeout=60)

    failures = []
    seen = {}
    with tempfile.TemporaryDirectory() as work:
        setup = run(work, ";\n".join(SETUP) + ";\n")
        if setup.returncode != 0:
            print("setup failed:", setup.returncode, setup.stderr)
            return 1
        before = snapshot(work)
        for statement, refusals, unchanged in CASES:
            restore(before, work)
            if run(work, statement + ";\n").returncode != 0:
                print("clean run failed:", statement)
                return 1
            clean = snapshot(work)
            for clusters in range(0, 64):
                restore(before, work)
                r = run(work, statement + ";\n", clusters)
                where = f"{statement[:40]} with {clusters} free clusters"
                seen.setdefault(statement[:40], []).append(r.returncode)
                state = subprocess.run([check, "t"], cwd=work, capture_output=True)
                if state.returncode != 0:
                    failures.append(f"{where} (status {r.returncode}): {state.stdout.decode()}")
                elif run(work, "select * from t;\n").returncode != 0:
                    failures.append(f"{where}: the table does not open")
                if r.returncode == 0:
                    if snapshot(work) != clean:
                        failures.append(f"{where}: success, but not the result of a clean run")
                    break
                if r.returncode not in refusals:
                    failures.append(f"{where}: status {r.returncode} {r.stderr!r}")
                elif not r.stderr.startswith(b"\n" + TITLES[r.returncode].encode("cp932") + b"\n"):
                    failures.append(f"{where}: status {r.returncode} without its report")
                after = snapshot(work)
                if unchanged and meaningful(after) != meaningful(before):
                    failures.append(f"{where}: refused, but files changed")
                if not unchanged and after["t.scm"] != before["t.scm"]:
                    failures.append(f"{where}: failed, but the schema changed")
            else:
                failures.append(f"{statement[:40]}: no run succeeded")
    for statement, statuses in seen.items():
        print(f"{statement}: statuses by free clusters {statuses}")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
