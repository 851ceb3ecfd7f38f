#!/usr/bin/env python3
"""End-to-end tests: a statement acts only on the table it names.

The statements that take a table name from their tokens (CREATE TABLE,
CREATE INDEX, INSERT, DROP INDEX, DROP TABLE) must refuse a name that the
tokenizer splits ("data.old/t" is the tokens data . old/t), a name whose
last Shift-JIS first byte would swallow the following blank, and words
after the end of the statement.  Each refusal is a syntax error (status 4)
and leaves every file in the directory byte for byte as it was, no file
created and none removed.  Names that are whole keep working, a path into
another directory among them.

Usage: whole_names_test.py --bin-dir DIR   (prints "N passed, M failed")
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker, bin_dir  # noqa: E402
from table_files import meaningful  # noqa: E402

ENC = "cp932"
SYNTAX_TITLE = "構文に誤りがあります"

SETUP = """create table data (a char(4), b char(4));
create unique index 0 on data (a);
insert into data values ("k1", "v1");
insert into data values ("k2", "v2");
create table t (a char(4));
create index 0 on t (a);
insert into t values ("x");
create table old/t (a char(4));
insert into old/t values ("o");
"""

# (statement as bytes, failure progress line)
CREATE_TABLE = "表の作成に失敗しました。"
CREATE_INDEX = "索引の作成に失敗しました。"
INSERT = "行の追加に失敗しました。"
DROP_INDEX = "索引の削除に失敗しました。"
DROP_TABLE = "表の削除に失敗しました。"
REFUSED = [
    # A dotted path reaches a different table when cut at the ".".
    (b"drop table data.old/t", DROP_TABLE),
    (b"drop index 0 on data.old/t", DROP_INDEX),
    (b"drop table ../elsewhere/t", DROP_TABLE),
    (b"drop table ./t", DROP_TABLE),
    (b"drop table t.scm", DROP_TABLE),
    (b"drop index 0 on t.scm", DROP_INDEX),
    (b"insert into data.old/t values (\"k9\", \"v9\")", INSERT),
    (b"insert into t.x (a) values (\"y\")", INSERT),
    (b"create table data.new (a char(4))", CREATE_TABLE),
    (b"create index 1 on data.old/t (b)", CREATE_INDEX),
    # Punctuation glued to the name, or standing for it.
    (b"drop table t-x", DROP_TABLE),
    (b"drop table \"t\"", DROP_TABLE),
    (b"insert into t\"x\" values (\"y\")", INSERT),
    # Words after the last token the statement takes.
    (b"drop table t and more", DROP_TABLE),
    (b"drop index 0 on t junk", DROP_INDEX),
    (b"create table n (a char(4)) junk", CREATE_TABLE),
    (b"create index 1 on data (b) junk", CREATE_INDEX),
    (b"insert into t values (\"y\") junk", INSERT),
    (b"insert into t (a) values (\"y\"), (\"z\")", INSERT),
    # A Shift-JIS first byte at the end of the name would carry the blank
    # (and what follows) into the file name.
    (b"create table n\x81 (a char(4))", CREATE_TABLE),
    (b"drop table t\x81", DROP_TABLE),
    (b"insert into t\x82 values (\"y\")", INSERT),
]


def snapshot(root):
    files = {}
    for base, _dirs, names in os.walk(root):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return meaningful(files)


def run(bin_dir, cwd, script):
    return subprocess.run([os.path.join(bin_dir, "VELMSQL"), "-v"], input=script, cwd=cwd,
                          capture_output=True, timeout=60)


def main():
    build = bin_dir()
    checker = Checker()
    check = checker.check

    with tempfile.TemporaryDirectory() as tmp:
        template = os.path.join(tmp, "template")
        os.makedirs(os.path.join(template, "old"))
        setup = run(build, template, SETUP.encode(ENC))
        if setup.returncode != 0:
            print("FAIL setup", setup.stderr.decode(ENC, "replace"))
            return 1
        # The names a cut statement would reach instead of the written one.
        for stray in ("..dat", "..bmp", "..scm"):
            with open(os.path.join(template, stray), "wb") as f:
                f.write(b"not a table\n")
        before = snapshot(template)

        for i, (statement, failed_line) in enumerate(REFUSED):
            work = os.path.join(tmp, f"case{i}")
            subprocess.run(["cp", "-a", template, work], check=True)
            # The blank before ";" keeps a trailing first byte from taking
            # the ";" as its second byte; the statement after it must not run.
            result = run(build, work, statement + b" ;\ndrop table t;\n")
            label = repr(statement)
            check(label + " status", result.returncode == 4, f"status {result.returncode}")
            check(label + " stdout", result.stdout == ("000001: " + failed_line + "\n").encode(ENC),
                  repr(result.stdout.decode(ENC, "replace")))
            want_err = b"\n" + SYNTAX_TITLE.encode(ENC) + b"\n" + statement + b" \n"
            check(label + " stderr", result.stderr == want_err, repr(result.stderr))
            after = snapshot(work)
            changed = sorted(set(before) ^ set(after) |
                             {n for n in before.keys() & after.keys() if before[n] != after[n]})
            check(label + " files untouched", not changed, f"changed: {changed}")

        # Whole names keep working: a path into another directory, a "("
        # right after the name, upper-case words.
        work = os.path.join(tmp, "whole")
        subprocess.run(["cp", "-a", template, work], check=True)
        script = ('insert into old/t(a) values ("p");\n'
                  "drop index 0 on t;\n"
                  "DROP TABLE old/t;\n")
        result = run(build, work, script.encode(ENC))
        check("whole names status", result.returncode == 0, result.stderr.decode(ENC, "replace"))
        want = "000001: 行を追加しました。\n000002: 索引を削除しました。\n000003: 表を削除しました。\n"
        check("whole names stdout", result.stdout == want.encode(ENC), repr(result.stdout))
        after = snapshot(work)
        check("whole names: old/t dropped", "old/t.dat" not in after and "old/t.bmp" not in after)
        check("whole names: t.ix0 dropped", "t.ix0" not in after)
        check("whole names: data untouched",
              all(after.get(n) == before[n] for n in before if n.startswith("data.")))

    return checker.finish()


if __name__ == "__main__":
    sys.exit(main())
