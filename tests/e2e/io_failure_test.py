#!/usr/bin/env python3
"""Every open, read, write, close and length query of a table file fails in turn.

A script with a statement of every kind (CREATE TABLE and INDEX, INSERTs
that split index nodes, SELECT by key, a join with ORDER BY, UPDATE of every
row of a table without an index, UPDATE of a key and of a value, DELETE, CREATE INDEX over existing rows, DROP INDEX,
DROP TABLE) is run statement by statement.  For each statement, starting
from the files the clean run had before it, VELMSQL runs the statement again
and again with the N-th call of one kind on a table file failing
(io_fail_preload.cc), N = 1, 2, ... up to the number of such calls the clean
statement makes.  Every run must:
  - end with a status (never a signal), 0 or a code a statement reports, and
    with the report of that code on standard error when it is not 0;
  - close every table file it opened;
  - leave each table sound (table_check), or absent only where the table
    was absent before or after the clean statement; a sound table must open
    for a later SELECT;
  - when it reports success, leave the files exactly as the clean statement
    does (a failure swallowed must not change the result).
  - when an INSERT, UPDATE or DELETE fails, leave every file of the
    directory byte for byte as it was before the statement: the statement
    is undone whole.
Prints the number of runs, the failure points per kind and the codes seen.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from table_files import meaningful, restore, snapshot

KINDS = ("open", "read", "write", "close", "size")
TABLES = ("t", "u")
CHANGES = ("insert", "update", "delete")


def rows():
    # 60-byte unique keys: a node holds 14 entries, so these inserts split
    # leaves and the root of index 0.
    out = []
    for i in range(20):
        key = f"key{(i * 7) % 20:02d}".ljust(60, "k")
        out.append(f'insert into t values ("{key}", "v{i % 4}", "{i:02d}")')
    return out


STATEMENTS = (
    ['create table t (k char(60), v char(8), n char(4))',
     'create unique index 0 on t (k)',
     'create index 1 on t (v)']
    + rows()
    + ['create table u (v char(8), w char(8))',
       'insert into u values ("v1", "one")',
       'insert into u values ("v2", "two")',
       'select * from t where k = "key07' + "k" * 55 + '"',
       'select t.n, u.w from t, u where t.v = u.v order by t.n desc',
       'update u set w = ("zz")',
       'update t set v = ("v9") where v = "v3"',
       'update t set k = ("new") where n = "04"',
       'delete from t where v = "v1"',
       'create index 2 on t (n, v)',
       'insert into t values ("last", "v2", "99")',
       'drop index 2 on t',
       'drop table u'])

# Titles of the catalogue for the codes a failing statement may end with.
TITLES = {
    1: "ファイルオープンエラー", 2: "メモリが足りません", 3: "ディスクの容量が不足です",
    5: "データファイルが未オープンです", 6: "データファイルが満杯です",
    99: "エラー発生(NG)", 101: "索引ファイルオープンクローズエラー",
    102: "索引ファイル読み出しエラー", 103: "索引ファイル書き込みエラー",
}
TITLES.update({200 + n: f"例外{n:02d}" for n in range(1, 13)})


class Runner:
    def __init__(self, bin_dir, work):
        self.program = os.path.abspath(os.path.join(bin_dir, "VELMSQL"))
        self.check = os.path.abspath(os.path.join(bin_dir, "tests", "table_check"))
        self.preload = os.path.abspath(os.path.join(bin_dir, "tests", "libvelm_io_fail.so"))
        self.tmp = os.path.join(work, "tmp")
        self.report = os.path.join(work, "report")
        os.mkdir(self.tmp)

    def velmsql(self, directory, text, fail=None):
        # The sanitizer build's runtime is loaded before the preload.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = dict(os.environ, LD_PRELOAD=self.preload, VELM_IO_REPORT=self.report, TMP=self.tmp,
                   ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")
        env.pop("VELM_IO_FAIL", None)
        if fail:
            env["VELM_IO_FAIL"] = fail
        r = subprocess.run([self.program, "-v"], input=(text + ";\n").encode("cp932"),
                           cwd=directory, env=env, capture_output=True, timeout=60)
        report = {}
        with open(self.report) as f:
            for line in f:
                words = line.split()
                report[" ".join(words[:-1])] = int(words[-1])
        return r, report

    def states(self, directory):
        r = subprocess.run([self.check, *TABLES], cwd=directory, capture_output=True, timeout=60)
        states = {}
        for line in r.stdout.decode().splitlines():
            table, _, rest = line.partition(": ")
            states[table] = rest
        return states


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args = parser.parse_args()
    failures = []
    runs = 0
    points = {k: 0 for k in KINDS}
    codes = {}
    with tempfile.TemporaryDirectory() as work:
        runner = Runner(args.bin_dir, work)
        if not os.path.exists(runner.preload):
            print("skipped: no I/O-failure library in this build")
            return 0
        clean_dir = os.path.join(work, "clean")
        scratch = os.path.join(work, "scratch")
        os.mkdir(clean_dir)
        os.mkdir(scratch)
        for statement in STATEMENTS:
            before = snapshot(clean_dir)
            before_states = runner.states(clean_dir)
            for table, state in before_states.items():
                if state == "sound" and runner.velmsql(
                        clean_dir, f"select * from {table}")[0].returncode != 0:
                    print("a sound table does not open after:", statement)
                    return 1
            clean, counts = runner.velmsql(clean_dir, statement)
            if clean.returncode != 0:
                print("clean run failed:", statement, clean.returncode, clean.stderr)
                return 1
            after = meaningful(snapshot(clean_dir))
            unchanged = meaningful(before)
            after_states = runner.states(clean_dir)
            if any(not state.startswith(("sound", "absent")) for state in after_states.values()):
                print("the clean run leaves a damaged table:", statement, after_states)
                return 1
            for kind in KINDS:
                for n in range(1, counts["calls " + kind] + 1):
                    runs += 1
                    points[kind] += 1
                    where = f"{statement[:40]}... {kind} #{n}"
                    restore(before, scratch)
                    r, report = runner.velmsql(scratch, statement, f"{kind}:{n}")
                    codes[r.returncode] = codes.get(r.returncode, 0) + 1
                    if not report.get("injected"):
                        failures.append(f"{where}: the failure was not reached")
                    if report.get("open-at-exit"):
                        failures.append(f"{where}: {report['open-at-exit']} table files left open")
                    if r.returncode < 0 or r.returncode not in TITLES and r.returncode not in (0, 1):
                        failures.append(f"{where}: status {r.returncode} {r.stderr!r}")
                    elif r.returncode == 1 and not r.stderr.startswith(b"\n"):
                        # A SELECT reports its failures without a title.
                        failures.append(f"{where}: status 1 without a report")
                    elif r.returncode > 1 and statement.startswith("select"):
                        # A failed fetch: the code in the SELECT's own message.
                        fetch = f"\nＲＤＢ検索エラーです。({r.returncode})\n".encode("cp932")
                        if not r.stderr.startswith(fetch):
                            failures.append(f"{where}: status {r.returncode} without its report")
                    elif r.returncode > 1 and not r.stderr.startswith(
                            b"\n" + TITLES[r.returncode].encode("cp932") + b"\n"):
                        failures.append(f"{where}: status {r.returncode} without its report")
                    left = meaningful(snapshot(scratch))
                    if r.returncode == 0 and (left != after or r.stdout != clean.stdout):
                        failures.append(f"{where}: success reported, but the result differs")
                    if r.returncode != 0 and statement.startswith(CHANGES) and left != unchanged:
                        changed = sorted(name for name in set(left) | set(unchanged)
                                         if left.get(name) != unchanged.get(name))
                        failures.append(f"{where} (status {r.returncode}): failed, but changed "
                                        + ", ".join(changed))
                    if left == unchanged or left == after:
                        continue  # files the clean runs have checked already
                    states = runner.states(scratch)
                    for table in TABLES:
                        state = states.get(table, "?")
                        if state == "sound":
                            opened, _ = runner.velmsql(scratch, f"select * from {table}")
                            if opened.returncode != 0:
                                failures.append(f"{where}: {table} is sound but does not open")
                        elif state.startswith("absent") and (
                                before_states.get(table, "").startswith("absent") or
                                after_states.get(table, "").startswith("absent")):
                            pass
                        else:
                            failures.append(f"{where} (status {r.returncode}): {table} {state}")
    print(f"{runs} runs over {len(STATEMENTS)} statements; failure points per kind: {points}")
    print(f"statuses seen: {sorted(codes.items())}")
    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} faults")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
