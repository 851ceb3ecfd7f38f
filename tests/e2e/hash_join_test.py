#!/usr/bin/env python3
"""Equality joins read through hash tables print what the nested loop prints.

Each scenario (fixed seed) makes three tables whose records are written
straight into their data and bitmap files, so that fields may hold what no
INSERT can write (a zero byte inside a bin field, bytes after the zero byte
that ends a char field) and some records are free between records in use.
Columns are char, time, date and bin of several widths; values come from
small pools shared between the tables, so that joins find equal keys,
among them empty fields and values longer than a narrower column.  One
scenario holds a few thousand rows per table, more than one 64 KiB read of
a data file.  Some tables get an index on a column the joins do not use.

The queries join two or three tables through "=" between a char column and
a column of any type (so the key is compared as char text, or as a
fixed-width field against a value cut or filled with zero bytes), with
further comparisons against values and columns ("matches" too), now and
then "or", and ORDER BY on one or two columns.  Each script runs twice in
copies of the same directory: as it is, and with VELM_HASH_JOIN=0, which
reads every inner table by the nested loop.  Standard output, standard
error and the exit status must be the same bytes: the same rows in the same
order.

Prints "N passed, M failed" (one per script); exit status 1 on a difference.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402

SEED = 20261219
SCENARIOS = 8
KINDS = ("char", "char", "time", "date", "bin")
# Letters without e, o and r, so that no value holds a clause keyword.
LETTERS = b"abcdfghkpq"
OPS = ["=", "<", ">", "<=", ">=", "!="]


class Column:
    def __init__(self, name, kind, width):
        self.name, self.kind, self.width = name, kind, width


def field_pool(rng, big):
    """Field contents shared by every table: words of 0 to 7 letters, some
    with a zero byte inside or after them; for big tables, enough words that
    a join of their keys stays about as long as a table."""
    pool = [b""]
    for _ in range(rng.randint(2000, 2500) if big else rng.randint(6, 14)):
        word = bytes(rng.choice(LETTERS) for _ in range(rng.randint(4, 6) if big else
                                                          rng.randint(1, 7)))
        if rng.random() < 0.2:
            cut = rng.randint(1, len(word))
            word = word[:cut] + b"\0" + word[cut:]
        pool.append(word)
    return pool


def make_tables(rng, rows):
    tables = []
    for t in range(3):
        columns = [Column("k", "char", 6 if rows else rng.randint(2, 6))]
        for c in range(rng.randint(2, 3)):
            kind = rng.choice(KINDS)
            width = 6 if kind in ("time", "date") else rng.randint(2, 7)
            columns.append(Column("c%d" % c, kind, width))
        tables.append(("t%d" % t, columns, rows if rows else rng.randint(0, 14)))
    return tables


def write_table(directory, name, columns, records, free):
    """name.dat and name.bmp: the records back to back, padded to a whole
    bitmap byte; a record's bit is set unless it is in `free`."""
    length = sum(c.width for c in columns)
    bitmap_bytes = max(1, (len(records) + 7) // 8)
    with open(os.path.join(directory, name + ".dat"), "wb") as f:
        for record in records:
            f.write(b"".join(v[:c.width].ljust(c.width, b"\0") for c, v in zip(columns, record)))
        f.write(b"\0" * length * (bitmap_bytes * 8 - len(records)))
    bits = bytearray(bitmap_bytes)
    for n in range(len(records)):
        if n not in free:
            bits[n // 8] |= 0x80 >> (n % 8)
    with open(os.path.join(directory, name + ".bmp"), "wb") as f:
        f.write(struct.pack("<HH", length, bitmap_bytes) + bytes(bits))


def quoted_value(rng, pool):
    value = rng.choice(pool).split(b"\0")[0]
    return b'"' + value + b'"'


def join_query(rng, tables, pool, big):
    """A join of two or three tables.  Over big tables the joins tie the
    keys k alone and "or" is left out, so no part of the query is a cross
    join of big tables."""
    count = rng.choice([2, 2, 3])
    chosen = rng.sample(tables, count)
    conds = []
    for i in range(1, count):
        inner = chosen[i]
        outer = rng.choice(chosen[:i])
        a, b = rng.sample([inner, outer], 2)
        left = a[1][0] if big else rng.choice([c for c in a[1] if c.kind == "char"])
        right = b[1][0] if big else rng.choice(b[1])
        conds.append(b"%s.%s = %s.%s" % (a[0].encode(), left.name.encode(), b[0].encode(),
                                         right.name.encode()))
    for _ in range(rng.randint(0, 3)):
        t = rng.choice(chosen)
        r = rng.random()
        if r < 0.5:
            column = rng.choice(t[1])
            op = rng.choice(OPS)
            value = quoted_value(rng, pool)
            if op == "=" and value == b'""':
                op = "<="
            conds.append(b"%s.%s %s %s" % (t[0].encode(), column.name.encode(), op.encode(),
                                           value))
        elif r < 0.8:
            u = rng.choice(chosen)
            left = rng.choice([c for c in t[1] if c.kind == "char"])
            right = rng.choice([c for c in u[1] if c.kind == "char"])
            conds.append(b"%s.%s %s %s.%s" % (t[0].encode(), left.name.encode(),
                                              rng.choice(OPS + ["matches"]).encode(),
                                              u[0].encode(), right.name.encode()))
        else:
            column = rng.choice([c for c in t[1] if c.kind == "char"])
            pattern = rng.choice([b"^a", b"[bcd]", b"^$", b"g.", b"h*"])
            conds.append(b"%s.%s matches \"%s\"" % (t[0].encode(), column.name.encode(), pattern))
    rng.shuffle(conds)
    text = b" and ".join(conds)
    if not big and len(conds) > 1 and rng.random() < 0.2:
        parts = text.split(b" and ")
        at = rng.randrange(1, len(parts))
        text = b" and ".join(parts[:at]) + b" or " + b" and ".join(parts[at:])
    picked = [b"%s.%s" % (t[0].encode(), c.name.encode()) for t in chosen for c in t[1]
              if rng.random() < 0.5] or [b"%s.k" % chosen[0][0].encode()]
    query = b"select %s from %s where %s" % (b", ".join(picked),
                                             b", ".join(t[0].encode() for t in chosen), text)
    if rng.random() < 0.3:
        keys = rng.sample(picked, min(len(picked), rng.randint(1, 2)))
        query += b" order by " + b", ".join(k + (b" desc" if rng.random() < 0.4 else b"")
                                            for k in keys)
    return query


def build_scenario(rng, directory, exe, rows):
    pool = field_pool(rng, rows > 0)
    tables = make_tables(rng, rows)
    ddl = []
    for name, columns, _ in tables:
        ddl.append("create table %s (%s);" % (name, ", ".join(
            "%s %s(%d)" % (c.name, c.kind, c.width) for c in columns)))
    subprocess.run([exe], input="\n".join(ddl).encode(), cwd=directory, check=True,
                   capture_output=True)
    for name, columns, count in tables:
        records = [[rng.choice(pool) for _ in columns] for _ in range(count)]
        free = {n for n in range(count) if rng.random() < 0.15}
        write_table(directory, name, columns, records, free)
    indexes = []
    for name, columns, _ in tables:
        if rng.random() < 0.4:
            column = rng.choice([c for c in columns[1:] if c.kind == "char"] or columns[:1])
            indexes.append("create index 0 on %s (%s);" % (name, column.name))
    if indexes:
        subprocess.run([exe], input="\n".join(indexes).encode(), cwd=directory, check=True,
                       capture_output=True)
    return tables, pool


def run(exe, directory, script, hash_join):
    env = dict(os.environ)
    env.pop("VELM_HASH_JOIN", None)
    if not hash_join:
        env["VELM_HASH_JOIN"] = "0"
    with tempfile.TemporaryDirectory(prefix="velm-hj-") as copy:
        for name in os.listdir(directory):
            shutil.copy(os.path.join(directory, name), copy)
        env["TMP"] = copy
        p = subprocess.run([exe, "-v", "-dns", "|"], input=script, cwd=copy, env=env,
                           capture_output=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def main():
    exe = os.path.join(checks.bin_dir(), "VELMSQL")
    rng = random.Random(SEED)
    passed = failed = 0
    rows_seen = 0
    for n in range(SCENARIOS):
        with tempfile.TemporaryDirectory(prefix="velm-hj-") as directory:
            big = n == 0
            tables, pool = build_scenario(rng, directory, exe, 3000 if big else 0)
            queries = [join_query(rng, tables, pool, big) for _ in range(12 if big else 40)]
            script = b"".join(q + b";\n" for q in queries)
            hashed = run(exe, directory, script, True)
            nested = run(exe, directory, script, False)
        if hashed == nested and hashed[0] == 0:
            passed += 1
            rows_seen += hashed[1].count(b"\n")
            continue
        failed += 1
        print("scenario %d: status %d / %d" % (n, hashed[0], nested[0]))
        out_a, out_b = hashed[1].split(b"\n"), nested[1].split(b"\n")
        for i, (a, b) in enumerate(zip(out_a, out_b)):
            if a != b:
                print("  line %d: %r / %r" % (i + 1, a, b))
                break
        if hashed[2] != nested[2]:
            print("  standard error: %r / %r" % (hashed[2][-300:], nested[2][-300:]))
    print("%d lines compared" % rows_seen)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
