#!/usr/bin/env python3
"""The benchmark suite: runs every workload through VELMSQL and through the
sqlite3 command-line program side by side and prints, for each, the times
of both and their ratio VELMSQL / sqlite3 last (below 1: VELMSQL is faster).

Workloads (row counts times --scale):
  insert             100,000 single-row INSERTs, unique index
  select             10,000 indexed point SELECTs on 100,000 rows
  scan               a condition without index over 500,000 rows
  order-1key-100k    ORDER BY one key, 100,000 rows (also -500k)
  order-2keys-100k   ORDER BY two keys, 100,000 rows (also -500k)
  join               two tables of 50,000 rows joined through an index
  join-noindex-5k    two tables of 5,000 rows joined without index (also -50k)
  delete             DELETE of half of 100,000 rows, unique index
  create-index       CREATE UNIQUE INDEX on 100,000 rows
  delete-dup         DELETE of half of 100,000 rows, non-unique index
                     (only when --only names it)
  delete-2keys-10k   DELETE of half the rows through a non-unique index of
                     2 keys, 10,000 rows (also -100k, -500k; only when named)
  update-10k         UPDATE of an unindexed column of every row, a unique
                     and a non-unique index (8 keys), 10,000 rows (also
                     -100k, -500k; only when named)
  update-noindex-10k as update-10k without indexes (also -100k, -500k; only
                     when named)
  insert-500k, select-500k, delete-500k, create-index-500k, join-500k
                     insert, select, delete and create-index on 500,000 rows
                     (select: 50,000 SELECTs), join of 500,000 x 500,000
                     rows (only when named)

The tables a workload starts from are made untimed; a workload that
changes them starts each run from a fresh copy.  sqlite3 runs with
journal_mode=OFF and synchronous=OFF, one transaction per statement.  The
runs of the two programs alternate; with --repeat N each line shows the
minimum and the median of N runs of each and the ratios of both.  Every run
is checked: both programs must print the same rows (and, after a change,
hold the same rows), or the suite stops.

    bench/suite.py [--velmsql build/VELMSQL] [--repeat 3] [--scale 1]
                   [--only WORKLOAD...] [--cpu] [--markdown] [--prepare DIR]

--only takes names or prefixes (--only order runs the four sorts);
--scale 0.05 --repeat 1 is a quick smoke run.  --prepare DIR runs nothing
but leaves, for each chosen workload, a directory with its starting tables
and the scripts of both programs, for profiling.  Build VELMSQL as Release
(or RelWithDebInfo) for figures worth keeping.
"""
import argparse
import dataclasses
import os
import shutil
import statistics
import sys
import tempfile

import bench_common
import change_bench
import index_bench
import insert_bench
import order_bench
import query_bench


def at_500k(make, scale, factor):
    """The workload `make` builds, with its table `factor` times as large
    (500,000 rows; a table holds at most 524,280), named NAME-500k and run
    only when named."""
    w = make(scale * factor)
    return dataclasses.replace(w, name=w.name + "-500k", extra=True)


def all_workloads(scale):
    return ([insert_bench.insert(scale), index_bench.lookup(scale), query_bench.scan(scale)]
            + order_bench.workloads(scale)
            + [index_bench.join(scale)] + query_bench.joins_without_index(scale)
            + [query_bench.delete(scale), index_bench.create_index(scale),
               query_bench.delete_duplicates(scale)] + change_bench.workloads(scale)
            + [at_500k(insert_bench.insert, scale, 5), at_500k(index_bench.lookup, scale, 5),
               at_500k(index_bench.join, scale, 10), at_500k(query_bench.delete, scale, 5),
               at_500k(index_bench.create_index, scale, 5)])


def chosen(workloads, only):
    """The workloads --only names, in full or by a prefix; an extra workload
    only when named in full, and never by default."""
    if not only:
        return [w for w in workloads if not w.extra]
    picked = [w for w in workloads
              if w.name in only or (not w.extra and any(w.name.startswith(o) for o in only))]
    unknown = [o for o in only if not any(w.name.startswith(o) for w in workloads)]
    if unknown:
        sys.exit("no workload named %s (known: %s)"
                 % (", ".join(unknown), ", ".join(w.name for w in workloads)))
    return picked


def fresh_copy(source, target):
    if os.path.exists(target):
        shutil.rmtree(target)
    shutil.copytree(source, target)
    return target


def write_scripts(w, directory):
    """Writes velm.sql and lite.sql, the timed statements of both programs."""
    velm_script = os.path.join(directory, "velm.sql")
    lite_script = os.path.join(directory, "lite.sql")
    with open(velm_script, "w") as f:
        f.write(w.velm)
    with open(lite_script, "w") as f:
        f.write(bench_common.PRAGMAS + w.lite)
    return velm_script, lite_script


def prepare(ctx, workloads, target):
    """Leaves one directory per workload in target, holding the tables a run
    starts from and both scripts, for profiling a workload by hand."""
    os.makedirs(target, exist_ok=True)
    for w in workloads:
        directory = fresh_copy(w.start(ctx), os.path.join(target, w.name))
        write_scripts(w, directory)
        print("cd %s && %s -d '|' < velm.sql > /dev/null    # sqlite3: %s %s < lite.sql"
              % (directory, ctx.velmsql, ctx.sqlite3, bench_common.LITE_DB))


