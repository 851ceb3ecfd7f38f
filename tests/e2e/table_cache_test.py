#!/usr/bin/env python3
"""Tables kept open between the statements of a VELMSQL run.

1. A long script over several tables, with CREATE/DROP of tables and
   indexes between INSERT, UPDATE, DELETE and SELECT, is fed to VELMSQL one
   statement at a time.  As soon as a statement's progress line appears (its
   changes must be in the files by then), every file of the working
   directory is taken.  The run with the table cache on must show exactly
   the files, after every statement, and the output of the run with
   VELM_TABLE_CACHE=0.
2. Two runs work on one table in turn: run A keeps the table open between
   its statements while run B changes it; A must see B's changes and never
   write over them, and the files must end as one uncached run of the same
   statements leaves them.
3. Two runs update one row in turn, each right after the other's progress
   line, to values of the same length: the files keep their sizes and the
   changes come within one tick of a coarse clock; each run must show the
   other's last value.
4. Other programs change the table between two statements of a run: another
   VELMSQL run, a copy renamed over the files, a restore of earlier files
   with cp, earlier bytes written back in place, a change of mode.  The run
   must show (and keep) what the files then hold, as a run without the
   cache does.
5. A name that comes to lead to another table (a symbolic link pointed
   elsewhere, a directory renamed) leads the run to that table.
6. Another run changes the table while run A is stopped between statements
   (Ctrl-Z).

The journals (".jnl") are compared by what they mean (table_files.py).

Prints "N passed, M failed"; exit status 1 on failure.
"""
import argparse
import os
import pty
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from table_files import meaningful  # noqa: E402

PROGRESS = re.compile(rb"(\d{6}): ")


