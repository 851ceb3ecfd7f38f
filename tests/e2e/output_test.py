#!/usr/bin/env python3
"""End-to-end tests of the programs' standard output and standard error.

- Output that cannot be written (a full disk, a pipe whose reader has gone
  while SIGPIPE is ignored) is a failure of the run: one message on
  standard error and a nonzero exit status, for VELMSQL and TALVOR alike.
- Each statement's rows and progress line reach a pipe when the statement
  ends, while the run waits for the next statement.

Usage: output_test.py --bin-dir DIR   (prints "N passed, M failed")
"""
import os
import select
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker, bin_dir  # noqa: E402

ENC = "cp932"
WRITE_FAILED = "\n出力の書き込みに失敗しました\n".encode(ENC)
TALVOR_WRITE_FAILED = "出力の書き込みに失敗しました\n".encode(ENC)


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


def read_line(stream, timeout):
    """One line from a pipe, or what arrived before `timeout` seconds."""
    fd = stream.fileno()
    data = b""
    while not data.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        data += chunk
    return data


def main():
    build = bin_dir()
    velmsql = os.path.join(build, "VELMSQL")
    talvor = os.path.join(build, "TALVOR")
    checker = Checker()
    check = checker.check

    with tempfile.TemporaryDirectory() as tmp:
        script = b'create table t (a char(4));\ninsert into t values ("x");\nselect a from t;\n'
        subprocess.run([velmsql], input=script, cwd=tmp, check=True, capture_output=True)

        # Standard output on a full disk.
        cases = [
            ("VELMSQL -v", [velmsql, "-v"], b"create table v (a char(4));\n", WRITE_FAILED),
            ("VELMSQL rows", [velmsql], b"select a from t;\n", WRITE_FAILED),
            ("VELMSQL -h", [velmsql, "-h"], b"", WRITE_FAILED),
            ("TALVOR", [talvor, "t"], b"", TALVOR_WRITE_FAILED),
            ("TALVOR -h", [talvor, "-h"], b"", TALVOR_WRITE_FAILED),
        ]
        for name, argv, stdin, message in cases:
            with open("/dev/full", "wb") as full:
                r = subprocess.run(argv, input=stdin, stdout=full, stderr=subprocess.PIPE, cwd=tmp,
                                   timeout=60)
            check(name + " > /dev/full: status", r.returncode == 1, f"status {r.returncode}")
            check(name + " > /dev/full: one message", r.stderr == message, repr(r.stderr))

        # A runner's own failure keeps its status when its report cannot be
        # written either.
        with open("/dev/full", "wb") as full:
            r = subprocess.run([velmsql], input=b"insert into nosuch values (\"x\");\n",
                               stdout=full, stderr=full, cwd=tmp, timeout=60)
        check("failed statement, both streams full: runner's status", r.returncode == 201,
              f"status {r.returncode}")

        # A pipe whose reader has gone, with SIGPIPE ignored: the write fails
        # with EPIPE instead of ending the process.
        read_end, write_end = os.pipe()
        os.close(read_end)
        r = subprocess.run([velmsql, "-v"], input=b"select a from t;\n", stdout=write_end,
                           stderr=subprocess.PIPE, cwd=tmp, preexec_fn=ignore_sigpipe, timeout=60)
        os.close(write_end)
        check("closed pipe: status", r.returncode == 1, f"status {r.returncode}")
        check("closed pipe: one message", r.stderr == WRITE_FAILED, repr(r.stderr))

        # Through a pipe, each statement's output arrives when it ends,
        # while the run is still waiting for the next statement.
        p = subprocess.Popen([velmsql, "-v"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, cwd=tmp)
        try:
            p.stdin.write(b"create table u (a char(4));\n")
            p.stdin.flush()
            first = read_line(p.stdout, 30)
            check("pipe: first progress line while waiting",
                  first == "000001: 表を作成しました。\n".encode(ENC), repr(first))
            check("pipe: run still waiting for input", p.poll() is None)
            p.stdin.write(b'insert into u values ("y");\nselect a from u;\n')
            p.stdin.flush()
            lines = [read_line(p.stdout, 30) for _ in range(3)]
            want = ["000002: 行を追加しました。\n", "y\n", "000003: 1 件、検索しました。\n"]
            check("pipe: rows and progress of later statements",
                  lines == [w.encode(ENC) for w in want], repr(lines))
            check("pipe: still waiting after them", p.poll() is None)
        finally:
            p.stdin.close()
            rest = p.stdout.read()
            status = p.wait(timeout=60)
        check("pipe: run ends with status 0 at end of input", status == 0 and rest == b"",
              f"status {status}, rest {rest!r}")

    return checker.finish()


if __name__ == "__main__":
    sys.exit(main())
