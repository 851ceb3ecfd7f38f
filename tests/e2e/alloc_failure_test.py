#!/usr/bin/env python3
"""Every allocation of a standard container inside VELMSQL fails in turn.

A script with a statement of every kind (a join through a hash table among
them) runs again and again with the N-th
operator new throwing std::bad_alloc (N = 1, 2, ... until a run completes
as the clean run does).  Every run must end with a status the statements
give, never with a signal (std::terminate); a run that ends with 2 reports "メモリが足りません"
("out of memory") on standard error.  Afterwards the table left behind is
read again by a clean run.
"""
import argparse
import os
import subprocess
import sys
import tempfile

SCRIPT = b"""create table t (a char(4), b char(4));
create index 0 on t (a);
insert into t values ("k1", "v1");
insert into t (a, b) values ("k2", "v2");
update t set b = ("zz") where a = "k1";
select * from t where a = "k2";
delete from t where a = "k1";
select a, b from t;
create table u (a char(4), c char(4));
insert into u values ("k2", "c2");
select t.b, u.c from t, u where t.a = u.a;
drop index 0 on t;
drop table t;
"""
# Success, a failed listing (1), out of memory (2), the statements' own codes
# (the query engine reports a failed allocation as "query not opened" or
# "SQL_t not obtained").
ALLOWED = {0, 1, 2} | set(range(201, 213))
NO_MEMORY = "メモリが足りません".encode("cp932")


def run(velmsql, preload, directory, fail_at, stdin):
    env = dict(os.environ, LD_PRELOAD=preload, VELM_NEW_FAIL_AT=str(fail_at))
    return subprocess.run([velmsql, "-v"], input=stdin, cwd=directory, env=env,
                          capture_output=True, timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args = parser.parse_args()
    velmsql = os.path.abspath(os.path.join(args.bin_dir, "VELMSQL"))
    preload = os.path.abspath(os.path.join(args.bin_dir, "tests", "libvelm_new_fail.so"))
    check = os.path.abspath(os.path.join(args.bin_dir, "tests", "table_check"))
    if not os.path.exists(preload):
        print("skipped: no allocation-failure library in this build")
        return 0
    with tempfile.TemporaryDirectory() as clean_dir:
        clean = run(velmsql, preload, clean_dir, 0, SCRIPT)
    if clean.returncode != 0:
        print("clean run failed:", clean.returncode, clean.stderr)
        return 1

    failures = []
    codes = {}
    n = 0
    while True:
        n += 1
        with tempfile.TemporaryDirectory() as directory:
            r = run(velmsql, preload, directory, n, SCRIPT)
            codes[r.returncode] = codes.get(r.returncode, 0) + 1
            if r.returncode not in ALLOWED:
                failures.append(f"N={n}: status {r.returncode}\n{r.stderr!r}")
            elif r.returncode == 2 and NO_MEMORY not in r.stderr:
                failures.append(f"N={n}: status 2 without the out-of-memory report")
            if r.returncode != 0:
                # Whatever the failed run left is sound, or no table at all.
                state = subprocess.run([check, "t"], cwd=directory, capture_output=True)
                if state.returncode not in (0, 3):
                    failures.append(f"N={n}: {state.stdout.decode().strip()}")
                elif state.returncode == 0:
                    after = run(velmsql, preload, directory, 0, b"select * from t;\n")
                    if after.returncode != 0:
                        failures.append(f"N={n}: the later SELECT ended with {after.returncode}")
            if r.returncode == 0 and r.stdout == clean.stdout:
                break
        if n > 5000:
            failures.append("no run completed within 5000 failure points")
            break
    print(f"{n} runs, statuses seen: {sorted(codes.items())}")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
