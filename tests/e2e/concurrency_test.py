#!/usr/bin/env python3
"""End-to-end tests of two runs sharing a table.

- Two runs inserting into one table (a unique and a non-unique index) at the
  same time: both exit 0, every row of both is there, and the table is
  sound (table_check).
- A run stopped with SIGSTOP in the middle of its statements: a second run
  either gets the table or fails cleanly with status 7 ("表が使用中です")
  after its wait; once the first goes on, nothing is lost or damaged.
- A run waiting for input holds no lock: another run uses the table at
  once, even with no wait at all (VELM_LOCK_WAIT=0).

Usage: concurrency_test.py --bin-dir DIR   (prints "N passed, M failed")
"""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker, bin_dir  # noqa: E402

ENC = "cp932"
ROWS = 1500


def feed(proc, script):
    """Writes the whole script to the run's input and closes it; a run that
    ended early (its status tells why) stops reading."""
    try:
        proc.stdin.write(script)
        proc.stdin.close()
    except BrokenPipeError:
        pass


def inserts(prefix, count):
    return "".join('insert into t values ("%s%05d", "g%d");\n' % (prefix, i, i % 3)
                   for i in range(count)).encode()


def main():
    build = bin_dir()
    velmsql = os.path.join(build, "VELMSQL")
    table_check = os.path.join(build, "tests", "table_check")
    checker = Checker()
    check = checker.check

    def env(**extra):
        e = dict(os.environ)
        e.update(extra)
        return e

    def rows(cwd):
        r = subprocess.run([velmsql], input=b"select k from t;", cwd=cwd, capture_output=True,
                           timeout=60)
        return sorted(r.stdout.decode(ENC).split())

    def sound(cwd):
        r = subprocess.run([table_check, "t"], cwd=cwd, capture_output=True, text=True,
                           timeout=60)
        return r.returncode == 0, r.stdout

    setup = (b"create table t (k char(8), g char(4));\n"
             b"create unique index 0 on t (k);\ncreate index 1 on t (g);\n")

    with tempfile.TemporaryDirectory() as tmp:
        # Two writers at once.
        work = os.path.join(tmp, "both")
        os.mkdir(work)
        subprocess.run([velmsql], input=setup, cwd=work, check=True, timeout=60)
        procs = [subprocess.Popen([velmsql], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, cwd=work, env=env(VELM_LOCK_WAIT="20000"))
                 for _ in range(2)]
        scripts = [inserts("a", ROWS), inserts("b", ROWS)]
        # Both scripts are written whole before either run reads much of it,
        # so their statements overlap in time.
        outs = [None, None]
        for p, s in zip(procs, scripts):
            p.stdin.write(s)
            p.stdin.flush()
        for i, p in enumerate(procs):
            p.stdin.close()
            outs[i] = (p.stdout.read(), p.stderr.read(), p.wait(timeout=120))
        for i, (_out, err, status) in enumerate(outs):
            check(f"writer {i}: status 0", status == 0, (status, err.decode(ENC, "replace")))
        want = sorted(["a%05d" % i for i in range(ROWS)] + ["b%05d" % i for i in range(ROWS)])
        got = rows(work)
        check("two writers: every row there", got == want, f"{len(got)} rows of {len(want)}")
        ok, report = sound(work)
        check("two writers: table sound", ok, report)

        # Each run reads the table, then changes it, again and again: a run
        # keeps its shared lock from the SELECT, and must not wait for the
        # other's while the other waits for its own.
        mixed = [b"".join(b'select g from t where k = "a%05d";\n'
                          b'update t set g = ("%s") where k = "a%05d";\n' % (i, tag, i)
                          for i in range(1500)) for tag in (b"x", b"y")]
        # A generous wait: what is tested is that neither waits for ever.
        procs = [subprocess.Popen([velmsql], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, cwd=work,
                                  env=env(VELM_LOCK_WAIT="30000")) for _ in mixed]
        feeders = [threading.Thread(target=feed, args=(p, s)) for p, s in zip(procs, mixed)]
        for f in feeders:
            f.start()
        for i, p in enumerate(procs):
            err = p.stderr.read()
            status = p.wait(timeout=120)
            check(f"reader-writer {i}: status 0", status == 0, (status, err.decode(ENC, "replace")))
        ok, report = sound(work)
        check("reader-writers: table sound", ok, report)

        # A stopped run and a second one.
        work = os.path.join(tmp, "stopped")
        os.mkdir(work)
        subprocess.run([velmsql], input=setup, cwd=work, check=True, timeout=60)
        first = subprocess.Popen([velmsql], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=work)
        first.stdin.write(inserts("a", ROWS * 4))
        first.stdin.close()
        first.stdin = None
        time.sleep(0.2)
        first.send_signal(signal.SIGSTOP)
        second = subprocess.run([velmsql, "-v"], input=b'insert into t values ("zz", "g9");\n',
                                cwd=work, capture_output=True, env=env(VELM_LOCK_WAIT="300"),
                                timeout=60)
        first.send_signal(signal.SIGCONT)
        _out, err = first.communicate(timeout=120)
        check("stopped run: it finishes", first.returncode == 0, err.decode(ENC, "replace"))
        busy = ("\n表が使用中です\n" + 'insert into t values ("zz", "g9")\n').encode(ENC)
        added = second.returncode == 0 and second.stdout == "000001: 行を追加しました。\n".encode(ENC)
        refused = (second.returncode == 7 and second.stderr == busy and
                   second.stdout == "000001: 行の追加に失敗しました。\n".encode(ENC))
        check("second run: added or refused cleanly", added or refused,
              (second.returncode, second.stdout, second.stderr))
        want = sorted(["a%05d" % i for i in range(ROWS * 4)] + (["zz"] if added else []))
        got = rows(work)
        check("stopped run: nothing lost", got == want, f"{len(got)} rows of {len(want)}")
        ok, report = sound(work)
        check("stopped run: table sound", ok, report)

        # A run waiting for input holds nothing: with no wait at all, a
        # second run still gets the table.
        waiting = subprocess.Popen([velmsql, "-v"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, cwd=work)
        waiting.stdin.write(b'insert into t values ("w1", "g1");\n')
        waiting.stdin.flush()
        line = waiting.stdout.readline()
        check("waiting run: its statement ran", line == "000001: 行を追加しました。\n".encode(ENC),
              line)
        other = subprocess.run([velmsql], input=b'delete from t where k = "w1";\n', cwd=work,
                               capture_output=True, env=env(VELM_LOCK_WAIT="0"), timeout=60)
        check("waiting run holds no lock", other.returncode == 0, other.stderr)
        waiting.stdin.write(b'select k from t where k = "w1";\n')
        waiting.stdin.close()
        rest = waiting.stdout.read()
        waiting.wait(timeout=60)
        check("waiting run sees the other run's change",
              rest == "000002: 0 件、検索しました。\n".encode(ENC), rest)

    return checker.finish()


if __name__ == "__main__":
    sys.exit(main())
