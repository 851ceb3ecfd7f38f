#!/usr/bin/env python3
"""A VELMSQL run between two statements holds nothing another program must
wait for or is refused by.

A run keeps table t open between its statements.  After each statement's
progress line, while the run waits for its next statement, and again while
it is stopped there by SIGSTOP:
  - every file of the table (schema, data, bitmap, index, lock file) opens
    with O_NONBLOCK, for reading and for reading and writing, at once: no
    open is refused with EAGAIN, as a file lease would refuse it;
  - tar -cf of the table directory succeeds;
  - a second VELMSQL run that may not wait at all (VELM_LOCK_WAIT=0) adds a
    row to t;
and once the first run goes on, it shows the second run's rows as well as
its own.

Usage: between_statements_test.py --bin-dir DIR   (prints "N passed, M failed")
"""
import errno
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker, bin_dir  # noqa: E402
from table_cache_test import PROGRESS, StepRun  # noqa: E402

TABLE_FILES = ("t.scm", "t.dat", "t.bmp", "t.ix0", "t.jnl")


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def wait_for_state(pid, wanted, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process_state(pid) == wanted:
            return True
        time.sleep(0.01)
    return False


def refused_opens(work):
    """The non-blocking opens of the table's files that failed, as
    (file, mode, error) triples."""
    refused = []
    for name in TABLE_FILES:
        for mode in (os.O_RDONLY, os.O_RDWR):
            try:
                fd = os.open(os.path.join(work, name), mode | os.O_NONBLOCK)
                os.read(fd, 16)
                os.close(fd)
            except OSError as e:
                refused.append((name, "read" if mode == os.O_RDONLY else "read-write",
                                errno.errorcode.get(e.errno, e.errno)))
    return refused


def rows_of(output):
    return [line for line in output.split(b"\n") if line and not PROGRESS.match(line)]


def main():
    velmsql = os.path.join(bin_dir(), "VELMSQL")
    checker = Checker()
    check = checker.check
    with tempfile.TemporaryDirectory() as base:
        work = os.path.join(base, "tables")
        os.mkdir(work)
        run = StepRun(velmsql, work)
        expected = []
        try:
            run.step("create table t (k char(6), v char(8))")
            run.step("create unique index 0 on t (k)")
            for how in ("waiting", "stopped"):
                # A changing statement, then a reading one: the run keeps t
                # open after each.
                k = "a-" + how[:4]
                run.step('insert into t values ("%s", "first")' % k)
                run.step('select * from t where k = "%s"' % k)
                expected.append(b"%s first" % k.encode())
                if how == "stopped":
                    run.proc.send_signal(signal.SIGSTOP)
                    check("stopped: the run stops", wait_for_state(run.proc.pid, "T"))
                refused = refused_opens(work)
                check("%s: non-blocking opens of every table file" % how, not refused, refused)
                archive = os.path.join(base, "%s.tar" % how)
                tar = subprocess.run(["tar", "-cf", archive, "-C", work, "."],
                                     capture_output=True, timeout=60)
                check("%s: tar of the table directory" % how, tar.returncode == 0 and
                      os.path.getsize(archive) > 0, tar.stderr)
                k = "b-" + how[:4]
                other = subprocess.run([velmsql], input=b'insert into t values ("%s", "other");'
                                       % k.encode(), cwd=work, capture_output=True, timeout=60,
                                       env=dict(os.environ, VELM_LOCK_WAIT="0"))
                check("%s: a second run adds a row without waiting" % how,
                      other.returncode == 0 and other.stderr == b"", other)
                expected.append(b"%s other" % k.encode())
                if how == "stopped":
                    run.proc.send_signal(signal.SIGCONT)
                    check("stopped: the run goes on", wait_for_state(run.proc.pid, "S"))
                shown = rows_of(run.step("select * from t order by k"))
                check("%s: the first run shows every row" % how, shown == sorted(expected),
                      shown)
        finally:
            rc, err = run.finish()
        check("the first run ends well", rc == 0 and err == b"", (rc, err))
    return checker.finish()


if __name__ == "__main__":
    sys.exit(main())
