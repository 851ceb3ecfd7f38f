"""Workloads of indexes: point SELECTs by a unique key, a two-table join
through an index, and CREATE INDEX on a filled table."""

import random

import bench_common


def lookup(scale):
    """SELECTs of one row each by the unique key k of t, the keys drawn at
    random (fixed seed) from the table's keys; printed in the same order."""
    rows = bench_common.scaled(100000, scale)
    lookups = bench_common.scaled(10000, scale)
    table = bench_common.rows_of(rows)
    rng = random.Random(777)
    asked = [table[rng.randrange(rows)][0] for _ in range(lookups)]
    return bench_common.Workload(
        name="select",
        title="{:,} indexed point SELECTs on {:,} rows".format(lookups, rows),
        start=lambda ctx: bench_common.rows_table(ctx, rows, indexed=True),
        velm="".join('select v from t where k = "%s";\n' % k for k in asked),
        lite="".join("select v from t where k = '%s';\n" % k for k in asked),
        ordered=True,
        rows=lookups)


JOIN_COLUMNS_A = (("id", 10), ("v", 10))
JOIN_COLUMNS_B = (("id", 10), ("w", 10))


def join_tables(ctx, directory, rows, indexed=True):
    """a (id, v) and b (id, w), both in their own shuffled order, every a
    row matching one b row; b has an index on id when indexed."""
    rng = random.Random(778)
    ids = ["j%09d" % n for n in range(rows)]
    a_order, b_order = ids[:], ids[:]
    rng.shuffle(a_order)
    rng.shuffle(b_order)
    bench_common.make_tables(
        ctx, directory,
        [("a", JOIN_COLUMNS_A, [(k, "v" + k[-6:]) for k in a_order]),
         ("b", JOIN_COLUMNS_B, [(k, "w" + k[-6:]) for k in b_order])],
        [("b", "id", False)] if indexed else ())


def join(scale):
    rows = bench_common.scaled(50000, scale)
    query = "select a.v, b.w from a, b where a.id = b.id;\n"
    return bench_common.Workload(
        name="join",
        title="join of {:,} x {:,} rows through an index".format(rows, rows),
        start=lambda ctx: ctx.once("join-%d" % rows, lambda d: join_tables(ctx, d, rows)),
        velm=query,
        lite=query,
        rows=rows)


def create_index(scale):
    """A unique index on the random keys k of a filled t; the check looks a
    sample of keys up through the new index."""
    rows = bench_common.scaled(100000, scale)
    sample = [r[0] for r in bench_common.rows_of(rows)[::max(1, rows // 200)]]
    return bench_common.Workload(
        name="create-index",
        title="CREATE UNIQUE INDEX on {:,} rows".format(rows),
        start=lambda ctx: bench_common.rows_table(ctx, rows),
        velm="create unique index 0 on t (k);\n",
        lite="create unique index t_k on t (k);\n",
        changes=True,
        rows=0,
        check_velm="".join('select k, v from t where k = "%s";\n' % k for k in sample),
        check_lite="".join("select k, v from t where k = '%s';\n" % k for k in sample),
        check_rows=len(sample),
        check_files=("t.ix0",))
