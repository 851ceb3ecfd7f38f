#!/usr/bin/env python3
"""End-to-end test of the install target.

Installs the build into a temporary prefix with `cmake --install`, runs the
installed VELMSQL on the bundled example (examples/demo.sql) and the
installed TALVOR on the two tables it leaves and the installed VELMCSV
on one of them, comparing standard output, standard error and exit status
byte for byte, and checks that the three manual pages are installed and
that groff formats them without a warning.

The expected output follows examples/demo.sql statement by statement: a
change to the example changes it here too.

Usage: install_test.py --bin-dir DIR   (prints "N passed, M failed")
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker, bin_dir  # noqa: E402
from talvor_test import (HEADER, ENC, grand_total, index_line,  # noqa: E402
                         table_line, table_total)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "demo.sql")

# examples/demo.sql run with -v -dn (as tools/demo.sh runs it): progress
# lines, and before the rows of each SELECT a header of table and column
# names.  The first SELECT finds E001 and E003 through index 1 (dept, code);
# E003 was inserted without a hire date, whose six zero bytes print as full
# stops.  The join scans emp (the table of the literal condition) and looks
# up dept for each row hired since 1999.
DEMO_OUTPUT = ("000001: 表を作成しました。\n"
               "000002: 索引を作成しました。\n"
               "000003: 行を追加しました。\n"
               "000004: 行を追加しました。\n"
               "000005: 行を追加しました。\n"
               "000006: 索引を作成しました。\n"
               "000007: 行を追加しました。\n"
               "emp.code emp.name emp.hired\n"
               "E001 Sato Hanako 199904\n"
               "E003 Tanaka Jiro ......\n"
               "000008: 2 件、検索しました。\n"
               "000009: 表を作成しました。\n"
               "000010: 行を追加しました。\n"
               "000011: 行を追加しました。\n"
               "emp.code dept.title\n"
               "E001 Sales\n"
               "E004 Research\n"
               "000012: 2 件、検索しました。\n"
               "000013: 1 件、行を更新しました。\n"
               "000014: 1 件、行 を削除しました。\n"
               "dept.dcode dept.title\n"
               "D10 Sales\n"
               "000015: 1 件、検索しました。\n")

# TALVOR emp dept afterwards.  emp: code char(6), name char(20), dept
# char(4), hired date(6): 36 bytes a record, four records in the first eight
# of the data file; index 0 keys code (6 bytes), index 1 dept and code (10
# bytes), each with its few entries in the root node, which lives in the
# 1030-byte file header.  dept: 20 bytes a record, one left, no index.
EMP_TOTAL = 8 * 36 + 2 * 1030
DEPT_TOTAL = 8 * 20
DEMO_REPORT = (HEADER + table_line("emp", 36, 4, 8 * 36) + index_line(0, 6, 1030) +
               index_line(1, 10, 1030) + table_total(EMP_TOTAL) +
               table_line("dept", 20, 1, 8 * 20) + table_total(DEPT_TOTAL) +
               grand_total(EMP_TOTAL + DEPT_TOTAL))

# Sections each page must have.
PAGE_SECTIONS = {
    "VELMSQL": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "STATEMENTS",
                "VIEWING THE OUTPUT", "EXIT STATUS", "ENVIRONMENT", "FILES"],
    "TALVOR": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES"],
    "VELMCSV": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                "FILES"],
}

# VELMCSV export dept afterwards: the header of its two columns and the one
# row left (dcode char(4) "D10", title "Sales"), CR LF line ends.
DEPT_CSV = b"dcode,title\r\nD10,Sales\r\n"


def cmake_command(bin_dir):
    """The cmake that configured the build, as its cache records it."""
    with open(os.path.join(bin_dir, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_COMMAND:"):
                return line.split("=", 1)[1].strip()
    return "cmake"


def compare(problems, what, got, expected):
    if got != expected:
        problems.append("%s differs\n    expected: %r\n    got:      %r" % (what, expected, got))


def installs_programs_and_pages(prefix, work):
    problems = []
    for program in ("VELMSQL", "TALVOR", "VELMCSV"):
        exe = os.path.join(prefix, "bin", program)
        if not os.access(exe, os.X_OK):
            problems.append("%s is not installed as an executable" % exe)
        page = os.path.join(prefix, "share", "man", "man1", program + ".1")
        if not os.path.isfile(page):
            problems.append("%s is not installed" % page)
    return problems


def installed_velmsql_runs_the_example(prefix, work):
    problems = []
    p = subprocess.run([os.path.join(prefix, "bin", "VELMSQL"), "-v", "-dn", "-f", EXAMPLE],
                       cwd=work, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    compare(problems, "stdout", p.stdout, DEMO_OUTPUT.encode(ENC))
    compare(problems, "stderr", p.stderr, b"")
    compare(problems, "exit status", p.returncode, 0)
    p = subprocess.run([os.path.join(prefix, "bin", "TALVOR"), "emp", "dept"], cwd=work,
                       capture_output=True, timeout=60)
    compare(problems, "TALVOR stdout", p.stdout, DEMO_REPORT.encode(ENC))
    compare(problems, "TALVOR stderr", p.stderr, b"")
    compare(problems, "TALVOR exit status", p.returncode, 0)
    p = subprocess.run([os.path.join(prefix, "bin", "VELMCSV"), "export", "dept"], cwd=work,
                       capture_output=True, timeout=60)
    compare(problems, "VELMCSV stdout", p.stdout, DEPT_CSV)
    compare(problems, "VELMCSV stderr", p.stderr, b"")
    compare(problems, "VELMCSV exit status", p.returncode, 0)
    return problems


def pages_format_without_warnings(prefix, work):
    problems = []
    for program, sections in PAGE_SECTIONS.items():
        page = os.path.join(prefix, "share", "man", "man1", program + ".1")
        try:
            p = subprocess.run(["groff", "-ww", "-z", "-man", page],
                               capture_output=True, timeout=60)
        except FileNotFoundError:
            return ["groff is not installed (Debian package groff-base)"]
        if p.returncode != 0 or p.stderr:
            problems.append("groff on %s: status %d\n%s"
                            % (program, p.returncode, p.stderr.decode(errors="replace")))
        with open(page, encoding="ascii") as f:
            heads = [h.strip('"') for h in re.findall(r"^\.SH (.*)$", f.read(), re.M)]
        for section in sections:
            if section not in heads:
                problems.append("%s.1 has no %s section" % (program, section))
    return problems


def completion_completes(prefix, work):
    """The bash completion file is installed for each program and completes
    options, table names (schema files without ".scm") and file names."""
    problems = []
    directory = os.path.join(prefix, "share", "bash-completion", "completions")
    for program in ("VELMSQL", "TALVOR", "VELMCSV"):
        if not os.path.isfile(os.path.join(directory, program)):
            problems.append("no completion file for " + program)
    if problems:
        return problems
    os.makedirs(os.path.join(work, "sub"))
    for name in ("staff.scm", "staff.dat", "stock.scm", "notes.sql", os.path.join("sub", "x.scm")):
        open(os.path.join(work, name), "w").close()
    script = r"""
