#!/usr/bin/env python3
"""VELMCSV against the sqlite3 command-line program: the import of a CSV
file of 200,000 rows into an empty table with a unique index, and the
export of that table, side by side; the ratio VELMCSV / sqlite3 printed
last on each line (below 1: VELMCSV is faster).

Workloads (row counts times --scale):
  csv-import   200,000 rows (the suite's table t: k char(10) distinct
               random digits, g, h, v) imported into t with a unique index
               on k: `VELMCSV import t` against sqlite3's `.import --csv`
  csv-export   the same 200,000 rows written as CSV with a header:
               `VELMCSV export t` against sqlite3's `.mode csv` SELECT

sqlite3 runs with journal_mode=OFF and synchronous=OFF, as in the suite.
Each import starts from a fresh copy of the empty tables; after every run
both tables must hold the same rows.  Both exports must hold the same
records in the same order.  With --repeat N
each line shows the minimum and the median of N runs of each and the
ratios of both.

    bench/csv_bench.py [--velmcsv build/VELMCSV] [--velmsql build/VELMSQL]
                       [--repeat 3] [--scale 1] [--cpu]
"""
import argparse
import csv
import io
import os
import statistics
import sys
import tempfile

import bench_common
import suite

ROWS = 200000
HEADER = ",".join(c for c, _ in bench_common.ROWS_COLUMNS)


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        f.write(HEADER + "\r\n")
        for row in rows:
            f.write(",".join(row) + "\r\n")


def csv_records(text):
    return list(csv.reader(io.StringIO(text.decode(), newline="")))


def empty_tables(ctx, directory):
    """t with its unique index on k in both programs, no rows."""
    columns = ", ".join("%s char(%d)" % c for c in bench_common.ROWS_COLUMNS)
    ctx.velm(directory, "create table t (%s);\ncreate unique index 0 on t (k);\n" % columns)
    ctx.lite(directory, "create table t (%s);\ncreate unique index t_k on t (k);\n" % columns)


def same_tables(ctx, where, what, count):
    """Exits unless both programs hold the same rows, `count` of them."""
    query = "select * from t;\n"
    bench_common.same_rows(what, ctx.velm(where, query),
                           ctx.lite(where, ".mode list\n.separator |\n" + query), False, count)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    bench_common.add_common_arguments(ap)
    ap.add_argument("--velmcsv", default=os.path.join(bench_common.HERE, "..", "build", "VELMCSV"))
    a = ap.parse_args()
    bench_common.set_sqlite_journal(a.sqlite_journal)
    if a.repeat < 1 or a.scale <= 0:
        sys.exit("--repeat must be at least 1 and --scale above 0")
    velmsql = bench_common.velmsql_path(a.velmsql)
    velmcsv = os.path.abspath(a.velmcsv)
    if not os.path.exists(velmcsv):
        sys.exit("no VELMCSV at %s (build it first, or pass --velmcsv)" % velmcsv)
    sqlite3 = bench_common.ensure_sqlite3()
    count = bench_common.scaled(ROWS, a.scale)
    clock = 1 if a.cpu else 0
    print("%s seconds, %s of %d run%s each; ratio VELMCSV / sqlite3" % (
        "CPU" if a.cpu else "wall-clock", "minimum and median" if a.repeat > 1 else "one",
        a.repeat, "s" if a.repeat > 1 else ""), flush=True)

    with tempfile.TemporaryDirectory(prefix="velm-csv-bench-") as work:
        ctx = bench_common.Context(velmsql, sqlite3, work)
        csv_path = os.path.join(work, "rows.csv")
        write_csv(csv_path, bench_common.rows_of(count))
        start = ctx.once("empty", lambda d: empty_tables(ctx, d))
        import_script = os.path.join(work, "import.sql")
        with open(import_script, "w") as f:
            f.write(bench_common.PRAGMAS + ".import --csv --skip 1 %s t\n" % csv_path)
        export_script = os.path.join(work, "export.sql")
        with open(export_script, "w") as f:
            f.write(".headers on\n.mode csv\nselect * from t;\n")

        times = {"csv-import": ([], []), "csv-export": ([], [])}
        out = os.path.join(work, "out")
        for run in range(a.repeat):
            where = suite.fresh_copy(start, os.path.join(work, "run"))
            times["csv-import"][0].append(
                bench_common.timed_run([velmcsv, "import", "t"], where, csv_path, out))
            times["csv-import"][1].append(
                bench_common.timed_run([sqlite3, bench_common.LITE_DB], where, import_script,
                                       out))
            same_tables(ctx, where, "csv-import, run %d" % (run + 1), count)
            times["csv-export"][0].append(
                bench_common.timed_run([velmcsv, "export", "t"], where, os.devnull, out))
            with open(out, "rb") as f:
                velm_text = f.read()
            times["csv-export"][1].append(
                bench_common.timed_run([sqlite3, bench_common.LITE_DB], where, export_script,
                                       out))
            with open(out, "rb") as f:
                lite_text = f.read()
            # Both in the order the rows were imported.  sqlite3 quotes more
            # fields (those with blanks), so the records are compared.
            if csv_records(velm_text) != csv_records(lite_text):
                sys.exit("csv-export, run %d: the programs wrote different rows" % (run + 1))

        for name, (velm, lite) in times.items():
            v = [t[clock] for t in velm]
            l = [t[clock] for t in lite]
            if a.repeat > 1:
                print("%-11s %d rows  VELMCSV %7.3f %7.3f   sqlite3 %7.3f %7.3f   ratio %5.2f %5.2f"
                      % (name, count, min(v), statistics.median(v), min(l), statistics.median(l),
                         min(v) / min(l), statistics.median(v) / statistics.median(l)))
            else:
                print("%-11s %d rows  VELMCSV %7.3f   sqlite3 %7.3f   ratio %5.2f"
                      % (name, count, v[0], l[0], v[0] / l[0]))


if __name__ == "__main__":
    main()
