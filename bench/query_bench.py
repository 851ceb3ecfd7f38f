#!/usr/bin/env python3
"""Query benchmark: VELMSQL against the sqlite3 command-line program.

Both programs get the same table of N rows (200,000 by default):
id char(10), name char(20), grp char(2), val char(8), no index; grp
alternates between "0" and "1", val takes 50 values.  Two workloads run
side by side, each timed as one program run (best of --repeat):

  scan    SELECT * with a condition on val (no index; 1 row in 50 matches),
          output to /dev/null;
  delete  DELETE of every row whose grp is "0" (half the table), on a fresh
          copy of the table each time.

The VELMSQL table is made with CREATE TABLE, then its data and bitmap files
are written directly (every record in use); a full SELECT with -nd -v checks
the row count before timing, and again after the last DELETE.  sqlite3 runs with journal_mode=OFF and
synchronous=OFF and loads the rows untimed.  Prints both times and the
ratios VELMSQL / sqlite3 last.

    bench/query_bench.py [--velmsql build/VELMSQL] [--rows 200000] [--repeat 3]

Build VELMSQL as Release or RelWithDebInfo (the default build type).
"""
import argparse
import os
import shutil
import sqlite3 as sqlite_module
import struct
import subprocess
import sys
import tempfile
import time

import bench_common

COLUMNS = [("id", 10), ("name", 20), ("grp", 2), ("val", 8)]
VELM_FILES = ("t.scm", "t.dat", "t.bmp")


def rows(n):
    for i in range(n):
        yield ("k%09d" % i, "name of row %d" % i, str(i % 2), "v%03d" % (i * 7 % 50))


def field(text, width):
    return text.encode().ljust(width, b"\0")


def make_velm_table(velmsql, directory, n):
    ddl = "create table t (%s);\n" % ", ".join("%s char(%d)" % c for c in COLUMNS)
    run([velmsql], directory, ddl.encode())
    record_length = sum(w for _, w in COLUMNS)
    bitmap_bytes = (n + 7) // 8
    if bitmap_bytes > 65535:
        sys.exit("at most 524,280 rows fit in one table")
    with open(os.path.join(directory, "t.dat"), "wb") as f:
        for row in rows(n):
            f.write(b"".join(field(v, w) for v, (_, w) in zip(row, COLUMNS)))
        f.write(b"\0" * record_length * (bitmap_bytes * 8 - n))
    bits = bytearray(b"\xff" * (n // 8))
    if n % 8:
        bits.append((0xFF << (8 - n % 8)) & 0xFF)
    with open(os.path.join(directory, "t.bmp"), "wb") as f:
        f.write(struct.pack("<HH", record_length, bitmap_bytes) + bits)
    out = run([velmsql, "-nd", "-v"], directory, b"select * from t;\n")
    if (b"%06d: %d " % (1, n)) not in out:
        sys.exit("the VELMSQL table does not hold %d rows: %r" % (n, out))


def make_lite_table(path, n):
    db = sqlite_module.connect(path)
    db.execute("create table t (%s)" % ", ".join("%s char(%d)" % c for c in COLUMNS))
    db.executemany("insert into t values (?, ?, ?, ?)", rows(n))
    db.commit()
    db.close()


def run(args, cwd, stdin):
    p = subprocess.run(args, cwd=cwd, input=stdin, capture_output=True)
    if p.returncode != 0:
        sys.exit("%s failed (%d): %r" % (args[0], p.returncode, p.stderr[-500:]))
    return p.stdout


def timed(args, cwd, stdin):
    with open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        p = subprocess.run(args, cwd=cwd, input=stdin, stdout=sink, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("%s failed (%d): %r" % (args[0], p.returncode, p.stderr[-500:]))
    return elapsed


def restore(source, target, names):
    for name in names:
        shutil.copyfile(os.path.join(source, name), os.path.join(target, name))


def main():
    ap = argparse.ArgumentParser()
    bench_common.add_common_arguments(ap)
    ap.add_argument("--rows", type=int, default=200000)
    a = ap.parse_args()
    velmsql = bench_common.velmsql_path(a.velmsql)
    sqlite3 = bench_common.ensure_sqlite3()
    pragmas = b"PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\n"
    work_loads = {
        "scan": (b'select * from t where val = "v007";\n',
                 pragmas + b"select * from t where val = 'v007';\n"),
        "delete": (b'delete from t where grp = "0";\n',
                   pragmas + b"delete from t where grp = '0';\n"),
    }

    with tempfile.TemporaryDirectory(prefix="velm-bench-") as work:
        master = os.path.join(work, "master")
        run_dir = os.path.join(work, "run")
        os.mkdir(master)
        os.mkdir(run_dir)
        make_velm_table(velmsql, master, a.rows)
        make_lite_table(os.path.join(master, "bench.db"), a.rows)
        ratios = []
        print("rows: %d, record 40 bytes, no index" % a.rows)
        for name, (velm_text, lite_text) in work_loads.items():
            velm_times, lite_times = [], []
            for _ in range(a.repeat):
                restore(master, run_dir, VELM_FILES)
                velm_times.append(timed([velmsql], run_dir, velm_text))
                restore(master, run_dir, ["bench.db"])
                lite_times.append(timed([sqlite3, "bench.db"], run_dir, lite_text))
            if name == "delete":
                out = run([velmsql, "-nd", "-v"], run_dir, b"select * from t;\n")
                if (b"%06d: %d " % (1, a.rows - (a.rows + 1) // 2)) not in out:
                    sys.exit("DELETE left the wrong rows: %r" % out)
            velm_best, lite_best = min(velm_times), min(lite_times)
            print("%-7s VELMSQL %.3f s (runs: %s)   sqlite3 %.3f s (runs: %s)" % (
                name, velm_best, ", ".join("%.3f" % t for t in velm_times),
                lite_best, ", ".join("%.3f" % t for t in lite_times)))
            ratios.append((name, velm_best / lite_best))
        print("ratio VELMSQL / sqlite3: " + ", ".join("%s %.2f" % r for r in ratios))


if __name__ == "__main__":
    main()
