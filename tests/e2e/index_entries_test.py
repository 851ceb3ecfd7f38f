#!/usr/bin/env python3
"""Index files hold exactly the rows' entries, and zeros wherever no entry is.

One run builds a table with three indexes (two of them non-unique with few
distinct keys, so runs of equal keys are long), deletes rows in several
orders, and inserts and updates rows after each delete, so that nodes are
split, merged and freed and their blocks reused.  Afterwards:
  - every index is a sound tree (keys ascending, every block in the tree or
    on the free chain) whose entries are exactly (key, record number) of
    every row in use, with the key built from the row as index keys are;
  - every node holds zeros past its entries and every free block zeros but
    for its two marks, so that no deleted key stays behind in the file;
  - what the index files mean (header fields, each node's fields and
    entries in their order, free blocks) and the data and bitmap files are
    what the releases before produced for this script: the digests pin the
    order of equal keys and the allocation of blocks.
"""
import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index_files  # noqa: E402

DATA_DIGESTS = {
    "t.dat": "8248bfded13309b47fcdc06819eb4b4ddb74fe9ea237dbf70efb6bdfe9a3df0c",
    "t.bmp": "0441c2aa57ac4e92de89e069604e224e103cd520c69e16d73620ce9fd0149f43",
}
MEANING_DIGESTS = {
    "t.ix0": "187395ea943192af3d778b9bc2a198ff5aa243671d146e56be6ae3d5988ec779",
    "t.ix1": "716901a2087c6c979b0f3a82428b86289ff7ef6985a871b293603ec2edbb4d5f",
    "t.ix2": "bf491b0844702e368ad09c2f55134501f698d0b4e945f7ae0151aaa130a3658c",
}
# Column widths in record order, and each index's key columns.
WIDTHS = {"id": 8, "grp": 4, "name": 40, "pad": 10}
INDEXES = {"t.ix0": ["grp"], "t.ix1": ["name", "grp"], "t.ix2": ["id"]}


class Lcg:
    """A small generator of its own, so that the script never changes."""

    def __init__(self, seed):
        self.state = seed

    def below(self, n):
        self.state = (self.state * 1103515245 + 12345) % 2**31
        return (self.state >> 8) % n


def script():
    r = Lcg(11)
    out = ["create table t (id char(8), grp char(4), name char(40), pad char(10));",
           "create index 0 on t (grp);",
           "create index 1 on t (name, grp);",
           "create unique index 2 on t (id);"]
    ids = 0

    def insert(count):
        nonlocal ids
        for _ in range(count):
            name = "n%d" % r.below(6) + "x" * r.below(31)
            out.append('insert into t values ("%08d", "g%d", "%s", "p");' % (ids, r.below(4), name))
            ids += 1

    insert(600)
    conditions = ['id < "%08d"', 'grp = "g%d"', 'id > "%08d"', 'name matches "n%d.*"']
    for i in range(6):
        kind = i % 4
        value = r.below(ids) if kind in (0, 2) else r.below(4 if kind == 1 else 6)
        out.append("delete from t where %s;" % (conditions[kind] % value))
        insert(200)
        out.append('update t set grp = ("g%d") where id < "%08d";' % (r.below(4), r.below(ids)))
    return "\n".join(out) + "\n"


def key_of(row, columns):
    """The key of a record for an index: each column at its full width, a
    short value filled up with bytes 1, the fill after the last non-empty
    value cut off."""
    offsets = {}
    at = 0
    for name, width in WIDTHS.items():
        offsets[name] = at
        at += width
    key = b""
    end = 0
    for name in columns:
        field = row[offsets[name]:offsets[name] + WIDTHS[name]]
        value = field.split(b"\0", 1)[0]
        if value:
            end = len(key) + len(value)
        key += value + b"\1" * (WIDTHS[name] - len(value))
    return key[:end]


def rows_in_use(data, bitmap):
    length, count = struct.unpack_from("<HH", bitmap, 0)
    for n in range(count * 8):
        if bitmap[4 + n // 8] & (0x80 >> (n % 8)):
            yield n, data[n * length:(n + 1) * length]


def meaning_digest(data):
    return hashlib.sha256(repr(index_files.meaning(data)).encode()).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args = parser.parse_args()
    binary = os.path.join(args.bin_dir, "VELMSQL")
    failures = []
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "in.sql"), "w") as f:
            f.write(script())
        r = subprocess.run([binary, "-f", "in.sql"], cwd=d, capture_output=True, timeout=600)
        if r.returncode != 0:
            print("FAIL status", r.returncode, r.stderr)
            return 1
        files = {name: open(os.path.join(d, name), "rb").read() for name in os.listdir(d)}
    for name, digest in DATA_DIGESTS.items():
        got = hashlib.sha256(files[name]).hexdigest()
        if got != digest:
            failures.append("%s: digest %s" % (name, got))
    rows = list(rows_in_use(files["t.dat"], files["t.bmp"]))
    for name, columns in INDEXES.items():
        data = files[name]
        try:
            entries = index_files.walk(data)
        except ValueError as e:
            failures.append("%s: %s" % (name, e))
            continue
        expected = sorted((key_of(row, columns), n) for n, row in rows)
        if sorted(entries) != expected:
            failures.append("%s: %d entries, %d rows, not the rows' keys" %
                            (name, len(entries), len(expected)))
        stray = index_files.stray_report(data)
        if stray:
            failures.append("%s: stray bytes in %d blocks, first at %d" %
                            (name, len(stray), stray[0][0]))
        got = meaning_digest(data)
        if got != MEANING_DIGESTS[name]:
            failures.append("%s: meaning digest %s" % (name, got))
    for f in failures:
        print("FAIL", f)
    print("%d rows, %d index files, %d failures" % (len(rows), len(INDEXES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
