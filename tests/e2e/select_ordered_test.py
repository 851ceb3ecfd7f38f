#!/usr/bin/env python3
"""The work files of SELECT with ORDER BY, as the file system sees them.

A result of more than 991,232 bytes goes partly into a spill file.  Both the
response file and the spill file are made in the TMP directory (the current
directory when TMP is unset), created exclusively with mode 0600, and are
gone when the statement ends: after success, after a failure, and after
Ctrl-C stops the listing.  TMP naming a directory that does not exist stops
the statement with "ワークファイル名の作成に失敗しました(<name>)".

Where strace is installed, the creation of both files (flags and mode) and
their deletion are read from the system calls; without it those checks are
skipped and said so.  Prints "N passed, M failed"; exit status 1 on failure.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker  # noqa: E402

ENC = "cp932"
ROWS = 4500  # 254-byte rows: 1,143,000 bytes, 151,768 of them spilled


def keys():
    return [(i * 7919) % ROWS for i in range(ROWS)]


def make_table(exe, work):
    script = ["create table big (k char(4), pad char(250));"]
    for i, k in enumerate(keys()):
        script.append('insert into big values ("%04d", "%s");' % (k, "p" * (40 + i % 50)))
    subprocess.run([exe], input="\n".join(script).encode(), cwd=work, check=True,
                   stdout=subprocess.DEVNULL)


def expected_rows():
    # Distinct keys: the order is the keys' order whatever the sort.
    rows = {k: "%04d %s" % (k, "p" * (40 + i % 50)) for i, k in enumerate(keys())}
    return [rows[k] for k in sorted(rows)]


QUERY = b"select k, pad from big order by k;\n"
STATEMENT = b"select k, pad from big order by k\n"  # as a report shows it


def run(exe, work, tmp, strace=None, limit=None):
    env = dict(os.environ)
    env.pop("TMP", None)
    if tmp is not None:
        env["TMP"] = tmp
    args = [exe]
    if strace:
        # LeakSanitizer (sanitizer builds) cannot run under ptrace.
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"), "detect_leaks=0") if o)
        args = [strace, "-f", "-e", "trace=openat,unlink,unlinkat", "-o",
                os.path.join(work, "..", "trace.txt")] + args

    def limits():
        if limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    p = subprocess.run(args, input=QUERY, cwd=work, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, preexec_fn=limits)
    return p


def traced_work_files(work):
    """The work files opened and deleted, from the trace: a list of
    (path, flags, mode) created, and the set of deleted paths."""
    created, deleted = [], set()
    with open(os.path.join(work, "..", "trace.txt")) as f:
        for line in f:
            m = re.search(r'openat\(AT_FDCWD, "([^"]*st[A-Za-z0-9]{6})", ([A-Z_|]+), (0\d+)\)', line)
            if m:
                created.append(m.groups())
            m = re.search(r'unlink(?:at)?\((?:AT_FDCWD, )?"([^"]+)"', line)
            if m:
                deleted.add(m.group(1))
    return created, deleted


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    args = ap.parse_args()
    exe = os.path.abspath(os.path.join(args.bin_dir, "VELMSQL"))
    strace = shutil.which("strace")
    if not strace:
        print("strace not found: the checks of creation flags and deletion are skipped")
    c = Checker()
    expected = "".join(r + "\n" for r in expected_rows()).encode()

    with tempfile.TemporaryDirectory(prefix="velm-ordered-") as top:
        work = os.path.join(top, "run")
        os.mkdir(work)
        make_table(exe, work)
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)

        # A result beyond memory, TMP set without a trailing "/".
        p = run(exe, work, "tmp", strace)
        c.check("spill: status", p.returncode == 0, p.stderr[-300:])
        c.check("spill: rows", p.stdout == expected)
        c.check("spill: TMP left empty", os.listdir(tmp) == [], os.listdir(tmp))
        if strace:
            created, deleted = traced_work_files(work)
            names = [n for n, _, _ in created]
            c.check("spill: response and spill file made in TMP",
                    len(created) == 2 and all(re.fullmatch(r"tmp/st[A-Za-z0-9]{6}", n)
                                              for n in names), created)
            c.check("spill: created exclusively with mode 0600",
                    all("O_CREAT" in fl and "O_EXCL" in fl and mode == "0600"
                        for _, fl, mode in created), created)
            c.check("spill: both deleted", set(names) <= deleted, (names, deleted))

        # TMP unset: the current directory.
        before = set(os.listdir(work))
        p = run(exe, work, None, strace)
        c.check("unset: status", p.returncode == 0, p.stderr[-300:])
        c.check("unset: rows", p.stdout == expected)
        c.check("unset: nothing left", set(os.listdir(work)) == before)
        if strace:
            created, _ = traced_work_files(work)
            c.check("unset: made in the current directory",
                    len(created) == 2 and all(re.fullmatch(r"st[A-Za-z0-9]{6}", n)
                                              for n, _, _ in created), created)

        # TMP names a directory that does not exist.
        p = run(exe, work, "no/such")
        message = "ワークファイル名の作成に失敗しました".encode(ENC)
        c.check("missing TMP: status", p.returncode == 1, p.returncode)
        c.check("missing TMP: message",
                re.fullmatch(b"\n" + re.escape(message) + rb"\(no/such/st[A-Za-z0-9]{6}\)\n",
                             p.stderr) is not None, p.stderr)
        c.check("missing TMP: no row", p.stdout == b"")

        # Failures after the spill file was made: the spill file cannot grow
        # beyond 100,000 bytes (201), or the spill file is written whole but
        # the response file cannot grow beyond 500,000 bytes (202).
        for limit, code, text in ((100000, "例外01", "ＲＤＢのオープンに失敗しました(構文に誤りがあります)"),
                                  (500000, "例外02", "出力ファイルの書き込みに失敗しました")):
            p = run(exe, work, "tmp", strace, limit)
            name = "file limit %d" % limit
            c.check(name + ": status", p.returncode == 1, p.returncode)
            c.check(name + ": report",
                    p.stderr == ("\n%s\n%s\n" % (code, text)).encode(ENC) + STATEMENT, p.stderr)
            c.check(name + ": TMP left empty", os.listdir(tmp) == [], os.listdir(tmp))
            if strace:
                created, deleted = traced_work_files(work)
                c.check(name + ": spill file made and deleted",
                        len(created) == 2 and {n for n, _, _ in created} <= deleted, created)

        # Ctrl-C while the listing waits for its reader: the response file is
        # there (mode 0600) while rows are printed, and gone afterwards.
        env = dict(os.environ, TMP="tmp")
        proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=work, env=env)
        proc.stdin.write(QUERY)
        proc.stdin.close()
        proc.stdin = None
        deadline = time.monotonic() + 20
        listing = False
        while time.monotonic() < deadline and not listing:
            time.sleep(0.05)
            names = os.listdir(tmp)
            with open("/proc/%d/stat" % proc.pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            # One file left (the spill file is gone once the rows are
            # sorted) and the program asleep on its full output pipe.
            listing = len(names) == 1 and state == "S"
        c.check("ctrl-c: listing under way", listing)
        if listing:
            mode = os.stat(os.path.join(tmp, names[0])).st_mode & 0o777
            c.check("ctrl-c: response file mode", mode == 0o600, oct(mode))
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
        c.check("ctrl-c: status", proc.returncode == 1, proc.returncode)
        c.check("ctrl-c: message", err == b"Terminated by Control C\n", err)
        # The listing stopped before its end.  (A write to the full pipe cut
        # off by the signal may lose part of what stdio held, so the output
        # is not always an exact beginning of the rows.)
        first = expected.split(b"\n", 1)[0] + b"\n"
        c.check("ctrl-c: stopped early", out.startswith(first) and len(out) < len(expected),
                len(out))
        c.check("ctrl-c: TMP left empty", os.listdir(tmp) == [], os.listdir(tmp))

    print("%d passed, %d failed" % (c.passed, c.failed))
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
