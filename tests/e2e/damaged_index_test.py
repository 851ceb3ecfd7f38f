#!/usr/bin/env python3
"""Damaged index files give errors, never a crash or a write out of place.

A table with a two-level index is built, then one byte field of its index
file is damaged at a time.  Opening the table reads the
root and descends to the first leaf, so a damaged root or node block
refuses the table with the statement's open failure (a node met later in a
descent gives the index read failure, 102).  The table's files keep their
bytes.

A damaged chain of free blocks (the header's first free block on a live
node, far past the end, or a free block that names itself as the next) must
not make a node split hand out a block that is in use: the insert that needs
the block gives 102, and every row inserted before it stays findable.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from table_files import meaningful, snapshot  # noqa: E402

HEADER = 1030
BLOCK = 1024
TABLE_NOT_OPENED = "例外01".encode("cp932")
RDB_NOT_OPENED = "ＲＤＢがオープンできません。".encode("cp932")


def velmsql(binary, directory, text):
    return subprocess.run([binary], input=text.encode(), cwd=directory,
                          capture_output=True, timeout=30)


def build(binary, directory):
    rows = "".join(f'insert into t values ("{i:03d}");\n' for i in range(120))
    r = velmsql(binary, directory, "create table t (a char(3));\ncreate index 0 on t (a);\n" + rows)
    assert r.returncode == 0, r.stderr


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def i16(v):
    return v.to_bytes(2, "little", signed=True)


def i32(v):
    return v.to_bytes(4, "little", signed=True)


# (name, offset, bytes, expected report).  The first block's entries are
# keys "000".."0xx" of 3 bytes: entry = child, record number, key, zero.
CASES = [
    ("root used 2000", 4, i16(2000), TABLE_NOT_OPENED),
    ("root used -2", 4, i16(-2), TABLE_NOT_OPENED),
    ("root child not on a block boundary", 6, i32(HEADER + 5), TABLE_NOT_OPENED),
    ("height 40", BLOCK + 4, i16(40), TABLE_NOT_OPENED),
    ("block used 2000", HEADER + 4, i16(2000), TABLE_NOT_OPENED),
    ("block used -2", HEADER + 4, i16(-2), TABLE_NOT_OPENED),
    ("block self far past the end", HEADER, i32(HEADER + 1000 * BLOCK), TABLE_NOT_OPENED),
    ("leaf key without its zero byte", HEADER + 10 + 8 + 3, b"\x01", TABLE_NOT_OPENED),
    ("leaf child pointing at a block", HEADER + 10, i32(HEADER), TABLE_NOT_OPENED),
]


INDEX_READ_FAILED = "索引ファイル読み出しエラー".encode("cp932")

# (name, first free block, blocks appended as (offset of next, leftmost)).
# The built index is a root over two leaves: the one at HEADER + BLOCK
# holds the lowest keys, where the inserts go.
FREE_CHAIN_CASES = [
    ("free head on the leaf being split", HEADER + BLOCK, []),
    ("free head on the other leaf", HEADER, []),
    ("free head far past the end", HEADER + 1000 * BLOCK, []),
    ("free block naming itself next", HEADER + 2 * BLOCK, [(HEADER + 2 * BLOCK, -2)]),
]


def free_chain_failures(binary):
    failures = []
    # Keys that all sort into the first leaf, enough for several splits.
    keys = [f"0{d}{c}" for d in "0123456" for c in "abcdefghijklmnopqrstuvwxyz"]
    for name, head, appended in FREE_CHAIN_CASES:
        with tempfile.TemporaryDirectory() as d:
            build(binary, d)
            ix = os.path.join(d, "t.ix0")
            patch(ix, BLOCK, i32(head))
            for nxt, leftmost in appended:
                with open(ix, "ab") as f:
                    f.write(i32(nxt) + i16(0) + i32(leftmost) + bytes(BLOCK - 10))
            r = velmsql(binary, d, "".join(f'insert into t values ("{k}");\n' for k in keys))
            if r.returncode != 102 or INDEX_READ_FAILED not in r.stderr:
                failures.append(f"{name}: status {r.returncode} {r.stderr!r}")
                continue
            failed = re.search(rb'insert into t values \("(...)"\)', r.stderr)
            inserted = keys[:keys.index(failed.group(1).decode())] if failed else keys
            want = sorted([f"{i:03d}" for i in range(120)] + inserted)
            rows = velmsql(binary, d, "select * from t;\n")
            if rows.returncode != 0 or sorted(rows.stdout.decode().split()) != want:
                failures.append(f"{name}: rows after the failure {rows.stdout!r} {rows.stderr!r}")
                continue
            # Every row once more, each found through the index.
            found = velmsql(binary, d, "".join(f'select * from t where a = "{k}";\n' for k in want))
            if found.returncode != 0 or found.stdout.decode().split() != want:
                failures.append(f"{name}: rows not found by the index {found.stderr!r}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args = parser.parse_args()
    binary = os.path.abspath(os.path.join(args.bin_dir, "VELMSQL"))
    failures = []
    for name, offset, data, expected in CASES:
        for statement in ('insert into t values ("500");', 'select * from t where a = "001";',
                          'delete from t where a = "001";'):
            with tempfile.TemporaryDirectory() as d:
                build(binary, d)
                ix = os.path.join(d, "t.ix0")
                # A block damage is made in every node block, so that any
                # descent meets it.
                blocks = (os.path.getsize(ix) - HEADER) // BLOCK if offset >= HEADER else 1
                for k in range(blocks):
                    at = offset + k * BLOCK
                    patch(ix, at, i32(at + 1000 * BLOCK) if name.startswith("block self") else data)
                before = meaningful(snapshot(d))
                r = velmsql(binary, d, statement + "\n")
                after = meaningful(snapshot(d))
                want = expected
                if want == TABLE_NOT_OPENED and statement.startswith("select"):
                    want = RDB_NOT_OPENED
                if r.returncode <= 0 or want not in r.stderr:
                    failures.append(f"{name} / {statement}: status {r.returncode} {r.stderr!r}")
                elif after != before:
                    failures.append(f"{name} / {statement}: files changed")
    failures += free_chain_failures(binary)
    for f in failures:
        print("FAIL", f)
    print(f"{len(CASES)} damages, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
