#!/usr/bin/env python3
"""Compares the files two VELMSQL builds write for the same random scripts.

Each script creates a table with unique and non-unique indexes (one of two
keys, one of a handful, one of long keys with long common beginnings, so
runs of equal keys are long and trees are several levels high) and then runs
random INSERTs, UPDATEs (changing key columns or not, over one row or many,
found through an index or not), DELETEs, SELECTs, CREATE INDEX and DROP
INDEX.  Both builds run the same script each in a directory of its own,
then:
  - their output and exit status must be equal;
  - the .dat, .bmp and .scm files must be equal byte for byte, and no
    rollback journal (.jnl) may be left live;
  - every index file must mean the same: header fields, every node's fields
    and entries, every free block's marks (index_files.meaning), and the
    files must be equally long;
  - the `--new` build's index files must hold zeros wherever no meaning is
    (past each node's entries, and in free blocks but for their marks), and
    their trees must be sound.

Usage: build_compare.py --base BASE/VELMSQL --new NEW/VELMSQL
           [--statements N] [--per-script M] [--seed S]
Prints the number of statements and scripts compared; exit status 1 on the
first difference (the script is kept in --keep-dir when given).
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index_files  # noqa: E402

# Values avoid the letters e, o and r, so that no keyword appears by accident.
COLUMNS = [("id", 6), ("a", 1), ("b", 2), ("c", 14), ("d", 3), ("pad", 4)]
# Candidate key column lists: (unique allowed, columns).
KEYS = [(False, ["a"]), (True, ["id"]), (False, ["b", "a"]), (False, ["c"]),
        (False, ["d"]), (False, ["a", "d"]), (True, ["id", "b"]), (False, ["c", "b"])]


class Script:
    """Random statements in runs: VELMSQL stops at the first statement that
    fails, so a statement that may fail (a duplicate id, a unique index over
    equal values) ends its run, and the next run goes on from there."""

    def __init__(self, rng):
        self.rng = rng
        self.indexes = []
        self.next_id = 0
        self.run = []
        self.risky = False
        # The index list before the last statement of the run changed it:
        # what holds when that statement failed or was never reached.
        self.pending_indexes = None

    def first_run(self):
        self.run = ["create table t (%s);" % ", ".join("%s char(%d)" % c for c in COLUMNS)]
        self.add_index(KEYS[0], unique=False)
        self.add_index(KEYS[1], unique=True)
        self.add_index(KEYS[2], unique=False)
        self.add_index(KEYS[3], unique=False)
        self.pending_indexes = None
        return self.run

    def next_run(self, failed):
        """The statements of the next run; `failed`: the last run stopped at
        a failing statement."""
        if failed and self.pending_indexes is not None:
            self.indexes = self.pending_indexes
        self.pending_indexes = None
        self.run = []
        self.risky = False
        while not self.risky and len(self.run) < 200:
            self.step()
        return self.run

    def value(self, column, fresh=True):
        rng = self.rng
        if column == "id":
            if not fresh or (rng.random() < 0.03 and self.next_id):
                self.risky = True
                return "%06d" % rng.randrange(max(self.next_id, 1))
            self.next_id += 1
            return "%06d" % (self.next_id - 1)
        if column == "a":
            return rng.choice("xy")
        if column == "b":
            return rng.choice(["", "k", "kk", "m", "qq", "s1"])
        if column == "c":
            return "l" * rng.randrange(8, 13) + rng.choice(["", "1", "2", "z9"])
        if column == "d":
            return rng.choice(["", "1", "2", "3", "44", "555", "6"])
        return rng.choice(["p", "pp", "", "w"])

    def add_index(self, key, unique=None):
        can_unique, columns = key
        if unique is None:
            unique = can_unique and self.rng.random() < 0.5
        self.run.append("create %sindex %d on t (%s);" % (
            "unique " if unique else "", len(self.indexes), ", ".join(columns)))
        self.pending_indexes = list(self.indexes)
        self.indexes.append(columns)
        self.risky = True

    def condition(self, narrow=False):
        rng = self.rng
        top = max(self.next_id, 1)
        if narrow or rng.random() < 0.3:
            low = rng.randrange(top)
            kind = rng.randrange(4)
            if kind == 0:
                return 'id >= "%06d" and id < "%06d"' % (low, low + rng.randrange(1, 40))
            if kind == 1:
                return 'c = "%s" and d = "%s"' % (self.value("c"), self.value("d"))
            if kind == 2:
                return 'a = "%s" and id > "%06d"' % (self.value("a"), top - rng.randrange(1, 80))
            return 'b = "%s" and d = "%s" and pad = "%s"' % (
                self.value("b"), self.value("d"), self.value("pad"))
        kind = rng.randrange(6)
        if kind == 0:
            return 'a = "%s"' % self.value("a")
        if kind == 1:
            return 'id %s "%06d"' % (rng.choice(["<", ">", "<=", ">="]), rng.randrange(top))
        if kind == 2:
            return 'b = "%s"' % rng.choice(["k", "kk", "m", "qq", "s1"])
        if kind == 3:
            return 'c %s "%s"' % (rng.choice(["=", "<", ">"]), self.value("c"))
        if kind == 4:
            return 'd = "%s" and a = "%s"' % (self.value("d"), self.value("a"))
        return 'pad = "%s"' % self.value("pad")

    def step(self):
        rng = self.rng
        r = rng.random()
        if r < 0.5:
            for _ in range(rng.randrange(1, 80)):
                values = [self.value(name) for name, _ in COLUMNS]
                self.run.append("insert into t values (%s);" %
                                ", ".join('"%s"' % v for v in values))
                if self.risky:
                    break
        elif r < 0.72:
            # Some updates leave every key column as it is, some change keys.
            columns = rng.choice([["pad"], ["pad"], ["a"], ["d", "pad"], ["b"], ["c"], ["id"],
                                  ["a", "b"], ["a", "pad"]])
            values = [self.value(c, fresh=False) for c in columns]
            where = " where " + self.condition() if rng.random() < 0.9 else ""
            self.run.append("update t set %s = (%s)%s;" % (
                ", ".join(columns), ", ".join('"%s"' % v for v in values), where))
        elif r < 0.8:
            # Rows found through an index, in the order the index gives.
            self.run.append("select * from t where %s;" % self.condition())
        elif r < 0.95:
            # Mostly a few rows; now and then a large part of the table.
            self.run.append("delete from t where %s;" % self.condition(rng.random() < 0.97))
        elif r < 0.985:
            if len(self.indexes) < 10:
                self.add_index(rng.choice(KEYS))
        elif len(self.indexes) > 2:
            self.run.append("drop index %d on t;" % (len(self.indexes) - 1))
            self.pending_indexes = list(self.indexes)
            self.indexes.pop()
            self.risky = True


def run(binary, directory, text):
    with open(os.path.join(directory, "in.sql"), "w") as f:
        f.write(text)
    r = subprocess.run([binary, "-f", "in.sql"], cwd=directory, capture_output=True, timeout=3600)
    return r.returncode, r.stdout, r.stderr


def compare(base_dir, new_dir):
    """A list of differences between the two directories' table files."""
    problems = []
    names = sorted(n for n in os.listdir(base_dir) if n != "in.sql")
    if names != sorted(n for n in os.listdir(new_dir) if n != "in.sql"):
        return ["file names differ: %s" % names]
    for name in names:
        old = open(os.path.join(base_dir, name), "rb").read()
        new = open(os.path.join(new_dir, name), "rb").read()
        if name.endswith(".jnl"):
            # A rollback journal means nothing once its statement ended: it
            # must only not be live (begin with the magic).
            if new.startswith(b"VELMJNL"):
                problems.append("%s is live" % name)
            continue
        if ".ix" not in name:
            if old != new:
                problems.append("%s differs" % name)
            continue
        if index_files.meaning(old) != index_files.meaning(new):
            old_m, new_m = index_files.meaning(old), index_files.meaning(new)
            detail = [k for k in old_m if old_m[k] != new_m[k]]
            if old_m["blocks"] != new_m["blocks"] and len(old_m["blocks"]) == len(new_m["blocks"]):
                first = next(i for i, (x, y) in enumerate(zip(old_m["blocks"], new_m["blocks"]))
                             if x != y)
                detail.append("first block %d" % (1030 + 1024 * first))
            problems.append("%s means something else (%s)" % (name, ", ".join(detail)))
        stray = index_files.stray_report(new)
        if stray:
            problems.append("%s has stray bytes in %d blocks, first at %d" %
                            (name, len(stray), stray[0][0]))
        try:
            index_files.walk(new)
        except ValueError as e:
            problems.append("%s is no sound tree: %s" % (name, e))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--statements", type=int, default=3000)
    parser.add_argument("--per-script", type=int, default=1500)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep-dir")
    args = parser.parse_args()
    base = os.path.abspath(args.base)
    new = os.path.abspath(args.new)
    if not os.path.exists(base):
        print("SKIP: no baseline binary at", base)
        return 77
    total = 0
    scripts = 0
    rng = random.Random(args.seed)
    while total < args.statements:
        script = Script(random.Random(rng.getrandbits(64)))
        with tempfile.TemporaryDirectory() as d:
            base_dir = os.path.join(d, "base")
            new_dir = os.path.join(d, "new")
            os.mkdir(base_dir)
            os.mkdir(new_dir)
            statements = 0
            run_text = script.first_run()
            runs = 0
            problems = []
            while True:
                text = "\n".join(run_text) + "\n"
                with open(os.path.join(d, "script.sql"), "a") as f:
                    f.write("-- run %d\n" % runs + text)
                old_result = run(base, base_dir, text)
                new_result = run(new, new_dir, text)
                statements += len(run_text)
                runs += 1
                if old_result != new_result:
                    problems.append("output or status differs in run %d (%d, %d)" %
                                    (runs, old_result[0], new_result[0]))
                done = statements >= args.per_script
                if problems or done or runs % 25 == 0:
                    problems += compare(base_dir, new_dir)
                if problems or done:
                    break
                run_text = script.next_run(old_result[0] != 0)
            if problems:
                print("FAIL in script %d after %d statements (%d in earlier scripts):" %
                      (scripts, statements, total))
                for p in problems:
                    print("  " + p)
                if args.keep_dir:
                    shutil.rmtree(args.keep_dir, ignore_errors=True)
                    shutil.copytree(d, args.keep_dir)
                    print("  kept in", args.keep_dir)
                return 1
        total += statements
        scripts += 1
    print("%d statements in %d scripts: files mean the same, tails are zero" % (total, scripts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
