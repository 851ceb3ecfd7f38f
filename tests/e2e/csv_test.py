#!/usr/bin/env python3
"""End-to-end tests of VELMCSV: tables exported as CSV and CSV imported into
tables, run through the real binaries.

- A CSV text with commas, double quotes, line breaks inside quotes and
  Japanese text imports and exports back byte for byte; the stored records
  are the bytes INSERT would store; LF line ends import like CR LF.
- A refused line -- wrong field count, a value too long, a duplicate key
  (with a row already there or with an earlier row of the import, a batch
  apart), misplaced quotes, a bad header -- names its line and field and
  leaves every file of the table byte for byte as it was.
- sqlite3 imports VELMCSV's export and holds the same rows.
- Under VELM_ENCODING=UTF-8 the CSV and the messages are UTF-8 and the
  table keeps CP932; a character without a CP932 form is refused with
  nothing written; any other value of VELM_ENCODING gives status 1.
- Ctrl-C during an import leaves the table as it was.
- A full disk or a failing write of a table file refuses the import with
  the table unchanged; a failing read refuses the opening of the table.
- Command-line errors, missing tables and files, and output that cannot be
  written give their statuses and messages.

Usage: csv_test.py --bin-dir DIR   (prints "N passed, M failed")
"""
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker, bin_dir  # noqa: E402
from interrupt_test import wait_until_reading  # noqa: E402
from table_files import meaningful  # noqa: E402

ENC = "cp932"
BIN = {}

USAGE = ("\nVELMCSV Version 1.0 for VELM Version 1.33\n\n"
         "  VELMCSV export 表名 [CSVファイル名]  ：表をCSVに書き出す。(省略時は標準出力)\n"
         "  VELMCSV import 表名 [CSVファイル名]  ：CSVの行を表に追加する。(省略時は標準入力)\n"
         "  VELMCSV -h[elp] or -?                ：使い方を表示する。\n\n"
         "  環境変数VELM_ENCODING=UTF-8でCSVとメッセージをUTF-8で読み書きする。\n")

# The table most tests use: a unique index on k, a second index (equal keys
# allowed) on b.
SCHEMA = ("create table t (k char(6), a char(24), b char(8));\n"
          "create unique index 0 on t (k);\n"
          "create index 1 on t (b);\n")
WIDTHS = (6, 24, 8)

# Rows whose fields need every rule of the format, as Python text; stored in
# the table as their CP932 bytes.  "表" and "ソ" end in the byte 0x5C.
TRICKY_ROWS = [
    ("k1", "comma, inside", "x"),
    ("k2", 'say "hi"', ""),
    ("k3", "two\r\nlines", "y"),
    ("k4", "lf\nonly", "x"),
    ("k5", "日本語の表とソ", "漢字"),
    ("k6", " spaces ", "\""),
    ("k7", "a" * 24, "12345678"),
    ("k8", "", ""),
]


def csv_field(text):
    """A field written as RFC 4180 wants it: quoted only when it must be."""
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def csv_text(header, rows, line_end="\r\n"):
    return "".join(",".join(csv_field(f) for f in row) + line_end for row in [header] + rows)


def record(row, widths=WIDTHS):
    """The record INSERT stores: each value's CP932 bytes, zero-filled."""
    return b"".join(v.encode(ENC).ljust(w, b"\0") for v, w in zip(row, widths))


def snapshot(directory, table="t"):
    """The files of the table, name -> bytes (the journal as what it means)."""
    return meaningful({name: open(os.path.join(directory, name), "rb").read()
                       for name in sorted(os.listdir(directory)) if name.startswith(table + ".")})


def run(argv, cwd, stdin=b"", env_extra=None):
    env = dict(os.environ)
    env.pop("VELM_ENCODING", None)
    env.update(env_extra or {})
    return subprocess.run(argv, cwd=cwd, input=stdin, capture_output=True, env=env, timeout=120)