class StepRun:
    """A VELMSQL -v run whose input is fed one statement at a time.  Its
    standard output is a terminal, so each progress line arrives as soon as
    the statement has ended."""

    def __init__(self, exe, cwd, cache_on=True, own_group=False):
        env = dict(os.environ)
        env["VELM_TABLE_CACHE"] = "1" if cache_on else "0"
        # The work files of ordered SELECTs go elsewhere than the tables.
        self.tmp = tempfile.TemporaryDirectory()
        env["TMP"] = self.tmp.name
        self.master, slave = pty.openpty()
        # In a process group of its own the run stops on SIGTSTP even where
        # this script's group is orphaned (as under a test runner), in
        # which the system discards the stop signals.
        self.proc = subprocess.Popen([exe, "-v"], stdin=subprocess.PIPE, stdout=slave,
                                     stderr=subprocess.PIPE, cwd=cwd, env=env,
                                     preexec_fn=os.setpgrp if own_group else None)
        os.close(slave)
        self.pending = b""
        self.early_err = b""  # standard error read when the run ended early
        self.count = 0

    def step(self, statement, timeout=20.0):
        """Runs one statement; returns its output once its progress line is
        complete."""
        self.proc.stdin.write(statement.encode("cp932") + b";\n")
        self.proc.stdin.flush()
        self.count += 1
        want = b"%06d: " % self.count
        deadline = time.monotonic() + timeout
        while True:
            at = self.pending.find(want)
            if at >= 0:
                end = self.pending.find(b"\n", at)
                if end >= 0:
                    out, self.pending = self.pending[:end + 1], self.pending[end + 1:]
                    return out.replace(b"\r\n", b"\n")
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and not select.select(
                    [self.master], [], [], 0)[0]:
                self.early_err += self.proc.stderr.read()
                raise RuntimeError("no progress line for %r: %r %r" %
                                   (statement, self.pending, self.early_err))
            if select.select([self.master], [], [], min(left, 0.5))[0]:
                try:
                    self.pending += os.read(self.master, 65536)
                except OSError:
                    pass

    def finish(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:  # the run ended early
            pass
        rc = self.proc.wait(timeout=60)
        err = self.early_err + self.proc.stderr.read()
        os.close(self.master)
        self.tmp.cleanup()
        return rc, err


def snapshot(directory):
    files = {}
    for root, dirs, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                files[os.path.relpath(path, directory)] = f.read()
    return meaningful(files)


def long_script():
    """Statements over five tables with DDL between the row changes; enough
    rows for node splits, merges and reused free blocks, names given through
    a second path (a linked directory) as well."""
    rnd = random.Random(1313)
    s = []
    for n in range(1, 6):
        s.append("create table d/t%d (k char(6), g char(2), v char(12))" % n)
    s.append("create unique index 0 on d/t1 (k)")
    s.append("create index 1 on d/t1 (g, k)")
    s.append("create index 0 on d/t2 (g)")
    live = {n: [] for n in range(1, 6)}
    serial = 0

    def some_changes(count):
        nonlocal serial
        for _ in range(count):
            n = rnd.choice([1, 1, 1, 1, 2, 2, 3, 4, 5])
            name = rnd.choice(["d", "alias"]) + "/t%d" % n
            what = rnd.random()
            if what < 0.6 or not live[n]:
                serial += 1
                k = "%06d" % (serial * 7919 % 1000000)  # never the same key twice
                live[n].append(k)
                s.append('insert into %s values ("%s", "%s", "value %d")' %
                         (name, k, "g%d" % rnd.randrange(4), serial))
            elif what < 0.75:
                k = live[n].pop(rnd.randrange(len(live[n])))
                s.append('delete from %s where k = "%s"' % (name, k))
            elif what < 0.82:
                bound = "g%d" % rnd.randrange(4)
                # Rows deleted here may still be named later: a change that
                # finds no row is no failure.
                s.append('delete from %s where g = "%s" and v matches "value .*3"' %
                         (name, bound))
            elif what < 0.92:
                k = rnd.choice(live[n])
                s.append('update %s set g, v = ("g%d", "new %d") where k = "%s"' %
                         (name, rnd.randrange(4), serial, k))
            elif what < 0.96 or not live[2]:
                s.append('select k, v from %s where g = "g%d" order by k' %
                         (name, rnd.randrange(4)))
            else:
                # A join that looks up the rows of d/t1 through its index
                # right after they were changed.
                s.append('select d/t2.k, d/t1.k, d/t1.v from d/t2, d/t1 '
                         'where d/t2.k = "%s" and d/t1.g = d/t2.g' % rnd.choice(live[2]))

    some_changes(320)
    s.append("create index 2 on d/t1 (v)")
    s.append("drop index 0 on d/t2")
    s.append("create unique index 0 on alias/t3 (k)")
    some_changes(240)
    s.append("drop index 2 on d/t1")
    s.append("drop table d/t4")
    s.append("create table d/t4 (k char(6), g char(2), v char(12))")
    s.append("create index 0 on d/t4 (g, k)")
    live[4] = []
    # The same table under two names, open twice in one statement.
    s.append('select * from d/t5, alias/t5 where g = "g1"')
    some_changes(160)
    s.append("drop table d/t5")
    s.append("create table d/t5 (k char(6), g char(2), v char(12))")
    live[5] = []
    some_changes(120)
    s.append("select * from d/t1 order by g, k")
    s.append("select * from d/t4 order by k")
    return s


def check_long_script(exe):
    statements = long_script()
    results = []
    for cache_on in (False, True):
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "d"))
            os.symlink("d", os.path.join(work, "alias"))
            run = StepRun(exe, work, cache_on)
            steps = []
            try:
                for statement in statements:
                    out = run.step(statement)
                    steps.append((out, snapshot(work)))
            finally:
                rc, err = run.finish()
            results.append((steps, rc, err))
    (plain, rc0, err0), (cached, rc1, err1) = results
    failures = []
    if rc0 != 0 or rc1 != 0 or err0 or err1:
        failures.append("runs ended with %d %r / %d %r" % (rc0, err0, rc1, err1))
    for i, (statement, a, b) in enumerate(zip(statements, plain, cached)):
        if a[0] != b[0]:
            failures.append("output differs after %r" % statement)
        if a[1] != b[1]:
            names = sorted(n for n in set(a[1]) | set(b[1]) if a[1].get(n) != b[1].get(n))
            failures.append("statement %d %r: files differ: %s" % (i + 1, statement, names))
        if failures:
            break
    return failures


