"""What the benchmark suite shares: its options, the VELMSQL binary it times
and the sqlite3 program it compares it with, the description of a workload,
the tables the workloads start from (made without timing), the timed run of
one program, and the comparison of what both programs printed."""

import dataclasses
import os
import random
import shutil
import sqlite3 as sqlite_module
import struct
import subprocess
import sys
import time
from typing import Callable, Optional

HERE = os.path.dirname(os.path.abspath(__file__))

# sqlite3 runs without syncing, one transaction per statement (its
# default), as VELMSQL writes every statement through without syncing, and
# by default without a rollback journal (the harder comparison: VELMSQL
# always keeps one).  --sqlite-journal delete gives sqlite3 its rollback
# journal, the same guarantee as VELMSQL's.  The pragma prints the mode once.
PRAGMAS = "PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\n"
PRAGMA_ECHO = b"off"


def set_sqlite_journal(mode):
    """Runs sqlite3 with journal_mode `mode` ("off" or "delete")."""
    global PRAGMAS, PRAGMA_ECHO
    PRAGMAS = "PRAGMA journal_mode=%s;\nPRAGMA synchronous=OFF;\n" % mode.upper()
    PRAGMA_ECHO = mode.encode()

# The VELMSQL file names of a table, the sqlite3 database of a directory.
LITE_DB = "lite.db"


def add_common_arguments(ap):
    """--velmsql (the binary to time), --repeat (runs of each side per
    workload), --scale (factor on every row count), --only (workloads by name
    or name prefix) and --cpu (compare CPU time instead of wall-clock)."""
    ap.add_argument("--velmsql", default=os.path.join(HERE, "..", "build", "VELMSQL"))
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", nargs="+", metavar="WORKLOAD")
    ap.add_argument("--sqlite-journal", choices=("off", "delete"), default="off",
                    help="sqlite3's journal mode (default off; delete: a rollback journal)")
    ap.add_argument("--cpu", action="store_true",
                    help="compare user + system CPU time instead of wall-clock time")


def velmsql_path(path):
    """The absolute path of the VELMSQL binary; exits when it is not built."""
    velmsql = os.path.abspath(path)
    if not os.path.exists(velmsql):
        sys.exit("no VELMSQL at %s (build it first, or pass --velmsql)" % velmsql)
    return velmsql


def ensure_sqlite3():
    """The sqlite3 command-line program, installed when it is missing."""
    path = shutil.which("sqlite3")
    if path:
        return path
    print("sqlite3 not found; installing it", file=sys.stderr)
    subprocess.run(["apt-get", "install", "-y", "sqlite3"], check=True)
    return shutil.which("sqlite3")


def scaled(count, scale):
    """count times scale, at least 8."""
    return max(8, int(round(count * scale)))


@dataclasses.dataclass
class Workload:
    """One timed workload.  Both programs run their script in a directory
    made by `start` (a copy of it for each run when the workload changes the
    tables); the timed output of both and, after a changing workload, the
    output of the check scripts must agree."""
    name: str
    title: str
    start: Callable[["Context"], str]  # the directory the runs start from
    velm: str  # the statements VELMSQL runs, timed
    lite: str  # the same statements for sqlite3, without the PRAGMAs
    changes: bool = False  # each run starts from a fresh copy of `start`
    ordered: bool = False  # the rows must come in the same order
    rows: Optional[int] = None  # the number of rows the timed run prints
    check_velm: str = ""  # run untimed after a run; both outputs must agree
    check_lite: str = ""
    check_rows: Optional[int] = None  # the number of rows the check prints
    check_files: tuple = ()  # VELMSQL files that must exist after a run
    extra: bool = False  # runs only when --only names it in full


class Context:
    """The programs and the work directory of one suite run; makes each
    starting directory once, on first use."""

    def __init__(self, velmsql, sqlite3, work):
        self.velmsql = velmsql
        self.sqlite3 = sqlite3
        self.work = work
        self._made = {}

    def once(self, key, build):
        """The directory build(directory) filled for key, built on first use."""
        if key not in self._made:
            directory = os.path.join(self.work, "start-" + key)
            os.mkdir(directory)
            build(directory)
            self._made[key] = directory
        return self._made[key]

    def velm(self, directory, text):
        """Runs statements through VELMSQL in directory, untimed; exits on any
        failure or message."""
        return checked_run([self.velmsql, "-d", "|"], directory, text.encode())

    def lite(self, directory, text):
        return checked_run([self.sqlite3, LITE_DB], directory, (PRAGMAS + text).encode())


def checked_run(argv, cwd, stdin):
    p = subprocess.run(argv, cwd=cwd, input=stdin, capture_output=True,
                       env=dict(os.environ, TMP=cwd))
    if p.returncode != 0 or p.stderr:
        sys.exit("%s failed (%d): %r" % (argv[0], p.returncode, p.stderr[-500:]))
    return p.stdout


TIME_PROGRAM = "/usr/bin/time"


def timed_run(argv, cwd, script, out_path):
    """Runs argv in cwd with the script on standard input and standard output
    into out_path; returns (wall-clock seconds, user + system CPU seconds,
    peak resident memory in MiB, 0 when /usr/bin/time is missing).
    Exits when the program fails or writes anything on standard error."""
    err_path = out_path + ".err"
    name = argv[0]
    # The peak memory comes from time(1) when there is one: a child forked
    # from this process counts this process's memory as its own peak.
    peak_path = out_path + ".peak"
    if os.path.exists(peak_path):
        os.remove(peak_path)
    if os.access(TIME_PROGRAM, os.X_OK):
        argv = [TIME_PROGRAM, "-f", "%M", "-o", peak_path] + list(argv)
    with open(script, "rb") as stdin, open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        p = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=out, stderr=err,
                             env=dict(os.environ, TMP=cwd))
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    with open(err_path, "rb") as f:
        message = f.read()
    if p.returncode != 0 or message:
        sys.exit("%s failed (%d): %r" % (name, p.returncode, message[-500:]))
    peak = 0.0  # unknown without time(1)
    if os.path.exists(peak_path):
        with open(peak_path) as f:
            peak = int(f.read().split()[-1]) / 1024.0  # KiB
    return wall, usage.ru_utime + usage.ru_stime, peak


