#!/usr/bin/env python3
"""Kill test: kill -9 at random moments, then the table must be whole.

A table with a unique and a non-unique index gets scripts that mix
single-row INSERTs with many-row UPDATEs (of a plain column and of the
non-unique key) and DELETEs.  Each run of VELMSQL is killed with SIGKILL
after a random delay.  Its progress lines (flushed after every statement)
tell which statements it acknowledged.  Then the table is opened again (a
SELECT, which rolls back a statement cut short), and:
  - the structural check (table_check) passes;
  - the rows equal the model's state after the acknowledged statements, or
    after the one more that was running when the kill came;
  - so no acknowledged change is lost and no statement is half there.
The model then follows what was found, and the next round goes on.

Usage: kill_test.py --bin-dir DIR [--kills N] [--seed S]
(prints "N passed, M failed"; CI runs a few dozen kills, a benchmark-style
run hundreds)
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker  # noqa: E402

ENC = "cp932"
GROUPS = ["g0", "g1", "g2", "g3", "g4"]


class Model:
    def __init__(self):
        self.rows = {}  # k -> [g, v]
        self.next_key = 0

    def copy(self):
        m = Model()
        m.rows = {k: list(r) for k, r in self.rows.items()}
        m.next_key = self.next_key
        return m

    def state(self):
        return sorted("%s %s %s" % (k, g, v) for k, (g, v) in self.rows.items())


def statement(rng, model):
    """A random statement and its effect on `model` (applied in place)."""
    kind = rng.random()
    if kind < 0.55 or len(model.rows) < 50:
        count = 1 if rng.random() < 0.7 else rng.randint(20, 200)
        texts = []
        for _ in range(count):
            k = "k%06d" % model.next_key
            model.next_key += 1
            g = rng.choice(GROUPS)
            v = "v%d" % rng.randint(0, 999)
            model.rows[k] = [g, v]
            texts.append('insert into t values ("%s", "%s", "%s");' % (k, g, v))
        return texts
    if kind < 0.8:
        g = rng.choice(GROUPS)
        if rng.random() < 0.5:
            v = "u%d" % rng.randint(0, 999)
            for r in model.rows.values():
                if r[0] == g:
                    r[1] = v
            return ['update t set v = ("%s") where g = "%s";' % (v, g)]
        g2 = rng.choice(GROUPS)
        for r in model.rows.values():
            if r[0] == g:
                r[0] = g2
        return ['update t set g = ("%s") where g = "%s";' % (g2, g)]
    g = rng.choice(GROUPS)
    for k in [k for k, r in model.rows.items() if r[0] == g]:
        del model.rows[k]
    return ['delete from t where g = "%s";' % g]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--kills", type=int, default=30)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    velmsql = os.path.join(args.bin_dir, "VELMSQL")
    table_check = os.path.join(args.bin_dir, "tests", "table_check")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    checker = Checker(f" (seed {seed})")
    cut_short = 0
    check = checker.check

    with tempfile.TemporaryDirectory() as work:
        subprocess.run([velmsql], cwd=work, check=True, timeout=60, input=(
            b"create table t (k char(8), g char(4), v char(8));\n"
            b"create unique index 0 on t (k);\ncreate index 1 on t (g);\n"))
        model = Model()
        for kill in range(args.kills):
            # The statements of this round, each with the model after it.
            states = [model.copy()]
            lines = []
            m = model.copy()
            while len(lines) < 120:
                for text in statement(rng, m):
                    lines.append(text)
                    # A multi-row INSERT is one statement per row: a state each.
                    states.append(m.copy() if text.startswith("insert") else None)
                states[-1] = m.copy()
            # States of intermediate INSERT rows: replay them one by one.
            replay = states[0].copy()
            for i, text in enumerate(lines):
                if text.startswith("insert"):
                    k, g, v = text.split('"')[1::2]
                    replay.rows[k] = [g, v]
                    replay.next_key = max(replay.next_key, int(k[1:]) + 1)
                    states[i + 1] = replay.copy()
                else:
                    replay = states[i + 1].copy()
            script = ("\n".join(lines) + "\n").encode()
            p = subprocess.Popen([velmsql, "-v"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=work)
            p.stdin.write(script)
            p.stdin.close()
            time.sleep(rng.uniform(0, 0.02))
            p.send_signal(signal.SIGKILL)
            out = p.stdout.read()
            p.wait(timeout=60)
            acknowledged = out.count(b"\n")
            if acknowledged < len(lines):
                cut_short += 1

            # Opening the table again rolls a cut statement back.
            r = subprocess.run([velmsql], input=b"select k, g, v from t;", cwd=work,
                               capture_output=True, timeout=60)
            check(f"kill {kill}: table opens", r.returncode == 0, r.stderr.decode(ENC, "replace"))
            c = subprocess.run([table_check, "t"], cwd=work, capture_output=True, text=True,
                               timeout=60)
            check(f"kill {kill}: structure sound", c.returncode == 0, c.stdout)
            found = sorted(line.strip() for line in r.stdout.decode(ENC).splitlines())
            candidates = [acknowledged] + ([acknowledged + 1] if acknowledged < len(lines) else [])
            match = [n for n in candidates if states[n].state() == found]
            check(f"kill {kill}: rows before or after the running statement", bool(match),
                  f"acknowledged {acknowledged} of {len(lines)}, {len(found)} rows")
            if not match:
                break
            model = states[match[-1]]

    return checker.finish(f" ({args.kills} kills, {cut_short} cut a script short, seed {seed})")


if __name__ == "__main__":
    sys.exit(main())