def check_two_runs(exe):
    """A and B take turns on t; the same statements in one uncached run
    leave the same files and print the same rows."""
    plan = [
        ("A", 'create table t (k char(4), v char(8))'),
        ("A", 'create unique index 0 on t (k)'),
        ("A", 'insert into t values ("a1", "from A")'),
        ("B", 'insert into t values ("b1", "from B")'),
        ("A", 'insert into t values ("a2", "from A")'),
        ("B", 'update t set v = ("B was here") where k = "a2"'),
        ("A", 'select * from t order by k'),
        ("A", 'delete from t where k = "b1"'),
        ("B", 'insert into t values ("b2", "from B")'),
        ("B", 'insert into t values ("b3", "from B")'),
        ("A", 'insert into t values ("b2", "dup")'),  # refused only when A sees B's b2
    ]
    # The refused insert ends A; the plan stops there.
    failures = []
    with tempfile.TemporaryDirectory() as base:
        both = os.path.join(base, "both")
        one = os.path.join(base, "one")
        os.mkdir(both)
        os.mkdir(one)
        runs = {"A": StepRun(exe, both), "B": StepRun(exe, both)}
        outputs = []
        for who, statement in plan[:-1]:
            outputs.append(runs[who].step(statement))
        # A's last statement fails: its error ends run A.
        runs["A"].proc.stdin.write(plan[-1][1].encode() + b";\n")
        rc_a, err_a = runs["A"].finish()
        rc_b, err_b = runs["B"].finish()
        single = subprocess.run([exe, "-v"], input="".join(s + ";\n" for _, s in plan).encode(),
                                cwd=one, capture_output=True,
                                env=dict(os.environ, VELM_TABLE_CACHE="0"))
        if rc_a != 11 or b"\n" not in err_a:
            failures.append("A's duplicate key was not refused: %d %r" % (rc_a, err_a))
        if rc_b != 0 or err_b:
            failures.append("run B failed: %d %r" % (rc_b, err_b))
        if single.returncode != 11 or single.stderr != err_a:
            failures.append("uncached run differs: %d %r" % (single.returncode, single.stderr))
        expected_rows = [line for line in single.stdout.split(b"\n")
                         if not PROGRESS.match(line) and line]
        got_rows = [line for out in outputs for line in out.split(b"\n")
                    if not PROGRESS.match(line) and line]
        if got_rows != expected_rows or not got_rows:
            failures.append("rows differ: %r / %r" % (got_rows, expected_rows))
        a, b = snapshot(both), snapshot(one)
        if a != b:
            failures.append("files differ: %s" % sorted(n for n in set(a) | set(b)
                                                       if a.get(n) != b.get(n)))
    return failures


def run_plain(exe, cwd, script):
    """Another program: a VELMSQL run without the cache."""
    done = subprocess.run([exe], input=script.encode(), cwd=cwd, capture_output=True,
                          env=dict(os.environ, VELM_TABLE_CACHE="0"))
    if done.returncode != 0:
        raise RuntimeError("outside run failed: %r" % done.stderr)


TABLE_FILES = ("t.scm", "t.dat", "t.bmp", "t.ix0")


def read_files(directory):
    files = {}
    for name in TABLE_FILES:
        with open(os.path.join(directory, name), "rb") as f:
            files[name] = f.read()
    return files


def change_in_place(exe, directory, earlier):
    run_plain(exe, directory,
              'update t set v = ("outside") where k = "a2";\n'
              'insert into t values ("o1", "outside");\n')


def replace_by_rename(exe, directory, earlier):
    scratch = os.path.join(directory, "scratch")
    os.mkdir(scratch)
    for name in TABLE_FILES:
        shutil.copy2(os.path.join(directory, name), scratch)
    run_plain(exe, scratch,
              'delete from t where k = "a1";\ninsert into t values ("o2", "copy");\n')
    for name in TABLE_FILES:
        os.replace(os.path.join(scratch, name), os.path.join(directory, name))
    shutil.rmtree(scratch)  # the run's lock file stays behind


def restore_with_cp(exe, directory, earlier):
    """Copies the files of an earlier state back over the table with cp: the
    same files, opened and cut by another program that takes no lock."""
    saved = os.path.join(directory, "saved")
    os.mkdir(saved)
    for name, data in earlier.items():
        with open(os.path.join(saved, name), "wb") as f:
            f.write(data)
    subprocess.run(["cp"] + [os.path.join(saved, name) for name in TABLE_FILES] + [directory],
                   check=True)
    shutil.rmtree(saved)


def cut_back(exe, directory, earlier):
    """Writes the files of an earlier state over the same files, each cut
    to the earlier length."""
    for name, data in earlier.items():
        with open(os.path.join(directory, name), "r+b") as f:
            f.write(data)
            f.truncate(len(data))


