#!/usr/bin/env python3
"""Ctrl-C (SIGINT) handling of VELMSQL while it waits for its input.

VELMSQL reads its statements from a pipe that stays open; once it is blocked
reading, SIGINT must end the run with "Terminated by Control C" on standard
error and exit status 0, without running a statement whose text was only
partly written.  Prints "N passed, M failed"; exit status 1 on failure.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

TERMINATED = b"Terminated by Control C\n"


def run_interrupted(exe, written, work):
    """Starts VELMSQL, writes `written` to its input and leaves the pipe open,
    waits until it is blocked reading, sends SIGINT; returns the result."""
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=work)
    try:
        if written:
            p.stdin.write(written)
            p.stdin.flush()
        time.sleep(0.3)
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


def check(name, exe, written, missing=()):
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
    exe = os.path.join(a.bin_dir, "VELMSQL")
    cases = [
        ("nothing written yet", b"", ()),
        ("a comment and blank statements read", b"# waiting\n;;\n\t;\n", ()),
        # The statement has no ";" yet: it must not run (its runner would
        # create t.scm, or complain on standard error while not built).
        ("a half-written statement is not run", b"create table t (a char(1))", ("t.scm",)),
    ]
    passed = failed = 0
    for name, written, missing in cases:
        if check(name, exe, written, missing):
            passed += 1
        else:
            failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