def output_rows(data, lite):
    """The printed rows: lines, without sqlite3's echo of the journal mode."""
    rows = data.split(b"\n")
    if rows and rows[-1] == b"":
        rows.pop()
    if lite:
        if not rows or rows[0] != PRAGMA_ECHO:
            sys.exit("sqlite3 did not take its journal mode: %r" % rows[:1])
        rows.pop(0)
    return rows


def same_rows(what, velm_data, lite_data, ordered, expected):
    """Exits unless both programs printed the same rows (the same multiset, or
    the same sequence when ordered), and as many as expected."""
    velm_rows = output_rows(velm_data, False)
    lite_rows = output_rows(lite_data, True)
    if expected is not None and len(velm_rows) != expected:
        sys.exit("%s: VELMSQL printed %d rows, %d expected" % (what, len(velm_rows), expected))
    if not ordered:
        velm_rows.sort()
        lite_rows.sort()
    if velm_rows != lite_rows:
        first = next((i for i, (a, b) in enumerate(zip(velm_rows, lite_rows)) if a != b),
                     min(len(velm_rows), len(lite_rows)))
        sys.exit("%s: the programs disagree (%d and %d rows; first difference at row %d: %r / %r)"
                 % (what, len(velm_rows), len(lite_rows), first,
                    velm_rows[first:first + 1], lite_rows[first:first + 1]))


# --- Tables the workloads start from -------------------------------------

def make_tables(ctx, directory, tables, indexes=()):
    """Creates and fills tables in both programs without timing: VELMSQL's
    data and bitmap files are written directly (every record in use, in
    row order, as VELMSQL's own INSERTs would place them), sqlite3's rows are
    loaded in one transaction.  tables: (name, [(column, width)], rows);
    indexes: (table, column, unique), created after the rows are in, the
    n-th index of a table numbered n in VELMSQL."""
    db = sqlite_module.connect(os.path.join(directory, LITE_DB))
    ddl = []
    for name, columns, rows in tables:
        ddl.append("create table %s (%s);" % (name, ", ".join("%s char(%d)" % c for c in columns)))
        db.execute(ddl[-1])
        db.executemany("insert into %s values (%s)" % (name, ", ".join("?" * len(columns))), rows)
    db.commit()
    ctx.velm(directory, "\n".join(ddl) + "\n")
    for name, columns, rows in tables:
        write_velm_rows(directory, name, columns, rows)
    velm_ddl = []
    numbers = {}
    for table, column, unique in indexes:
        number = numbers.get(table, 0)
        numbers[table] = number + 1
        kind = "unique index" if unique else "index"
        velm_ddl.append("create %s %d on %s (%s);" % (kind, number, table, column))
        db.execute("create %s %s_%s on %s (%s)" % (kind, table, column, table, column))
    db.commit()
    db.close()
    if velm_ddl:
        ctx.velm(directory, "\n".join(velm_ddl) + "\n")


def write_velm_rows(directory, name, columns, rows):
    """Writes name.dat and name.bmp: the records back to back (char fields
    filled with zero bytes), padded with empty records to a whole bitmap
    byte, and the bitmap: record length and bitmap bytes (16-bit
    little-endian each), then one bit per record, the first record in the
    high bit, set for every row."""
    record = sum(w for _, w in columns)
    count = len(rows)
    bitmap_bytes = (count + 7) // 8
    if bitmap_bytes > 0xFFFF:
        sys.exit("at most 524,280 rows fit in one table")
    widths = [w for _, w in columns]
    with open(os.path.join(directory, name + ".dat"), "wb") as f:
        f.write(b"".join(b"".join(v.encode().ljust(w, b"\0") for v, w in zip(row, widths))
                         for row in rows))
        f.write(b"\0" * record * (bitmap_bytes * 8 - count))
    bits = bytearray(b"\xff" * (count // 8))
    if count % 8:
        bits.append((0xFF << (8 - count % 8)) & 0xFF)
    with open(os.path.join(directory, name + ".bmp"), "wb") as f:
        f.write(struct.pack("<HH", record, bitmap_bytes) + bits)


# The table most workloads share: t (k char(10) distinct random digits,
# g char(8) one of 100 groups, h char(2) "0" or "1" in turn, v char(20)).
ROWS_COLUMNS = (("k", 10), ("g", 8), ("h", 2), ("v", 20))


def rows_of(count):
    r = random.Random(20261215)
    keys = r.sample(range(10**10), count)
    return [("%010d" % keys[i], "grp%03d" % r.randrange(100), str(i % 2), "value %d" % i)
            for i in range(count)]


def rows_table(ctx, count, indexed=False):
    """The directory holding t of count rows in both programs, with a unique
    index on k when indexed."""
    key = "rows-%d%s" % (count, "-k" if indexed else "")
    return ctx.once(key, lambda d: make_tables(
        ctx, d, [("t", ROWS_COLUMNS, rows_of(count))], [("t", "k", True)] if indexed else ()))