def run_workload(ctx, w, repeat):
    """Returns the (wall-clock, CPU, peak MiB) of the runs of VELMSQL and of sqlite3."""
    scripts = os.path.join(ctx.work, "scripts-" + w.name)
    os.mkdir(scripts)
    velm_script, lite_script = write_scripts(w, scripts)
    start = w.start(ctx)
    velm_out = os.path.join(scripts, "velm.out")
    lite_out = os.path.join(scripts, "lite.out")
    velm_argv = [ctx.velmsql, "-d", "|"]
    lite_argv = [ctx.sqlite3, bench_common.LITE_DB]
    velm_times, lite_times = [], []
    for run in range(repeat):
        where = fresh_copy(start, os.path.join(ctx.work, "run")) if w.changes else start
        velm_times.append(bench_common.timed_run(velm_argv, where, velm_script, velm_out))
        lite_times.append(bench_common.timed_run(lite_argv, where, lite_script, lite_out))
        with open(velm_out, "rb") as v, open(lite_out, "rb") as l:
            bench_common.same_rows("%s, run %d" % (w.name, run + 1), v.read(), l.read(),
                                   w.ordered, w.rows)
        for name in w.check_files:
            if not os.path.exists(os.path.join(where, name)):
                sys.exit("%s, run %d: VELMSQL left no %s" % (w.name, run + 1, name))
        if w.check_velm:
            bench_common.same_rows("%s, check after run %d" % (w.name, run + 1),
                                   ctx.velm(where, w.check_velm), ctx.lite(where, w.check_lite),
                                   False, w.check_rows)
    return velm_times, lite_times


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    bench_common.add_common_arguments(ap)
    ap.add_argument("--markdown", action="store_true",
                    help="also print the results as a Markdown table")
    ap.add_argument("--prepare", metavar="DIR",
                    help="only make each workload's tables and scripts in DIR/WORKLOAD, untimed")
    a = ap.parse_args()
    bench_common.set_sqlite_journal(a.sqlite_journal)
    if a.repeat < 1 or a.scale <= 0:
        sys.exit("--repeat must be at least 1 and --scale above 0")
    velmsql = bench_common.velmsql_path(a.velmsql)
    sqlite3 = bench_common.ensure_sqlite3()
    workloads = chosen(all_workloads(a.scale), a.only)
    if a.prepare:
        with tempfile.TemporaryDirectory(prefix="velm-bench-") as work:
            prepare(bench_common.Context(velmsql, sqlite3, work), workloads,
                    os.path.abspath(a.prepare))
        return
    clock = "CPU" if a.cpu else "wall-clock"
    print("%s seconds, %s of %d run%s each; ratio VELMSQL / sqlite3" % (
        clock, "minimum and median" if a.repeat > 1 else "one", a.repeat,
        "s" if a.repeat > 1 else ""), flush=True)
    results = []
    with tempfile.TemporaryDirectory(prefix="velm-bench-") as work:
        ctx = bench_common.Context(velmsql, sqlite3, work)
        for w in workloads:
            velm, lite = run_workload(ctx, w, a.repeat)
            wall = summary([t[0] for t in velm], [t[0] for t in lite])
            cpu = summary([t[1] for t in velm], [t[1] for t in lite])
            peak = (max(t[2] for t in velm), max(t[2] for t in lite))
            results.append((w, wall, cpu, peak))
            v_min, v_med, l_min, l_med = cpu if a.cpu else wall
            memory = "peak MiB %6.1f %6.1f" % peak
            if a.repeat > 1:
                print("%-17s VELMSQL %7.3f %7.3f   sqlite3 %7.3f %7.3f   %s   ratio %5.2f %5.2f"
                      % (w.name, v_min, v_med, l_min, l_med, memory, v_min / l_min,
                         v_med / l_med), flush=True)
            else:
                print("%-17s VELMSQL %7.3f   sqlite3 %7.3f   %s   ratio %5.2f"
                      % (w.name, v_min, l_min, memory, v_min / l_min), flush=True)
    if a.markdown:
        print()
        print("| workload | VELMSQL s, min / median | sqlite3 s, min / median | peak MiB, VELMSQL / sqlite3 | CPU ratio, min / median | ratio, min / median |")
        print("|---|---|---|---|---|---|")
        for w, wall, cpu, peak in results:
            v_min, v_med, l_min, l_med = wall
            print("| %s (`%s`) | %.3f / %.3f | %.3f / %.3f | %.1f / %.1f | %.2f / %.2f | %.2f / %.2f |"
                  % (w.title, w.name, v_min, v_med, l_min, l_med, peak[0], peak[1],
                     cpu[0] / cpu[2], cpu[1] / cpu[3], v_min / l_min, v_med / l_med))


def summary(velm, lite):
    """Minimum and median of the VELMSQL times, then of the sqlite3 times."""
    return min(velm), statistics.median(velm), min(lite), statistics.median(lite)

if __name__ == "__main__":
    main()
