#!/usr/bin/env python3
"""Index files keep their bytes through deletes from non-unique indexes.

A node block that a split creates takes over the bytes its cache slot held
beyond its entries, so the bytes of an index file depend on which blocks
every earlier step of the run brought into the cache -- including the
searches that find the entry of a deleted row.  One run builds a table with
three indexes (two of them non-unique with few distinct keys), deletes rows
in several orders, and inserts and updates rows after each delete, so that
new nodes are split out of slots the searches filled.  The digests of the
table's files are those the release before the run-limited search produced
for this script.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

EXPECTED = {
    "t.dat": "8248bfded13309b47fcdc06819eb4b4ddb74fe9ea237dbf70efb6bdfe9a3df0c",
    "t.bmp": "0441c2aa57ac4e92de89e069604e224e103cd520c69e16d73620ce9fd0149f43",
    "t.ix0": "c9455c65221a63ecabc3251550d9fe2c4fca8646bab327b44396cbe5d460619d",
    "t.ix1": "15a00b7987a5cb67a173b0c8652ffd82bb00577448e1b60c4f8fba25fbe8af51",
    "t.ix2": "c5f8a9c1e36174a3f2bb68c50e0ade12621b4b48b933332f123b66e70f0051cb",
}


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args = parser.parse_args()
    binary = os.path.join(args.bin_dir, "VELMSQL")
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "in.sql"), "w") as f:
            f.write(script())
        r = subprocess.run([binary, "-f", "in.sql"], cwd=d, capture_output=True, timeout=600)
        if r.returncode != 0:
            print("FAIL status", r.returncode, r.stderr)
            return 1
        failures = 0
        for name, digest in EXPECTED.items():
            with open(os.path.join(d, name), "rb") as f:
                got = hashlib.sha256(f.read()).hexdigest()
            if got != digest:
                print("FAIL", name, got)
                failures += 1
    print(f"{len(EXPECTED)} files, {failures} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
