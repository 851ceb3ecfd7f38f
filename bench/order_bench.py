#!/usr/bin/env python3
"""ORDER BY benchmark: VELMSQL against the sqlite3 command-line program.

Both programs sort the same rows of a table t (k char(10), g char(8),
v char(20)) and print them to /dev/null: k is a random ten-digit key, g one
of 100 groups (so it has many ties), v a distinct text.  The queries:

    one key:     select k, g, v from t order by k
    ties:        select k, g, v from t order by g
    two keys:    select k, g, v from t order by g desc, k

over 100,000 and 500,000 rows (--rows).  VELMSQL's table is created by
VELMSQL and filled by writing its data and bitmap files directly, in the
formats VELMSQL itself writes (inserting 500,000 rows one statement at a
time would take longer than the benchmark); sqlite3's table is filled in
one transaction.  Each query runs --repeat times per program; the best
wall-clock time and the best CPU time (user + system) count.  Prints one
line per query and size with both programs' times and their ratios
VELMSQL / sqlite3, then the totals, the ratios last.

    bench/order_bench.py [--velmsql build/VELMSQL] [--rows 100000,500000] [--repeat 3]

Build VELMSQL as Release or RelWithDebInfo (the default build type).
"""
import argparse
import os
import random
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

import bench_common

COLUMNS = (("k", 10), ("g", 8), ("v", 20))
RECORD = sum(w for _, w in COLUMNS)
QUERIES = (
    ("one key", "select k, g, v from t order by k"),
    ("ties", "select k, g, v from t order by g"),
    ("two keys", "select k, g, v from t order by g desc, k"),
)


def rows_of(count):
    r = random.Random(20261215)
    for i in range(count):
        yield ("%010d" % r.randrange(10**10), "grp%03d" % r.randrange(100), "value %d" % i)


def field(text, width):
    b = text.encode("ascii")
    return b + b"\0" * (width - len(b))


def build_velm(exe, directory, count):
    """Creates t with VELMSQL, then writes its data and bitmap files: the
    records back to back, and a bitmap header (record length, bitmap bytes,
    both 16-bit little-endian) followed by one bit per record, all in use."""
    script = os.path.join(directory, "create.sql")
    with open(script, "w") as f:
        f.write("create table t (%s);\n" % ", ".join("%s char(%d)" % c for c in COLUMNS))
    subprocess.run([exe, "-f", script], cwd=directory, check=True)
    assert count % 8 == 0 and count // 8 <= 0xFFFF
    with open(os.path.join(directory, "t.dat"), "wb") as f:
        for row in rows_of(count):
            f.write(b"".join(field(t, w) for t, (_, w) in zip(row, COLUMNS)))
    with open(os.path.join(directory, "t.bmp"), "wb") as f:
        f.write(struct.pack("<HH", RECORD, count // 8) + b"\xff" * (count // 8))


def build_sqlite(path, count):
    db = sqlite3.connect(path)
    db.execute("create table t (%s)" % ", ".join("%s char(%d)" % c for c in COLUMNS))
    db.executemany("insert into t values (?, ?, ?)", rows_of(count))
    db.commit()
    db.close()


def best_time(args, cwd, repeat, env=None):
    """The best wall-clock time and the best CPU time (user + system) of
    `repeat` runs.  On a machine shared with other work the CPU time is the
    steadier figure."""
    best_wall = best_cpu = None
    for _ in range(repeat):
        start = time.perf_counter()
        p = subprocess.Popen(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=env)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.exit("%s failed (%d)" % (args[0], p.returncode))
        cpu = usage.ru_utime + usage.ru_stime
        best_wall = wall if best_wall is None else min(best_wall, wall)
        best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
    return best_wall, best_cpu


def same_rows(exe, lite, directory, env, query, count):
    """Both programs print the same multiset of rows (VELMSQL's with a blank
    between fields, sqlite3's with "|")."""
    script = os.path.join(directory, "q.sql")
    with open(script, "w") as f:
        f.write(query + ";\n")
    velm = subprocess.run([exe, "-f", script], cwd=directory, env=env, check=True,
                          stdout=subprocess.PIPE).stdout.decode().splitlines()
    other = subprocess.run([lite, os.path.join(directory, "lite.db"), query], check=True,
                           stdout=subprocess.PIPE).stdout.decode().splitlines()
    if len(velm) != count or sorted(velm) != sorted(l.replace("|", " ") for l in other):
        sys.exit("the programs disagree on: " + query)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    bench_common.add_common_arguments(ap)
    ap.add_argument("--rows", default="100000,500000")
    args = ap.parse_args()
    exe = bench_common.velmsql_path(args.velmsql)
    lite = bench_common.ensure_sqlite3()
    results = []
    for count in (int(n) for n in args.rows.split(",")):
        with tempfile.TemporaryDirectory(prefix="order-bench-") as directory:
            build_velm(exe, directory, count)
            build_sqlite(os.path.join(directory, "lite.db"), count)
            env = dict(os.environ, TMP=directory)
            for name, query in QUERIES:
                same_rows(exe, lite, directory, env, query, count)
                script = os.path.join(directory, "q.sql")
                with open(script, "w") as f:
                    f.write(query + ";\n")
                velm = best_time([exe, "-f", script], directory, args.repeat, env)
                other = best_time([lite, os.path.join(directory, "lite.db"), query], directory,
                                  args.repeat)
                results.append((count, name, velm, other))
                print("%7d rows  %-8s  wall: VELMSQL %6.3f s  sqlite3 %6.3f s  ratio %5.2f   "
                      "cpu: VELMSQL %6.3f s  sqlite3 %6.3f s  ratio %5.2f"
                      % (count, name, velm[0], other[0], velm[0] / other[0],
                         velm[1], other[1], velm[1] / other[1]), flush=True)
    wall = [sum(r[i][0] for r in results) for i in (2, 3)]
    cpu = [sum(r[i][1] for r in results) for i in (2, 3)]
    print("all queries: wall VELMSQL %.3f s, sqlite3 %.3f s; cpu VELMSQL %.3f s, sqlite3 %.3f s"
          % (wall[0], wall[1], cpu[0], cpu[1]))
    print("ratio VELMSQL / sqlite3: wall %.2f, cpu %.2f" % (wall[0] / wall[1], cpu[0] / cpu[1]))

if __name__ == "__main__":
    main()
