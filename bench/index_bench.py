#!/usr/bin/env python3
"""Index benchmark: VELMSQL against the sqlite3 command-line program.

Two workloads run side by side, each timed as one program run (best of
--repeat), with the tables loaded beforehand (untimed):

  lookup  10,000 single-row SELECTs by an indexed key on a table of 100,000
          rows: t (id char(10) under a unique index, val char(20)); the keys
          asked for are drawn at random (fixed seed) from the table's keys;
  join    a two-table join of 50,000 rows each, a (id char(10), v char(10))
          and b (id char(10) under an index, w char(10)), every a row
          matching one b row: select a.v, b.w from a, b where a.id = b.id,
          b searched through its index for each row of a.

Output goes to /dev/null; the row counts are checked once before timing.
sqlite3 runs with journal_mode=OFF and synchronous=OFF.  Prints both times
and the ratios VELMSQL / sqlite3 last.

    bench/index_bench.py [--velmsql build/VELMSQL] [--repeat 3]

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

LOOKUP_ROWS = 100000
LOOKUPS = 10000
JOIN_ROWS = 50000


def write(path, lines):
    with open(path, "w") as f:
        f.writelines(line + "\n" for line in lines)


def make_scripts(work):
    rng = random.Random(777)
    order = list(range(LOOKUP_ROWS))
    rng.shuffle(order)
    keys = ["k%09d" % n for n in order]
    asked = [rng.choice(keys) for _ in range(LOOKUPS)]
    join_keys = ["j%09d" % n for n in range(JOIN_ROWS)]
    a_order = join_keys[:]
    b_order = join_keys[:]
    rng.shuffle(a_order)
    rng.shuffle(b_order)

    velm_load = ["create table t (id char(10), val char(20))", "create unique index 0 on t (id)",
                 "create table a (id char(10), v char(10))",
                 "create table b (id char(10), w char(10))", "create index 0 on b (id)"]
    velm_load += ['insert into t values ("%s", "value %s")' % (k, k) for k in keys]
    velm_load += ['insert into a values ("%s", "v%s")' % (k, k[-6:]) for k in a_order]
    velm_load += ['insert into b values ("%s", "w%s")' % (k, k[-6:]) for k in b_order]
    lite_load = ["PRAGMA journal_mode=OFF;", "PRAGMA synchronous=OFF;", "BEGIN;",
                 "create table t (id char(10), val char(20));",
                 "create unique index t_id on t (id);",
                 "create table a (id char(10), v char(10));",
                 "create table b (id char(10), w char(10));", "create index b_id on b (id);"]
    lite_load += ["insert into t values ('%s', 'value %s');" % (k, k) for k in keys]
    lite_load += ["insert into a values ('%s', 'v%s');" % (k, k[-6:]) for k in a_order]
    lite_load += ["insert into b values ('%s', 'w%s');" % (k, k[-6:]) for k in b_order]
    lite_load += ["COMMIT;"]
    write(os.path.join(work, "velm_load.sql"), [s + ";" for s in velm_load])
    write(os.path.join(work, "lite_load.sql"), lite_load)

    write(os.path.join(work, "velm_lookup.sql"),
          ['select val from t where id = "%s";' % k for k in asked])
    write(os.path.join(work, "lite_lookup.sql"),
          ["select val from t where id = '%s';" % k for k in asked])
    write(os.path.join(work, "velm_join.sql"), ["select a.v, b.w from a, b where a.id = b.id;"])
    write(os.path.join(work, "lite_join.sql"), ["select a.v, b.w from a, b where a.id = b.id;"])


def run(args, cwd, stdin_path, stdout=subprocess.DEVNULL):
    with open(stdin_path, "rb") as stdin:
        start = time.perf_counter()
        p = subprocess.run(args, cwd=cwd, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit("%s failed (%d): %r" % (args[0], p.returncode, p.stderr[-500:]))
    return elapsed, p.stdout


def count_lines(args, cwd, stdin_path):
    _, out = run(args, cwd, stdin_path, subprocess.PIPE)
    return out.count(b"\n")


def main():
    ap = argparse.ArgumentParser()
    bench_common.add_common_arguments(ap)
    a = ap.parse_args()
    velmsql = bench_common.velmsql_path(a.velmsql)
    sqlite3 = bench_common.ensure_sqlite3()

    with tempfile.TemporaryDirectory(prefix="velm-bench-") as work:
        make_scripts(work)
        velm = [velmsql]
        lite = [sqlite3, "bench.db"]
        run(velm, work, os.path.join(work, "velm_load.sql"))
        run(lite, work, os.path.join(work, "lite_load.sql"))
        results = []
        for name, rows in (("lookup", LOOKUPS), ("join", JOIN_ROWS)):
            vs = os.path.join(work, "velm_%s.sql" % name)
            ls = os.path.join(work, "lite_%s.sql" % name)
            for args, script in ((velm, vs), (lite, ls)):
                got = count_lines(args, work, script)
                if got != rows:
                    sys.exit("%s %s: %d rows, %d expected" % (args[0], name, got, rows))
            vt = min(run(velm, work, vs)[0] for _ in range(a.repeat))
            lt = min(run(lite, work, ls)[0] for _ in range(a.repeat))
            results.append((name, vt, lt))
        print("lookup: %d single-row SELECTs by a unique char(10) key, %d rows" %
              (LOOKUPS, LOOKUP_ROWS))
        print("join:   %d rows joined with %d through an index" % (JOIN_ROWS, JOIN_ROWS))
        for name, vt, lt in results:
            print("%-7s VELMSQL %.3f s   sqlite3 %.3f s" % (name + ":", vt, lt))
        for name, vt, lt in results:
            print("ratio VELMSQL / sqlite3 %s: %.2f" % (name, vt / lt))


if __name__ == "__main__":
    main()
