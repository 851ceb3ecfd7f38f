#!/usr/bin/env python3
"""Makes the seed corpus of table_image_fuzz from tables that VELMSQL builds.

Each seed is one table t, made by running a script through VELMSQL in an
empty directory, packed in the target's container: for each file one kind
byte (0 t.scm, 1 t.bmp, 2 t.dat, 3 + n t.ix<n>), a 16-bit little-endian
length and the file's bytes.

    fuzz/make_table_seeds.py --velmsql BUILD/VELMSQL [--out fuzz/corpus/table_image_fuzz]
"""
import argparse
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Seed name -> script that leaves the table t behind.
SCRIPTS = {
    # Two indexes (one unique, one on two columns), a few rows, one deleted.
    "two_indexes": """
create table t (k char(4), v char(8), d date(6), b bin(2));
create unique index 0 on t (k);
create index 1 on t (v, d);
insert into t values ("a1", "red", "200101", "xy");
insert into t values ("b2", "green", "199912", "q");
insert into t values ("c3", "red", "200102", "");
insert into t values ("d4", "blue", "200012", "zz");
delete from t where k = "b2";
""",
    # No index; more than eight rows, so a bitmap of two bytes.
    "no_index": """
create table t (a char(3), n char(2));
""" + "".join('insert into t values ("r%d", "%d");\n' % (i, i % 3) for i in range(11)),
    # A deep enough index: a root with children, and freed blocks after deletes.
    "inner_nodes": """
create table t (name char(30), n char(4));
create index 0 on t (name);
""" + "".join('insert into t values ("name-%04d-abcdefghijklmnopq", "%d");\n' % (i * 7 % 120, i)
              for i in range(120))
    + 'delete from t where n >= "6";\n',
    # A unique index on a time column and an index on three columns.
    "three_keys": """
create table t (tm time(6), a char(2), b char(2), c char(5));
create unique index 0 on t (tm);
create index 1 on t (a, b, c);
insert into t values ("120000", "x", "y", "zzz");
insert into t values ("120001", "x", "", "z");
insert into t values ("235959", "", "y", "");
""",
    # An empty table with an index.
    "empty": """
create table t (k char(8));
create index 0 on t (k);
""",
}

KINDS = ["t.scm", "t.bmp", "t.dat"] + ["t.ix%d" % n for n in range(10)]


def pack(directory):
    out = bytearray()
    for kind, name in enumerate(KINDS):
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        if len(data) > 0xFFFF:
            raise SystemExit("%s is too large for a seed" % name)
        out += bytes([kind]) + len(data).to_bytes(2, "little") + data
    return bytes(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--velmsql", required=True)
    parser.add_argument("--out", default=os.path.join(HERE, "corpus", "table_image_fuzz"))
    args = parser.parse_args()
    velmsql = os.path.abspath(args.velmsql)
    os.makedirs(args.out, exist_ok=True)
    for name, script in SCRIPTS.items():
        with tempfile.TemporaryDirectory() as work:
            run = subprocess.run([velmsql], input=script.encode(), cwd=work,
                                 capture_output=True, check=False)
            if run.returncode != 0:
                raise SystemExit("%s: VELMSQL failed (%d): %s" %
                                 (name, run.returncode, run.stderr.decode("cp932", "replace")))
            with open(os.path.join(args.out, name), "wb") as f:
                f.write(pack(work))


if __name__ == "__main__":
    main()