def change_mode(exe, directory, earlier):
    for name in TABLE_FILES:
        os.chmod(os.path.join(directory, name), 0o444)


# Each change, and texts the select after it shows (or must not show) when
# the change is seen.
OUTSIDE_CHANGES = [
    ("changed in place", change_in_place, [b"outside", b"o1"], []),
    ("replaced by rename", replace_by_rename, [b"o2", b"copy"], [b"a1 "]),
    ("restored with cp", restore_with_cp, [b"a1"], [b"a2", b"a3"]),
    ("cut back", cut_back, [b"a1"], [b"a2", b"a3"]),
    ("mode changed", change_mode, [], []),
]


def check_outside_changes(exe):
    before = ['create table t (k char(4), v char(8))',
              'create unique index 0 on t (k)',
              'insert into t values ("a1", "first")']
    # Enough rows that the data file grows past its first eight records: a
    # kept table that missed a restore would write past the restored end.
    kept = ['insert into t values ("a2", "second")',
            'insert into t values ("a3", "third")'] + [
                'insert into t values ("b%d", "more")' % i for i in range(8)] + [
            'select * from t order by k']
    after = ['select * from t order by k',
             'insert into t values ("a4", "after")',
             'select * from t order by k']
    failures = []
    for what, change, shown, gone in OUTSIDE_CHANGES:
        results = []
        for cache_on in (True, False):
            with tempfile.TemporaryDirectory() as work:
                run = StepRun(exe, work, cache_on)
                outputs = []
                try:
                    for statement in before:
                        outputs.append(run.step(statement))
                    earlier = read_files(work)
                    for statement in kept:
                        outputs.append(run.step(statement))
                    change(exe, work, earlier)
                    for statement in after:
                        # A table made read-only ends the run of a user
                        # other than root at its next write.
                        try:
                            outputs.append(run.step(statement, timeout=5.0))
                        except (RuntimeError, BrokenPipeError):
                            outputs.append(b"(run ended)")
                            break
                finally:
                    rc, err = run.finish()
                results.append((outputs, rc, err, snapshot(work)))
        (cached, rc1, err1, files1), (plain, rc0, err0, files0) = results
        seen = cached[len(before) + len(kept)]
        if any(text not in seen for text in shown) or any(text in seen for text in gone):
            failures.append("%s: not seen: %r" % (what, seen))
        if (cached, rc1, err1) != (plain, rc0, err0):
            failures.append("%s: output differs from an uncached run: %r / %r" %
                            (what, cached[len(before) + len(kept):], plain[len(before) + len(kept):]))
        if files1 != files0:
            failures.append("%s: files differ from an uncached run" % what)
    return failures


