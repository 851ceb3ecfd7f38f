#!/usr/bin/env python3
"""DELETE through a non-unique index with few distinct keys: VELMSQL against
the sqlite3 command-line program.

Both programs get the same table of N rows (100,000 by default): id
char(10), grp char(2), pad char(8), with a non-unique index on grp, which
takes only two values (alternating).  Two workloads, each timed as one
program run on a fresh copy of the table (best of --repeat):

  half    DELETE of the rows whose id is below the middle (half the rows,
          in record order);
  all     DELETE of every row.

Every deleted row's index entry is looked for among the entries of its key,
so this is the case where that search costs most.  The VELMSQL table's data
and bitmap files are written directly and its index is made by CREATE INDEX,
all untimed; a full SELECT checks the rows left after the last run.  sqlite3
runs with journal_mode=OFF and synchronous=OFF.  Prints both times and the
ratios VELMSQL / sqlite3 last.

    bench/delete_duplicates_bench.py [--velmsql build/VELMSQL] [--rows 100000] [--repeat 3]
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

COLUMNS = [("id", 10), ("grp", 2), ("pad", 8)]
VELM_FILES = ("t.scm", "t.dat", "t.bmp", "t.ix0")


def rows(n):
    for i in range(n):
        yield ("k%09d" % i, "g%d" % (i % 2), "p%d" % (i % 1000))


def field(text, width):
    return text.encode().ljust(width, b"\0")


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


def make_velm_table(velmsql, directory, n):
    ddl = "create table t (%s);\n" % ", ".join("%s char(%d)" % c for c in COLUMNS)
    run([velmsql], directory, ddl.encode())
    record_length = sum(w for _, w in COLUMNS)
    bitmap_bytes = (n + 7) // 8
    with open(os.path.join(directory, "t.dat"), "wb") as f:
        for row in rows(n):
            f.write(b"".join(field(v, w) for v, (_, w) in zip(row, COLUMNS)))
        f.write(b"\0" * record_length * (bitmap_bytes * 8 - n))
    bits = bytearray(b"\xff" * (n // 8))
    if n % 8:
        bits.append((0xFF << (8 - n % 8)) & 0xFF)
    with open(os.path.join(directory, "t.bmp"), "wb") as f:
        f.write(struct.pack("<HH", record_length, bitmap_bytes) + bits)
    run([velmsql], directory, b"create index 0 on t (grp);\n")


def make_lite_table(path, n):
    db = sqlite_module.connect(path)
    db.execute("create table t (%s)" % ", ".join("%s char(%d)" % c for c in COLUMNS))
    db.executemany("insert into t values (?, ?, ?)", rows(n))
    db.execute("create index t_grp on t (grp)")
    db.commit()
    db.close()


def restore(source, target, names):
    for name in names:
        shutil.copyfile(os.path.join(source, name), os.path.join(target, name))


def main():
    ap = argparse.ArgumentParser()
    bench_common.add_common_arguments(ap)
    ap.add_argument("--rows", type=int, default=100000)
    a = ap.parse_args()
    velmsql = bench_common.velmsql_path(a.velmsql)
    sqlite3 = bench_common.ensure_sqlite3()
    pragmas = b"PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\n"
    middle = "k%09d" % (a.rows // 2)
    work_loads = {
        "half": (('delete from t where id < "%s";\n' % middle).encode(),
                 pragmas + ("delete from t where id < '%s';\n" % middle).encode(),
                 a.rows - a.rows // 2),
        "all": (b'delete from t where id >= "k";\n',
                pragmas + b"delete from t where id >= 'k';\n", 0),
    }

    with tempfile.TemporaryDirectory(prefix="velm-bench-") as work:
        master = os.path.join(work, "master")
        run_dir = os.path.join(work, "run")
        os.mkdir(master)
        os.mkdir(run_dir)
        make_velm_table(velmsql, master, a.rows)
        make_lite_table(os.path.join(master, "bench.db"), a.rows)
        ratios = []
        print("rows: %d, non-unique index on a column of 2 values" % a.rows)
        for name, (velm_text, lite_text, left) in work_loads.items():
            velm_times, lite_times = [], []
            for _ in range(a.repeat):
                restore(master, run_dir, VELM_FILES)
                velm_times.append(timed([velmsql], run_dir, velm_text))
                restore(master, run_dir, ["bench.db"])
                lite_times.append(timed([sqlite3, "bench.db"], run_dir, lite_text))
            out = run([velmsql, "-nd", "-v"], run_dir, b"select * from t;\n")
            if (b"%06d: %d " % (1, left)) not in out:
                sys.exit("DELETE left the wrong rows: %r" % out[-200:])
            velm_best, lite_best = min(velm_times), min(lite_times)
            print("%-5s VELMSQL %.3f s (runs: %s)   sqlite3 %.3f s (runs: %s)" % (
                name, velm_best, ", ".join("%.3f" % t for t in velm_times),
                lite_best, ", ".join("%.3f" % t for t in lite_times)))
            ratios.append((name, velm_best / lite_best))
        print("ratio VELMSQL / sqlite3: " + ", ".join("%s %.2f" % r for r in ratios))


if __name__ == "__main__":
    main()
