#!/usr/bin/env python3
"""Ctrl-C (SIGINT) handling of VELMSQL while it waits for its input.

VELMSQL reads its statements from a pipe that stays open; once it is blocked
reading, SIGINT must end the run with "Terminated by Control C" on standard
error and exit status 0, after the statements that were complete have run,
and without running a statement whose text was only partly written.
Prints "N passed, M failed"; exit status 1 on failure.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

TERMINATED = b"Terminated by Control C\n"


def wait_until_reading(pid, timeout=10.0):
    """Waits until the process catches SIGINT (its handler is installed) and
    sleeps in a system call (blocked on its input), as far as /proc shows."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            return
        caught = int(fields.get("SigCgt", "0").strip(), 16)
        if caught & (1 << (signal.SIGINT - 1)) and fields.get("State", "").strip().startswith("S"):
            time.sleep(0.2)  # let it finish what it had in hand
            return
        time.sleep(0.02)


def run_interrupted(exe, written, work):
    """Starts VELMSQL, writes `written` to its input and leaves the pipe open,
    waits until it is blocked reading, sends SIGINT; returns the result."""
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=work)
    try:
        if written:
            p.stdin.write(written)
            p.stdin.flush()
        wait_until_reading(p.pid)
        p.send_signal(signal.SIGINT)
        # The input stays open until VELMSQL has ended: like a terminal, the
        # pipe gives no end of input.
        p.wait(timeout=10)
        out, err = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return None, out, err
    return p.returncode, out, err


def check(name, exe, written, missing=(), present=()):
    with tempfile.TemporaryDirectory(prefix="velm-int-") as work:
        status, out, err = run_interrupted(exe, written, work)
        problems = []
        if status is None:
            problems.append("did not stop after SIGINT")
        elif status != 0:
            problems.append(f"exit status {status}, expected 0")
        if err != TERMINATED:
            problems.append(f"stderr {err!r}, expected {TERMINATED!r}")
        if out:
            problems.append(f"stdout {out!r}, expected nothing")
        for f in missing:
            if os.path.exists(os.path.join(work, f)):
                problems.append(f"file {f} should not exist")
        for f in present:
            if not os.path.exists(os.path.join(work, f)):
                problems.append(f"file {f} should exist")
    if problems:
        print(f"FAIL {name}")
        for pr in problems:
            print("  " + pr)
        return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    a = ap.parse_args()
    exe = os.path.join(os.path.abspath(a.bin_dir), "VELMSQL")
    cases = [
        ("nothing written yet", b"", (), ()),
        ("a comment and blank statements read", b"# waiting\n;;\n\t;\n", (), ()),
        # The statement has no ";" yet: it must not run (its runner would
        # create t.scm, or complain on standard error while not built).
        ("a half-written statement is not run", b"create table t (a char(1))", ("t.scm",), ()),
        # Complete statements run before the Ctrl-C; the run still ends with
        # status 0 and only the Ctrl-C message.
        ("after statements that succeeded",
         b"create table t (a char(1));\ncreate table u (a char(2));\ncreate table v",
         ("v.scm",), ("t.scm", "u.scm")),
    ]
    passed = failed = 0
    for name, written, missing, present in cases:
        if check(name, exe, written, missing, present):
            passed += 1
        else:
            failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
