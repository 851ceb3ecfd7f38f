"""Workloads that change many rows of a table with non-unique indexes: a
DELETE of half the rows through a non-unique index of two keys, and an
UPDATE of one unindexed column of every row with a unique and a non-unique
index, and without any index; each at 10,000, 100,000 and 500,000 rows, so
that the growth with the table shows side by side with sqlite3."""

import random

import bench_common

SIZES = ((10000, "10k"), (100000, "100k"), (500000, "500k"))

# t (k char(10) distinct random digits, g char(8) one of 8 groups at random,
# h char(2) "0" or "1" in turn, v char(20)).
COLUMNS = (("k", 10), ("g", 8), ("h", 2), ("v", 20))


def rows_of(count):
    r = random.Random(20261218)
    keys = r.sample(range(10**10), count)
    return [("%010d" % keys[i], "grp%d" % r.randrange(8), str(i % 2), "value %d" % i)
            for i in range(count)]


def table(ctx, count, indexes):
    """The directory holding t of count rows with the given indexes
    ((column, unique) in index order)."""
    key = "change-%d-%s" % (count, "-".join(c + ("u" if u else "") for c, u in indexes))
    return ctx.once(key, lambda d: bench_common.make_tables(
        ctx, d, [("t", COLUMNS, rows_of(count))], [("t", c, u) for c, u in indexes]))


def delete_half(count, label):
    """Every row whose h is "0" goes, found through the non-unique index on
    h, whose two keys each stand for half the rows: every deleted entry is
    sought in a run of equal keys as long as half the table."""
    return bench_common.Workload(
        name="delete-2keys-" + label,
        title="DELETE of half of {:,} rows through a non-unique index of 2 keys".format(count),
        start=lambda ctx: table(ctx, count, [("h", False)]),
        velm='delete from t where h = "0";\n',
        lite="delete from t where h = '0';\n",
        changes=True,
        rows=0,
        check_velm='select k from t where h = "1";\n',
        check_lite="select k from t where h = '1';\n",
        check_rows=count // 2,
        check_files=("t.ix0",),
        extra=True)


def update_all(count, label, indexed):
    """v of every row changes; no key column does.  With indexed, t has a
    unique index on k and a non-unique index on g (8 groups)."""
    indexes = [("k", True), ("g", False)] if indexed else []
    check = ('select k, g, v from t where g = "grp3";\n',
             "select k, g, v from t where g = 'grp3';\n")
    return bench_common.Workload(
        name=("update-" if indexed else "update-noindex-") + label,
        title="UPDATE of every row of {:,}, {}".format(
            count, "a unique and a non-unique index" if indexed else "no index"),
        start=lambda ctx: table(ctx, count, indexes),
        velm='update t set v = ("changed");\n',
        lite="update t set v = 'changed';\n",
        changes=True,
        rows=0,
        check_velm=check[0],
        check_lite=check[1],
        extra=True)


def workloads(scale):
    out = []
    for count, label in SIZES:
        out.append(delete_half(bench_common.scaled(count, scale), label))
    for count, label in SIZES:
        out.append(update_all(bench_common.scaled(count, scale), label, True))
    for count, label in SIZES:
        out.append(update_all(bench_common.scaled(count, scale), label, False))
    return out