def check_repointed_directory(exe):
    """cur/t and dir/t name the table of another directory after the name
    is pointed elsewhere."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for d, row in (("d1", "in d1"), ("d2", "in d2"), ("dir", "in dir"), ("new", "in new")):
            os.mkdir(os.path.join(work, d))
            run_plain(exe, work, 'create table %s/t (k char(4), v char(8));\n'
                                 'insert into %s/t values ("x", "%s");\n' % (d, d, row))
        os.symlink("d1", os.path.join(work, "cur"))
        run = StepRun(exe, work)
        try:
            outs = [run.step("select * from cur/t"), run.step("select * from dir/t")]
            os.symlink("d2", os.path.join(work, "cur.new"))
            os.replace(os.path.join(work, "cur.new"), os.path.join(work, "cur"))
            os.rename(os.path.join(work, "dir"), os.path.join(work, "old"))
            os.rename(os.path.join(work, "new"), os.path.join(work, "dir"))
            outs += [run.step("select * from cur/t"), run.step("select * from dir/t"),
                     run.step('insert into cur/t values ("y", "via cur")'),
                     run.step('insert into dir/t values ("y", "via dir")'),
                     run.step("select * from d1/t"), run.step("select * from d2/t"),
                     run.step("select * from old/t"), run.step("select * from dir/t")]
        finally:
            rc, err = run.finish()
    expected = [[b"in d1"], [b"in dir"], [b"in d2"], [b"in new"], [], [],
                [b"in d1"], [b"in d2", b"via cur"], [b"in dir"], [b"in new", b"via dir"]]
    unexpected = [[], [], [b"in d1"], [b"in dir"], [], [],
                  [b"via"], [], [b"via"], []]
    if rc != 0 or err:
        failures.append("run ended with %d %r" % (rc, err))
    for i, (out, want, not_want) in enumerate(zip(outs, expected, unexpected)):
        if any(t not in out for t in want) or any(t in out for t in not_want):
            failures.append("statement %d shows %r" % (i + 1, out))
    return failures


def check_stopped_run(exe):
    """Another run changes t while run A, which keeps t open, is stopped (as
    by Ctrl-Z) after a statement: the other run is not held up until A goes
    on.  A stopped while it still held the table (the stop came before it
    let the table go) makes the other run fail cleanly once its wait runs
    out, with status 7 and nothing changed.  Either way A then sees what is
    in the table.  (A stop while A waits for input: between_statements_test.)"""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        run = StepRun(exe, work, own_group=True)
        try:
            run.step('create table t (k char(4), v char(8))')
            run.step('insert into t values ("a1", "from A")')
            run.proc.send_signal(signal.SIGTSTP)
            for _ in range(200):
                with open("/proc/%d/stat" % run.proc.pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "T":
                        break
                time.sleep(0.01)
            else:
                failures.append("run A did not stop")
            busy = "\n表が使用中です\ninsert into t values (\"b1\", \"from B\")\n".encode("cp932")
            added = True
            try:
                other = subprocess.run([exe], input=b'insert into t values ("b1", "from B");\n',
                                       cwd=work, capture_output=True, timeout=20,
                                       env=dict(os.environ, VELM_LOCK_WAIT="1000"))
                added = other.returncode == 0
                if not added and (other.returncode != 7 or other.stderr != busy):
                    failures.append("the other run failed: %d %r" % (other.returncode,
                                                                      other.stderr))
            except subprocess.TimeoutExpired:
                failures.append("the other run waited for the stopped run")
            run.proc.send_signal(signal.SIGCONT)
            run.step('insert into t values ("a2", "from A")')
            out = run.step('select * from t order by k')
        finally:
            rc, err = run.finish()
    if rc != 0 or err:
        failures.append("run A ended with %d %r" % (rc, err))
    elif [line for line in out.split(b"\n") if line and not PROGRESS.match(line)] != [
            b"a1 from A", b"a2 from A"] + ([b"b1 from B"] if added else []):
        failures.append("run A shows %r" % out)
    return failures


def check_quick_updates(exe):
    """A and B each change the same row, right after the other, to a value of
    the same length, and read it back at once."""
    failures = []
    with tempfile.TemporaryDirectory() as work:
        runs = {"A": StepRun(exe, work), "B": StepRun(exe, work)}
        try:
            runs["A"].step('create table t (k char(4), v char(8))')
            runs["A"].step('insert into t values ("k1", "start")')
            sizes = None
            for i in range(30):
                for who, other in (("A", "B"), ("B", "A")):
                    value = "%s%03d" % (who, i)
                    runs[who].step('update t set v = ("%s") where k = "k1"' % value)
                    out = runs[other].step('select v from t where k = "k1"')
                    if [line for line in out.split(b"\n")
                            if line and not PROGRESS.match(line)] != [value.encode()]:
                        failures.append("%s does not show %s's %s: %r" % (other, who, value, out))
                now = [os.path.getsize(os.path.join(work, name))
                       for name in ("t.dat", "t.bmp")]
                if sizes is not None and now != sizes:
                    failures.append("the sizes changed: %r / %r" % (sizes, now))
                sizes = now
                if failures:
                    break
        finally:
            results = [runs[who].finish() for who in ("A", "B")]
    for rc, err in results:
        if rc != 0 or err:
            failures.append("a run ended with %d %r" % (rc, err))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args = parser.parse_args()
    exe = os.path.abspath(os.path.join(args.bin_dir, "VELMSQL"))
    passed = failed = 0
    checks = (check_long_script, check_two_runs, check_quick_updates, check_outside_changes,
              check_repointed_directory, check_stopped_run)
    for check in checks:
        failures = check(exe)
        if failures:
            failed += 1
            print("FAIL %s" % check.__name__)
            for f in failures[:10]:
                print("  " + f)
        else:
            passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
