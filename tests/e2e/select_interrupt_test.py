#!/usr/bin/env python3
"""Ctrl-C (SIGINT) during a SELECT listing.

A SELECT tests for Ctrl-C after every row it prints: SIGINT while rows are
being listed stops the listing after the current row, writes "Terminated by
Control C" on standard error, prints no progress line and ends the run with
status 1; the rows printed before stay printed, whole.  The query here, a
cross join of a 100-row table with itself four times (10^8 rows), runs far
longer than the test waits, so the signal always lands during the listing.
With -nd the rows are fetched without being printed, and Ctrl-C stops the
fetch in the same way.  The same holds for a join of four 100-row tables
through equalities of a column that holds one value, whose inner tables
are read from hash tables (10^8 rows as well).
Prints "N passed, M failed"; exit status 1 on failure.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

TERMINATED = b"Terminated by Control C\n"
ROW = re.compile(rb"^k\d\d( k\d\d){3}$")


def handler_installed(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split(":")[1], 16) & (1 << (signal.SIGINT - 1)) != 0
    except OSError:
        pass
    return False


CROSS_JOIN = b"select * from t, t, t, t;\n"
HASH_JOIN = (b"select h0.k, h1.k, h2.k, h3.k from h0, h1, h2, h3 "
             b"where h0.g = h1.g and h1.g = h2.g and h2.g = h3.g;\n")


def make_table(exe, work):
    script = b"create table t (k char(4));\n" + b"".join(
        b'insert into t values ("k%02d");\n' % i for i in range(100))
    for h in range(4):
        script += b"create table h%d (k char(4), g char(2));\n" % h + b"".join(
            b'insert into h%d values ("k%02d", "g");\n' % (h, i) for i in range(100))
    subprocess.run([exe], input=script, cwd=work, check=True, capture_output=True)


def interrupt(exe, work, args, query, wait_for_output):
    """Runs the cross join with stdout going to a file; sends SIGINT once the
    handler is installed (and, when asked, rows have been written)."""
    out_path = os.path.join(work, "out.txt")
    with open(out_path, "wb") as out:
        p = subprocess.Popen([exe] + args, stdin=subprocess.PIPE, stdout=out,
                             stderr=subprocess.PIPE, cwd=work)
        p.stdin.write(query)
        p.stdin.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ready = handler_installed(p.pid)
            if wait_for_output:
                ready = ready and os.path.getsize(out_path) > 0
            if ready:
                break
            time.sleep(0.01)
        time.sleep(0.1)
        p.send_signal(signal.SIGINT)
        try:
            status = p.wait(timeout=10)
            err = p.stderr.read()
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            return None, b"", b""
    with open(out_path, "rb") as f:
        return status, f.read(), err


def check(name, exe, args, query, listing):
    with tempfile.TemporaryDirectory(prefix="velm-sint-") as work:
        make_table(exe, work)
        status, out, err = interrupt(exe, work, args, query, listing)
    problems = []
    if status is None:
        problems.append("did not stop after SIGINT")
    elif status != 1:
        problems.append(f"exit status {status}, expected 1")
    if err != TERMINATED:
        problems.append(f"stderr {err!r}, expected {TERMINATED!r}")
    if listing:
        lines = out.split(b"\n")
        if not out.endswith(b"\n") or len(lines) < 2:
            problems.append("the listing does not end with a whole row")
        bad = [l for l in lines[:-1] if not ROW.match(l)]
        if bad:
            problems.append(f"{len(bad)} lines are not rows, first {bad[0][:80]!r}")
        if len(lines) - 1 >= 100 ** 4:
            problems.append("every row was printed")
    elif out:
        problems.append(f"stdout {out[:80]!r}, expected nothing")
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
        ("rows printed so far stay, whole; no progress line", ["-v"], CROSS_JOIN, True),
        ("-nd: the fetch stops without output", ["-nd", "-v"], CROSS_JOIN, False),
        ("hash join: rows printed so far stay, whole", ["-v"], HASH_JOIN, True),
        ("hash join, -nd: the fetch stops without output", ["-nd", "-v"], HASH_JOIN, False),
    ]
    passed = failed = 0
    for name, args, query, listing in cases:
        if check(name, exe, args, query, listing):
            passed += 1
        else:
            failed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
