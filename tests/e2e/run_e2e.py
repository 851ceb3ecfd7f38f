#!/usr/bin/env python3
"""End-to-end harness: runs the real VELMSQL / TALVOR binaries on cases.

A case file holds one or more cases, written in UTF-8 and converted to CP932
(code page 932) before use, so expected Japanese texts stay readable:

    === a case name
    program: VELMSQL             (default VELMSQL; or TALVOR)
    args: -v -f in.sql           (shell-style words; default none)
    env: TMP=tmpdir              (optional, repeatable; relative to the run dir)
    --- file in.sql              (written into the run directory first)
    create table t (a char(10));
    --- stdin                    (fed to standard input; default empty)
    --- stdout                   (expected; an omitted section means empty)
    000001: 表を作成しました。
    --- stderr
    --- status
    0
    --- expect-file t.scm [hex]  (expected bytes of a file after the run)
    --- expect-missing t.ix0     (the listed files must not exist)

Section content is the lines up to the next header, each with its line end.
Options in brackets after a section header:
    [noeol]  drop the line end of the last line
    [esc]    \\xHH stands for the byte HH and \\\\ for a backslash
    [hex]    the content is whitespace-separated hex bytes
A line "--- run" in a case ends one run and starts another in the same
directory: sections after it belong to the next run (files persist).

Each case runs in a fresh temporary directory, which is its working
directory.  Prints "N passed, M failed" at the end; exit status 1 on failure.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

ENC = "cp932"


def encode_text(text, opts):
    if "hex" in opts:
        return bytes.fromhex("".join(text.split()))
    if "noeol" in opts and text.endswith("\n"):
        text = text[:-1]
    if "esc" not in opts:
        return text.encode(ENC)
    out = bytearray()
    pos = 0
    for m in re.finditer(r"\\x([0-9A-Fa-f]{2})|\\\\", text):
        out += text[pos:m.start()].encode(ENC)
        out += bytes([int(m.group(1), 16)]) if m.group(1) else b"\\"
        pos = m.end()
    out += text[pos:].encode(ENC)
    return bytes(out)


class Run:
    def __init__(self):
        self.program = "VELMSQL"
        self.args = []
        self.env = {}
        self.files = []          # (name, bytes)
        self.stdin = b""
        self.stdout = b""
        self.stderr = b""
        self.status = 0
        self.expect_files = []   # (name, bytes)
        self.expect_missing = []


class Case:
    def __init__(self, name, source):
        self.name = name
        self.source = source
        self.runs = [Run()]


HEADER = re.compile(r"^--- (\S+)(?: ([^\[\]]*?))?\s*(?:\[([a-z, ]+)\])?\s*$")


def parse(path):
    cases = []
    case = None
    section = None  # (kind, arg, opts, lines)

    def flush():
        nonlocal section
        if section is None:
            return
        kind, arg, opts, lines = section
        section = None
        run = case.runs[-1]
        data = encode_text("".join(lines), opts)
        if kind == "file":
            run.files.append((arg, data))
        elif kind == "stdin":
            run.stdin = data
        elif kind == "stdout":
            run.stdout = data
        elif kind == "stderr":
            run.stderr = data
        elif kind == "status":
            run.status = int(data.decode().strip())
        elif kind == "expect-file":
            run.expect_files.append((arg, data))
        elif kind == "expect-missing":
            run.expect_missing += arg.split() + data.decode(ENC).split()
        else:
            raise ValueError(f"{path}: unknown section {kind}")

    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("=== "):
                flush()
                case = Case(line[4:].strip(), path)
                cases.append(case)
                continue
            if case is None:
                continue  # text before the first case is commentary
            if line.rstrip("\n") == "--- run":
                flush()
                case.runs.append(Run())
                continue
            m = HEADER.match(line.rstrip("\n"))
            if m and line.startswith("--- "):
                flush()
                opts = set((m.group(3) or "").replace(",", " ").split())
                section = (m.group(1), (m.group(2) or "").strip(), opts, [])
                continue
            if section is not None:
                section[3].append(line)
                continue
            key, _, value = line.partition(":")
            key = key.strip()
            run = case.runs[-1]
            if key == "program":
                run.program = value.strip()
            elif key == "args":
                run.args = [a.encode(ENC) for a in shlex.split(value)]
            elif key == "env":
                k, _, v = value.strip().partition("=")
                run.env[k] = v
            elif line.strip() and not line.startswith("#"):
                raise ValueError(f"{path}: case {case.name}: cannot read line {line!r}")
        flush()
    return cases


def show(data):
    text = data.decode(ENC, errors="backslashreplace")
    return "\n".join("      |" + l for l in text.split("\n"))


def run_case(case, bin_dir):
    problems = []
    with tempfile.TemporaryDirectory(prefix="velm-e2e-") as work:
        for i, run in enumerate(case.runs):
            tag = f"run {i + 1}: " if len(case.runs) > 1 else ""
            for name, data in run.files:
                full = os.path.join(work, name)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "wb") as f:
                    f.write(data)
            env = dict(os.environ)
            for k, v in run.env.items():
                env[k] = os.path.join(work, v)
            exe = os.path.join(os.path.abspath(bin_dir), run.program)
            try:
                p = subprocess.run([exe.encode()] + run.args, input=run.stdin, cwd=work,
                                   env=env, capture_output=True, timeout=120)
            except subprocess.TimeoutExpired:
                problems.append(f"{tag}timed out")
                continue
            for what, got, want in (("stdout", p.stdout, run.stdout),
                                    ("stderr", p.stderr, run.stderr)):
                if got != want:
                    problems.append(f"{tag}{what} differs\n    expected:\n{show(want)}\n"
                                    f"    got:\n{show(got)}\n    expected bytes: {want.hex(' ')}\n"
                                    f"    got bytes:      {got.hex(' ')}")
            if p.returncode != run.status:
                problems.append(f"{tag}exit status {p.returncode}, expected {run.status}")
            for name, want in run.expect_files:
                full = os.path.join(work, name)
                if not os.path.exists(full):
                    problems.append(f"{tag}file {name} missing")
                    continue
                with open(full, "rb") as f:
                    got = f.read()
                if got != want:
                    problems.append(f"{tag}file {name} differs\n    expected: {want.hex(' ')}\n"
                                    f"    got:      {got.hex(' ')}")
            for name in run.expect_missing:
                if os.path.exists(os.path.join(work, name)):
                    problems.append(f"{tag}file {name} should not exist")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("files", nargs="+")
    ap.add_argument("-k", help="only cases whose name contains this text")
    a = ap.parse_args()
    passed = failed = 0
    for path in a.files:
        for case in parse(path):
            if a.k and a.k not in case.name:
                continue
            problems = run_case(case, a.bin_dir)
            if problems:
                failed += 1
                print(f"FAIL {os.path.basename(path)}: {case.name}")
                for pr in problems:
                    print("  " + pr)
            else:
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
