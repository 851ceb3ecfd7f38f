"""INSERT workload: single-row INSERT statements with distinct keys in a
shuffled, reproducible order into an empty table t (id char(10) under a
unique index, val char(20)), one statement per transaction on both sides.
The check afterwards compares every row and looks a sample of keys up
through the index."""

import random

import bench_common


def keys(rows):
    order = list(range(rows))
    random.Random(4242).shuffle(order)
    return ["k%09d" % n for n in order]


def empty_table(ctx, directory):
    ctx.velm(directory, "create table t (id char(10), val char(20));\n"
                        "create unique index 0 on t (id);\n")
    ctx.lite(directory, "create table t (id char(10), val char(20));\n"
                        "create unique index t_id on t (id);\n")


def insert(scale):
    rows = bench_common.scaled(100000, scale)
    ks = keys(rows)
    sample = ks[::max(1, rows // 200)]
    return bench_common.Workload(
        name="insert",
        title="{:,} single-row INSERTs, unique char(10) index".format(rows),
        start=lambda ctx: ctx.once("empty", lambda d: empty_table(ctx, d)),
        velm="".join('insert into t values ("%s", "value of %s");\n' % (k, k) for k in ks),
        lite="".join("insert into t values ('%s', 'value of %s');\n" % (k, k) for k in ks),
        changes=True,
        rows=0,
        check_velm="select * from t;\n" + "".join(
            'select val from t where id = "%s";\n' % k for k in sample),
        check_lite="select * from t;\n" + "".join(
            "select val from t where id = '%s';\n" % k for k in sample),
        check_rows=rows + len(sample),
        check_files=("t.ix0",))