def velmsql(cwd, script, *options):
    p = run([BIN["VELMSQL"], *options], cwd, script.encode(ENC))
    if p.returncode != 0 or p.stderr:
        raise RuntimeError("VELMSQL failed: %r" % p.stderr)
    return p.stdout


def velmcsv(cwd, *args, stdin=b"", encoding=None):
    env = {"VELM_ENCODING": encoding} if encoding is not None else None
    return run([BIN["VELMCSV"], *args], cwd, stdin, env)


def expect(problems, what, p, status, stdout=b"", stderr=b""):
    if p.returncode != status:
        problems.append("%s: status %d, expected %d (stderr %r)"
                        % (what, p.returncode, status, p.stderr.decode(ENC, "replace")))
    if p.stdout != stdout:
        problems.append("%s: stdout %r, expected %r" % (what, p.stdout[:300], stdout[:300]))
    if p.stderr != stderr:
        problems.append("%s: stderr %r, expected %r" % (what, p.stderr, stderr))


def report(title, detail, encoding=ENC):
    """An error report: empty line, title (none for None), detail."""
    return (("\n" + title if title is not None else "") + "\n" + detail + "\n").encode(encoding)


def stored_records(directory, table, length):
    """The records in use, in record order, read from the data and bitmap files."""
    bitmap = open(os.path.join(directory, table + ".bmp"), "rb").read()[4:]
    data = open(os.path.join(directory, table + ".dat"), "rb").read()
    return [data[n * length:(n + 1) * length] for n in range(len(bitmap) * 8)
            if bitmap[n // 8] & (0x80 >> (n % 8))]


def table_sound(problems, directory, table="t"):
    p = run([BIN["table_check"], table], directory)
    if p.returncode != 0:
        problems.append("table_check: %r" % p.stdout)


# --- Round trips ------------------------------------------------------------

def tricky_fields_round_trip(work):
    problems = []
    velmsql(work, SCHEMA)
    text = csv_text(("k", "a", "b"), TRICKY_ROWS).encode(ENC)
    with open(os.path.join(work, "in.csv"), "wb") as f:
        f.write(text)
    expect(problems, "import", velmcsv(work, "import", "t", "in.csv"), 0)
    records = stored_records(work, "t", sum(WIDTHS))
    if records != [record(r) for r in TRICKY_ROWS]:
        problems.append("stored records %r" % records)
    expect(problems, "export to stdout", velmcsv(work, "export", "t"), 0, stdout=text)
    expect(problems, "export to a file", velmcsv(work, "export", "t", "out.csv"), 0)
    if open(os.path.join(work, "out.csv"), "rb").read() != text:
        problems.append("out.csv differs from the imported text")
    # Exported again into an empty table, the files come out the same.
    again = os.path.join(work, "again")
    os.mkdir(again)
    velmsql(again, SCHEMA)
    expect(problems, "import of the export", velmcsv(again, "import", "t", stdin=text), 0)
    for name in ("t.dat", "t.bmp", "t.ix0", "t.ix1"):
        if snapshot(again)[name] != snapshot(work)[name]:
            problems.append("%s differs after the second import" % name)
    # LF line ends outside quotes read as CR LF do.
    lf = os.path.join(work, "lf")
    os.mkdir(lf)
    velmsql(lf, SCHEMA)
    lf_text = csv_text(("k", "a", "b"), TRICKY_ROWS, "\n").encode(ENC)
    expect(problems, "import with LF", velmcsv(lf, "import", "t", stdin=lf_text), 0)
    if stored_records(lf, "t", sum(WIDTHS)) != records:
        problems.append("LF line ends store other records")
    table_sound(problems, work)
    return problems


def header_order_and_subset(work):
    """The header names the columns in any order; columns it leaves out
    stay zero, as in an INSERT with a column list."""
    problems = []
    velmsql(work, "create table s (a char(4), k char(4), c char(4));\n"
                  "create unique index 0 on s (k);\n")
    text = b"k,a\r\n1,x\r\n2,y\r\n"
    expect(problems, "import", velmcsv(work, "import", "s", stdin=text), 0)
    records = stored_records(work, "s", 12)
    widths = (4, 4, 4)
    if records != [record(("x", "1", ""), widths), record(("y", "2", ""), widths)]:
        problems.append("stored records %r" % records)
    expect(problems, "export", velmcsv(work, "export", "s"), 0,
           stdout=b"a,k,c\r\nx,1,\r\ny,2,\r\n")
    return problems


def export_prints_as_select(work):
    """Every field is exported as SELECT prints it: a char field up to its
    first zero byte, others at full width with unprintable bytes as ".";
    and rows come in the order SELECT gives them, holes skipped."""
    problems = []
    velmsql(work, 'create table d (n char(4), day date(6), raw bin(3));\n'
                  'insert into d values ("a", "2024", "xy");\n'
                  'insert into d values ("b", "202401", "");\n'
                  'insert into d values ("c", "", "z");\n'
                  'delete from d where n = "b";\n')
    selected = velmsql(work, "select * from d;\n", "-dns", ",")
    p = velmcsv(work, "export", "d")
    expect(problems, "export", p, 0, stdout=selected.replace(b"\n", b"\r\n"))
    if selected.count(b"\n") != 3:
        problems.append("SELECT printed %r" % selected)
    return problems


def import_appends_after_the_last_row(work):
    """Rows already in the table stay; imported rows follow the last row
    in use, and the table is sound afterwards."""
    problems = []
    velmsql(work, SCHEMA + 'insert into t values ("old1", "a", "b");\n'
                           'insert into t values ("old2", "a", "b");\n'
                           'insert into t values ("old3", "a", "b");\n'
                           'delete from t where k = "old1";\n')
    rows = [("n%d" % i, "v%d" % i, "g%d" % (i % 3)) for i in range(20)]
    expect(problems, "import", velmcsv(work, "import", "t",
                                       stdin=csv_text(("k", "a", "b"), rows).encode()), 0)
    records = stored_records(work, "t", sum(WIDTHS))
    expected = [record(r) for r in [("old2", "a", "b"), ("old3", "a", "b")] + rows]
    if records != expected:
        problems.append("stored records %r" % records[:4])
    found = velmsql(work, 'select k from t where b = "g1";\n', "-d")
    if sorted(found.split()) != sorted(r[0].encode() for r in rows if r[2] == "g1"):
        problems.append("index 1 finds %r" % found)
    table_sound(problems, work)
    return problems


# --- Refused lines ------------------------------------------------------------

def many_rows(count):
    return [("r%05d" % i, "value %d" % i, "g%d" % (i % 7)) for i in range(count)]


# A good row on line n of the CSV (the header is line 1) is many_rows()[n-2].
# Each case: what, CSV text, status, title, detail.  The bad lines come after
# more rows than one batch holds, so that rows already stored must go too.
GOOD = many_rows(5000)


def with_line(rows, bad, at=4500):
    body = csv_text(("k", "a", "b"), rows[:at]) + bad + csv_text(("k", "a", "b"), rows[at:])[7:]
    return body.encode(ENC)


REFUSED = [
    ("too many fields", with_line(GOOD, "x1,a,b,c\r\n"), 4, "構文に誤りがあります",
     "4502行目 4項目: 項目の数が見出しの項目数(3)と違います"),
    ("too few fields", with_line(GOOD, "x1,a\r\n"), 4, "構文に誤りがあります",
     "4502行目 3項目: 項目の数が見出しの項目数(3)と違います"),
    ("value too long", with_line(GOOD, "x1," + "a" * 25 + ",b\r\n"), 204, "例外04",
     "4502行目 2項目: 値が列(a)の幅(24)より長いです"),
    ("Japanese value too long by one byte", with_line(GOOD, "x1,a,漢字かなx\r\n"), 204, "例外04",
     "4502行目 3項目: 値が列(b)の幅(8)より長いです"),
    ("key of a row already there", with_line(GOOD, "old,a,b\r\n"), 11, "索引ファイル重複エラー",
     "4502行目 1項目: 一意索引(0)に同じキーがあります"),
    ("key of an earlier line", with_line(GOOD, "r00010,a,b\r\n"), 11, "索引ファイル重複エラー",
     "4502行目 1項目: 一意索引(0)に同じキーがあります"),
    ("quote inside a field", with_line(GOOD, 'x1,a"b,c\r\n'), 4, "構文に誤りがあります",
     "4502行目 2項目: 引用符の使い方が間違っています"),
    ("text after a closing quote", with_line(GOOD, 'x1,a,"b"c\r\n'), 4, "構文に誤りがあります",
     "4502行目 3項目: 引用符の使い方が間違っています"),
    ("quote never closed", with_line(GOOD, 'x1,"a,b\r\n'), 4, "構文に誤りがあります",
     "4502行目 2項目: 引用符の使い方が間違っています"),
    ("lines counted across a line break in quotes",
     with_line(GOOD, 'x0,"a\r\nb",c\r\nx1,a,b,c\r\n'), 4, "構文に誤りがあります",
     "4504行目 4項目: 項目の数が見出しの項目数(3)と違います"),
    ("unknown column", b"k,a,z\r\n1,2,3\r\n", 202, "例外02",
     "1行目 3項目: 該当する列名が表にありません(z)"),
    ("column named twice", b"k,a,k\r\n1,2,3\r\n", 4, "構文に誤りがあります",
     "1行目 3項目: 同じ列名が二度あります(k)"),
    ("key column left out", b"k,a\r\n1,2\r\n", 203, "例外03",
     "1行目: 値が指定されていない索引項目があります(b)"),
    ("column name in another case", b"K,a,b\r\n", 202, "例外02",
     "1行目 1項目: 該当する列名が表にありません(K)"),
    ("empty input", b"", 4, "構文に誤りがあります", "1行目: 見出し行がありません"),
]


def refused_lines_change_nothing(work):
    problems = []
    velmsql(work, SCHEMA + 'insert into t values ("old", "a", "b");\n'
                           'insert into t values ("gone", "a", "b");\n'
                           'delete from t where k = "gone";\n')
    before = snapshot(work)
    for what, text, status, title, detail in REFUSED:
        p = velmcsv(work, "import", "t", stdin=text)
        expect(problems, what, p, status, stderr=report(title, detail))
        if snapshot(work) != before:
            problems.append("%s: the table files changed" % what)
            break
    # The same input without its bad line goes in whole.
    p = velmcsv(work, "import", "t", stdin=csv_text(("k", "a", "b"), GOOD).encode())
    expect(problems, "the good lines", p, 0)
    if len(stored_records(work, "t", sum(WIDTHS))) != len(GOOD) + 1:
        problems.append("the good lines were not all stored")
    table_sound(problems, work)
    return problems


def interrupted_import_changes_nothing(work):
    """Ctrl-C while the import reads its input: the rows are not stored,
    the table stays as it was, and the status is 1."""
    problems = []
    velmsql(work, SCHEMA + 'insert into t values ("old", "a", "b");\n')
    before = snapshot(work)
    text = csv_text(("k", "a", "b"), GOOD).encode()
    env = dict(os.environ)
    env.pop("VELM_ENCODING", None)
    p = subprocess.Popen([BIN["VELMCSV"], "import", "t"], cwd=work, env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write(text[:len(text) // 2])
    p.stdin.flush()
    wait_until_reading(p.pid)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(text[len(text) // 2:], timeout=60)
    expect(problems, "interrupted import", subprocess.CompletedProcess(p.args, p.returncode, out, err),
           1, stderr=report(None, "Terminated by Control C: 表は変更されていません"))
    if snapshot(work) != before:
        problems.append("the table files changed")
    return problems


def with_io_failure(work, args, stdin, fail):
    """VELMCSV with the I/O-failure library preloaded (io_fail_preload.cc)
    and VELM_IO_FAIL or VELM_IO_FREE_CLUSTERS set as `fail` gives."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"LD_PRELOAD": BIN["io_fail"],
           "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
    env.update(fail)
    return run([BIN["VELMCSV"], *args], work, stdin, env)


# The reports of an import whose write failed: the rows could not be stored
# (the line that begins the batch is named), or the bitmap or an index file
# could not be written when the import ended.
DISK_FULL = "ディスクの容量が不足です"
NOT_STORED = report(DISK_FULL, "2行目: 行を追加できません")
IMPORT_FAILED = {
    (3, NOT_STORED),
    (3, report(DISK_FULL, "表への追加に失敗しました(t)")),
    (103, report("索引ファイル書き込みエラー", "表への追加に失敗しました(t)")),
}


def table_file_failures(work):
    """A full disk, and every write to the table files failing in turn,
    refuses the import with nothing changed; a read failing in turn
    refuses the table's opening, or costs the export nothing."""
    problems = []
    if not os.path.exists(BIN["io_fail"]):
        return problems  # a sanitizer build without the library
    velmsql(work, SCHEMA + 'insert into t values ("old", "a", "b");\n')
    before = snapshot(work)
    text = csv_text(("k", "a", "b"), many_rows(40)).encode()
    p = with_io_failure(work, ("import", "t"), text, {"VELM_IO_FREE_CLUSTERS": "0"})
    expect(problems, "import on a full disk", p, 3, stderr=NOT_STORED)
    if snapshot(work) != before:
        problems.append("full disk: the table files changed")
    seen = set()
    for n in range(1, 200):
        p = with_io_failure(work, ("import", "t"), text, {"VELM_IO_FAIL": "write:%d" % n})
        if p.returncode == 0:
            break
        seen.add((p.returncode, p.stderr))
        if (p.returncode, p.stderr) not in IMPORT_FAILED:
            problems.append("write %d failing: status %d, %r" % (n, p.returncode, p.stderr))
        if snapshot(work) != before:
            problems.append("write %d failing: the table files changed" % n)
            break
    else:
        problems.append("the import never succeeded")
    if seen != IMPORT_FAILED:
        problems.append("failed writes gave only %s" % sorted(seen))
    table_sound(problems, work)

    # Every read of the export failing in turn: the table does not open,
    # or the export gets its bytes on another try (the failed piece is read
    # again) and writes them all.
    exported = velmcsv(work, "export", "t").stdout
    not_opened = report("例外01", "表のオープンに失敗しました(t)")
    opened = False
    for n in range(1, 20):
        p = with_io_failure(work, ("export", "t"), b"", {"VELM_IO_FAIL": "read:%d" % n})
        if p.returncode == 0:
            opened = True
            if p.stdout != exported or p.stderr:
                problems.append("export with read %d failing: %r %r" % (n, p.stdout, p.stderr))
        elif (p.returncode, p.stderr) != (201, not_opened) or opened:
            problems.append("read %d failing: status %d, %r" % (n, p.returncode, p.stderr))
    if not opened:
        problems.append("the export never ran")
    return problems


# --- sqlite3 ----------------------------------------------------------------

def sqlite_reads_the_export(work):
    problems = []
    sqlite = shutil.which("sqlite3")
    if sqlite is None:
        return ["sqlite3 is not installed (apt-get install -y sqlite3)"]
    velmsql(work, SCHEMA)
    text = csv_text(("k", "a", "b"), TRICKY_ROWS).encode(ENC)
    expect(problems, "import", velmcsv(work, "import", "t", stdin=text), 0)
    p = velmcsv(work, "export", "t", "t.csv", encoding="UTF-8")
    expect(problems, "export", p, 0)
    commands = ("create table t (k text, a text, b text);\n"
                ".import --csv --skip 1 t.csv t\n")
    s = run([sqlite, "lite.db"], work, commands.encode())
    if s.returncode != 0 or s.stderr:
        problems.append("sqlite3: %r" % s.stderr)
    db = sqlite3.connect(os.path.join(work, "lite.db"))
    rows = db.execute("select k, a, b from t order by k").fetchall()
    db.close()
    if rows != sorted(TRICKY_ROWS):
        problems.append("sqlite3 holds %r" % rows)
    return problems


# --- Encodings ----------------------------------------------------------------

def utf8_round_trip(work):
    problems = []
    velmsql(work, SCHEMA)
    text = csv_text(("k", "a", "b"), TRICKY_ROWS).encode("utf-8")
    # A byte order mark, as some programs write one, is skipped.
    p = velmcsv(work, "import", "t", stdin=b"\xef\xbb\xbf" + text, encoding="UTF-8")
    expect(problems, "import", p, 0)
    if stored_records(work, "t", sum(WIDTHS)) != [record(r) for r in TRICKY_ROWS]:
        problems.append("the data file does not hold the CP932 bytes")
    expect(problems, "export", velmcsv(work, "export", "t", encoding="utf8"), 0, stdout=text)
    expect(problems, "export in CP932", velmcsv(work, "export", "t", encoding="CP932"), 0,
           stdout=csv_text(("k", "a", "b"), TRICKY_ROWS).encode(ENC))
    return problems


def utf8_refuses_what_cp932_lacks(work):
    problems = []
    velmsql(work, SCHEMA + 'insert into t values ("old", "a", "b");\n')
    before = snapshot(work)
    cases = [
        ("a character without CP932 form", "k,a,b\r\nx1,ok,b\r\nx2,smile 😀,b\r\n",
         "3行目 2項目: CP932にない文字があります"),
        ("bytes that are not UTF-8", b"k,a,b\r\nx1,\xff\xfe,b\r\n",
         "2行目 2項目: CP932にない文字があります"),
        ("in the header", "k,a,😀\r\n", "1行目 3項目: CP932にない文字があります"),
    ]
    for what, text, detail in cases:
        data = text if isinstance(text, bytes) else text.encode("utf-8")
        p = velmcsv(work, "import", "t", stdin=data, encoding="UTF-8")
        expect(problems, what, p, 4, stderr=report("構文に誤りがあります", detail, "utf-8"))
        if snapshot(work) != before:
            problems.append("%s: the table files changed" % what)
    # Messages naming a column come out in UTF-8 too.
    p = velmcsv(work, "import", "t", stdin="k,a,列\r\n".encode("utf-8"), encoding="UTF-8")
    expect(problems, "unknown column", p, 202,
           stderr=report("例外02", "1行目 3項目: 該当する列名が表にありません(列)", "utf-8"))
    return problems


def bad_encoding_value(work):
    problems = []
    velmsql(work, SCHEMA)
    before = snapshot(work)
    for value in ("latin1", "UTF-16", "utf-8 "):
        for args in (("import", "t"), ("export", "t"), ("-h",)):
            p = velmcsv(work, *args, stdin=b"k,a,b\r\n1,2,3\r\n", encoding=value)
            expect(problems, "%s with %r" % (args[0], value), p, 1,
                   stderr=report(None, "環境変数VELM_ENCODINGの値が間違っています(%s)" % value))
    if snapshot(work) != before:
        problems.append("the table files changed")
    return problems


# --- Command line and files ----------------------------------------------------

def command_line_and_files(work):
    problems = []
    velmsql(work, SCHEMA)
    os.mkdir(os.path.join(work, "dir.csv"))
    cases = [
        ("no arguments", (), 1, b"", USAGE.encode(ENC)),
        ("-h", ("-h",), 0, USAGE.encode(ENC), b""),
        ("-help", ("-help",), 0, USAGE.encode(ENC), b""),
        ("-?", ("-?",), 0, USAGE.encode(ENC), b""),
        ("unknown command", ("copy", "t"), 1, b"", USAGE.encode(ENC)),
        ("no table", ("export",), 1, b"", USAGE.encode(ENC)),
        ("too many arguments", ("export", "t", "a", "b"), 1, b"", USAGE.encode(ENC)),
        ("export of a missing table", ("export", "nosuch"), 201, b"",
         report("例外01", "表のオープンに失敗しました(nosuch)")),
        ("import into a missing table", ("import", "nosuch", "in.csv"), 201, b"",
         report("例外01", "表のオープンに失敗しました(nosuch)")),
        ("import of a missing file", ("import", "t", "missing.csv"), 1, b"",
         report(None, "ファイルがオープンできません(missing.csv)")),
        ("import of a directory", ("import", "t", "dir.csv"), 1, b"",
         report(None, "ファイルがオープンできません(dir.csv)")),
        ("export into a missing directory", ("export", "t", "no/such.csv"), 1, b"",
         report(None, "ファイルがオープンできません(no/such.csv)")),
        ("export onto a full disk", ("export", "t", "/dev/full"), 1, b"",
         report(None, "出力の書き込みに失敗しました")),
        ("command words ignore case", ("EXPORT", "t"), 0, b"k,a,b\r\n", b""),
    ]
    with open(os.path.join(work, "in.csv"), "wb") as f:
        f.write(b"k,a,b\r\n")
    before = snapshot(work)
    for what, args, status, stdout, stderr in cases:
        expect(problems, what, velmcsv(work, *args), status, stdout, stderr)
    if snapshot(work) != before:
        problems.append("the table files changed")
    return problems


def unreadable_input_and_short_records(work):
    """Standard input that cannot be read (a directory), and a data file
    whose records are shorter than the schema's, refuse the import."""
    problems = []
    velmsql(work, SCHEMA)
    fd = os.open(work, os.O_RDONLY)
    try:
        p = subprocess.run([BIN["VELMCSV"], "import", "t"], cwd=work, stdin=fd,
                           capture_output=True, timeout=60)
    finally:
        os.close(fd)
    expect(problems, "a directory on standard input", p, 1,
           stderr=report(None, "入力の読み込みに失敗しました(-)"))
    # The bitmap header's record length one byte short of the columns'.
    path = os.path.join(work, "t.bmp")
    bitmap = bytearray(open(path, "rb").read())
    bitmap[0] = sum(WIDTHS) - 1
    with open(path, "wb") as f:
        f.write(bitmap)
    before = snapshot(work)
    p = velmcsv(work, "import", "t", stdin=b"k,a,b\r\nx,y,z\r\n")
    expect(problems, "short records", p, 201,
           stderr=report("例外01", "データファイルのレコード長が表定義より短いです"))
    if snapshot(work) != before:
        problems.append("the table files changed")
    return problems


TESTS = [tricky_fields_round_trip, header_order_and_subset, export_prints_as_select,
         import_appends_after_the_last_row, refused_lines_change_nothing,
         interrupted_import_changes_nothing, table_file_failures,
         sqlite_reads_the_export, utf8_round_trip, utf8_refuses_what_cp932_lacks,
         bad_encoding_value, command_line_and_files, unreadable_input_and_short_records]


def main():
    build = bin_dir()
    BIN.update(VELMSQL=os.path.join(build, "VELMSQL"), VELMCSV=os.path.join(build, "VELMCSV"),
               table_check=os.path.join(build, "tests", "table_check"),
               io_fail=os.path.join(build, "tests", "libvelm_io_fail.so"))
    checker = Checker()
    for fn in TESTS:
        with tempfile.TemporaryDirectory(prefix="velm-csv-") as work:
            try:
                problems = fn(work)
            except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
                problems = ["%s: %s" % (type(e).__name__, e)]
        checker.report(fn.__name__, problems)
    return checker.finish()


if __name__ == "__main__":
    sys.exit(main())
