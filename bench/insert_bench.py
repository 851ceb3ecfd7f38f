#!/usr/bin/env python3
"""INSERT benchmark: VELMSQL against the sqlite3 command-line program.

Both programs run the same workload from a script file: a table with a
char(10) key under a unique index and a char(20) value, then N single-row
INSERT statements (100,000 by default) with distinct keys in a shuffled,
reproducible order.  sqlite3 runs with journal_mode=OFF and synchronous=OFF
and, as by default, one transaction per statement.  Prints both wall-clock
times (best of --repeat runs) and their ratio VELMSQL / sqlite3.

    bench/insert_bench.py [--velmsql build/VELMSQL] [--rows 100000] [--repeat 3]

Build VELMSQL as Release or RelWithDebInfo (the default build type).
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import bench_common


def keys(rows):
    order = list(range(rows))
    random.Random(4242).shuffle(order)
    return ["k%09d" % n for n in order]


def write_scripts(directory, rows):
    velm = os.path.join(directory, "velm.sql")
    lite = os.path.join(directory, "lite.sql")
    ks = keys(rows)
    with open(velm, "w") as f:
        f.write("create table t (id char(10), val char(20));\n")
        f.write("create unique index 0 on t (id);\n")
        for k in ks:
            f.write('insert into t values ("%s", "value of %s");\n' % (k, k))
    with open(lite, "w") as f:
        f.write("PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\n")
        f.write("create table t (id char(10), val char(20));\n")
        f.write("create unique index t_id on t (id);\n")
        for k in ks:
            f.write("insert into t values ('%s', 'value of %s');\n" % (k, k))
    return velm, lite


def timed(args, cwd, stdin_path=None):
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        p = subprocess.run(args, cwd=cwd, stdin=stdin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    finally:
        if stdin_path:
            stdin.close()
    if p.returncode != 0:
        sys.exit("%s failed (%d): %s" % (args[0], p.returncode, p.stderr[-500:]))
    return elapsed


def clean(directory, keep):
    for name in os.listdir(directory):
        if name not in keep:
            os.remove(os.path.join(directory, name))


def main():
    ap = argparse.ArgumentParser()
    bench_common.add_common_arguments(ap)
    ap.add_argument("--rows", type=int, default=100000)
    a = ap.parse_args()
    velmsql = bench_common.velmsql_path(a.velmsql)
    sqlite3 = bench_common.ensure_sqlite3()

    with tempfile.TemporaryDirectory(prefix="velm-bench-") as work:
        velm_sql, lite_sql = write_scripts(work, a.rows)
        scripts = {"velm.sql", "lite.sql"}
        velm_times, lite_times = [], []
        for _ in range(a.repeat):
            clean(work, scripts)
            velm_times.append(timed([velmsql, "-f", "velm.sql"], work))
            clean(work, scripts)
            lite_times.append(timed([sqlite3, "bench.db"], work, lite_sql))
        velm_best, lite_best = min(velm_times), min(lite_times)
        print("rows:     %d single-row INSERTs, unique char(10) index" % a.rows)
        print("VELMSQL:  %.3f s  (runs: %s)" % (velm_best, ", ".join("%.3f" % t for t in velm_times)))
        print("sqlite3:  %.3f s  (runs: %s)" % (lite_best, ", ".join("%.3f" % t for t in lite_times)))
        print("ratio VELMSQL / sqlite3: %.2f" % (velm_best / lite_best))


if __name__ == "__main__":
    main()