source "$1"
complete_words() {  # program, then the words typed; prints the candidates
  COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
  "_velm_$1"; printf '%s ' $(printf '%s
' "${COMPREPLY[@]}" | sort); echo
}
complete_words TALVOR st
complete_words TALVOR ''
complete_words VELMSQL -d
complete_words VELMSQL -f no
complete_words VELMCSV ex
complete_words VELMCSV export s
"""
    p = subprocess.run(["bash", "-c", script, "bash", os.path.join(directory, "VELMSQL")],
                       cwd=work, capture_output=True, text=True, timeout=60)
    want = ["staff stock", "staff stock sub/", "-d -da -dn -dna -dns -dnsa", "notes.sql",
            "export", "staff stock sub/"]
    got = [line.strip() for line in p.stdout.splitlines()]
    if p.returncode != 0 or got != want:
        problems.append("completions %r, expected %r; %s" % (got, want, p.stderr))
    return problems


TESTS = [installs_programs_and_pages, installed_velmsql_runs_the_example,
         pages_format_without_warnings, completion_completes]


def main():
    build = bin_dir()
    with tempfile.TemporaryDirectory(prefix="velm-install-") as d:
        prefix = os.path.join(d, "prefix")
        p = subprocess.run([cmake_command(build), "--install", build, "--prefix", prefix],
                           capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            print("FAIL cmake --install\n" + p.stdout + p.stderr)
            print("0 passed, %d failed" % len(TESTS))
            return 1
        checker = Checker()
        for fn in TESTS:
            work = tempfile.mkdtemp(prefix="work-", dir=d)
            checker.report(fn.__name__, fn(prefix, work))
    return checker.finish()


if __name__ == "__main__":
    sys.exit(main())
