"""Workloads of plain queries: a scan with a condition on a column without
an index, a join of two tables without any index, and a DELETE of half a
table that has a unique index."""

import bench_common
import index_bench


def scan(scale):
    """About one row in 100 matches; rows come in record order."""
    rows = bench_common.scaled(500000, scale)
    return bench_common.Workload(
        name="scan",
        title="scan of {:,} rows, condition without index".format(rows),
        start=lambda ctx: bench_common.rows_table(ctx, rows),
        velm='select * from t where g = "grp007";\n',
        lite="select * from t where g = 'grp007';\n")


def joins_without_index(scale):
    """The tables of the indexed join, without the index: every row of a
    matches one row of b, found through a hash table of b's rows (sqlite3
    builds an index of its own for the query).  5,000 and 50,000 rows per
    table."""
    workloads = []
    for label, count in (("5k", 5000), ("50k", 50000)):
        rows = bench_common.scaled(count, scale)
        query = "select a.v, b.w from a, b where a.id = b.id;\n"
        workloads.append(bench_common.Workload(
            name="join-noindex-" + label,
            title="join of {:,} x {:,} rows without index".format(rows, rows),
            start=lambda ctx, rows=rows: ctx.once(
                "join-noindex-%d" % rows,
                lambda d: index_bench.join_tables(ctx, d, rows, indexed=False)),
            velm=query,
            lite=query,
            rows=rows))
    return workloads


def delete(scale):
    """Every second record goes; the unique index on k loses their keys.
    The check compares the rows left and looks a sample of the keys of both
    halves up through the index."""
    rows = bench_common.scaled(100000, scale)
    sample = [r[0] for r in bench_common.rows_of(rows)[::max(1, rows // 200)]]
    return bench_common.Workload(
        name="delete",
        title="DELETE of half of {:,} rows, unique index".format(rows),
        start=lambda ctx: bench_common.rows_table(ctx, rows, indexed=True),
        velm='delete from t where h = "0";\n',
        lite="delete from t where h = '0';\n",
        changes=True,
        rows=0,
        check_velm="select * from t;\n" + "".join(
            'select v from t where k = "%s";\n' % k for k in sample),
        check_lite="select * from t;\n" + "".join(
            "select v from t where k = '%s';\n" % k for k in sample),
        check_rows=rows // 2 + sum(1 for i in range(0, rows, max(1, rows // 200)) if i % 2))


def delete_duplicates(scale):
    """As delete, but the index is a non-unique one on g, whose 100 values
    each stand for about one row in 100: every deleted row's entry is sought
    among the entries of an equal key.  Not run unless named."""
    rows = bench_common.scaled(100000, scale)
    return bench_common.Workload(
        name="delete-dup",
        title="DELETE of half of {:,} rows, non-unique index".format(rows),
        start=lambda ctx: ctx.once("rows-%d-g" % rows, lambda d: bench_common.make_tables(
            ctx, d, [("t", bench_common.ROWS_COLUMNS, bench_common.rows_of(rows))],
            [("t", "g", False)])),
        velm='delete from t where h = "0";\n',
        lite="delete from t where h = '0';\n",
        changes=True,
        rows=0,
        check_velm='select * from t;\nselect k from t where g = "grp007";\n',
        check_lite="select * from t;\nselect k from t where g = 'grp007';\n",
        check_files=("t.ix0",),
        extra=True)
