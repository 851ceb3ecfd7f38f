"""ORDER BY workloads: all rows of t sorted on one key (k, distinct) and on
two keys (g with many ties, descending, then k), at two table sizes.  The
keys leave no ties, so both programs must print the same sequence."""

import bench_common

QUERIES = (
    ("1key", "one key", "select k, g, v from t order by k;\n"),
    ("2keys", "two keys", "select k, g, v from t order by g desc, k;\n"),
)


def workloads(scale):
    result = []
    for size in (100000, 500000):
        rows = bench_common.scaled(size, scale)
        for tag, what, query in QUERIES:
            result.append(bench_common.Workload(
                name="order-%s-%dk" % (tag, size // 1000),
                title="ORDER BY {}, {:,} rows".format(what, rows),
                start=lambda ctx, rows=rows: bench_common.rows_table(ctx, rows),
                velm=query,
                lite=query,
                ordered=True,
                rows=rows))
    return result
