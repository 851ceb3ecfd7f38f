#!/usr/bin/env python3
"""Differential test: VELMSQL against sqlite3 on generated tables and queries.

Each scenario (fixed seed) makes two or three tables with char, time, date
and bin columns, fills them with rows drawn from small pools (so equal
values and empty strings are common, and char values include Shift-JIS
text), then runs SELECTs over one to three tables with and-joined
comparisons of columns against quoted values and of char columns against
char columns, and UPDATEs and DELETEs each followed by a full SELECT of the
table.  The same data and statements run through VELMSQL (one run per
scenario) and through sqlite3 (the Python module); each query's rows must
be equal as multisets.

How the two are made to mean the same thing:
  - every column is a BLOB in sqlite3, so both compare bytes as unsigned
    numbers with a proper beginning being smaller;
  - a char column holds its text (VELMSQL prints it up to its first zero
    byte; no generated value holds one);
  - a time, date or bin column holds its full width, the value followed by
    zero bytes, and a compared value is taken to the same width, cut or
    filled with zero bytes, as VELMSQL compares it; VELMSQL prints these
    fields at full width with every byte outside 0x20..0x7E as ".", so the
    sqlite3 side is rendered the same way, and their generated values hold
    neither "." nor bytes outside that range, which keeps the rendering
    one-to-one;
  - an UPDATE value is cut to its column's width, or filled with zero
    bytes for the fixed-width types, before it goes to sqlite3;
  - column-against-column comparisons join char columns only ("matches"
    and comparisons of a char column with another type are left out: their
    meaning differs by design).
Values avoid the letters e, o and r (so no clause keyword can appear in a
statement text by accident), double quotes, ";", "#", backslashes and the
byte 0xFF, which the statement reader treats specially.

Indexes: half of the tables get an index on a char column; some scenarios
(the "deep" ones) fill two tables with a few hundred rows whose first
column holds long values with long common beginnings drawn from a small
pool, so their indexes are two or three levels high and hold many equal
keys.  Every scenario also runs through VELMSQL a second time without its
CREATE INDEX statements (every table read in record order), and each query
must give the same multiset of rows both times.

WHERE expressions are sometimes joined by "or" as well as "and" (no
parentheses; "and" binds closer in both).  An "or" query over several
tables may deliver a combination that two groups reach at different
moments twice, so those are compared as sets of rows.

Equality joins: besides the random queries, each scenario joins two or
three of its tables in a chain of "=" conditions between char columns,
with further comparisons of columns against values and against each
other, now and then with "or" and ORDER BY.  Without indexes these inner
tables are read from hash tables; both runs (with and without indexes) are
run once more with VELM_HASH_JOIN=0, which reads them by the nested loop,
and must print exactly the same bytes, rows in the same order.

Prints "N passed, M failed" (one per compared query); exit status 1 on a
difference.
"""
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import checks  # noqa: E402

ENC = "cp932"
SEED = 20261215
SCENARIOS = 36

ASCII = "abcfghk01239 -_"
SJIS = ["日本", "表", "ソフト", "ｱｲｳ", "漢字", "データ"]
DIGITS = "0123456789"
OPS = ["=", "<", ">", "<=", ">=", "!="]


class Column:
    def __init__(self, name, kind, width):
        self.name, self.kind, self.width = name, kind, width

    def ddl(self):
        return "%s %s(%d)" % (self.name, self.kind, self.width)

    def stored(self, value):
        """The field as both engines hold it (bytes)."""
        if self.kind == "char":
            return value
        return value[: self.width].ljust(self.width, b"\0")

    def render(self, field):
        if self.kind == "char":
            return field.split(b"\0", 1)[0]
        return bytes(b if 0x20 <= b <= 0x7E else 0x2E for b in field)


class Table:
    def __init__(self, name, columns):
        self.name, self.columns = name, columns
        self.pools = {}


def random_text(rng, width, allow_sjis):
    if rng.random() < 0.15:
        return b""
    if allow_sjis and rng.random() < 0.3:
        text = rng.choice(SJIS).encode(ENC)
        return text if len(text) <= width else text[: width - width % 2] if width >= 2 else b""
    n = rng.randint(1, width)
    return "".join(rng.choice(ASCII) for _ in range(n)).encode()


def random_value(rng, column):
    if column.kind == "char":
        return random_text(rng, column.width, True)
    if column.kind in ("time", "date"):
        n = rng.choice([0, 2, 4, 6, 6, 6])
        return "".join(rng.choice(DIGITS[:3]) for _ in range(n)).encode()
    n = rng.randint(0, column.width)
    return "".join(rng.choice("abAB12 ") for _ in range(n)).encode()


def make_pool(rng, column):
    return [random_value(rng, column) for _ in range(rng.randint(2, 5))]


def deep_pool(rng):
    stem = "".join(rng.choice(ASCII) for _ in range(30))
    return [(stem + "".join(rng.choice(ASCII) for _ in range(rng.randint(0, 6)))).encode()
            for _ in range(rng.randint(8, 20))]


def make_tables(rng, deep):
    tables = []
    shared = None  # a pool shared by the first char column of every table, for joins
    for t in range(2 if deep else rng.randint(2, 3)):
        columns = [Column("k", "char", 40 if deep else 6)]
        for c in range(rng.randint(1, 3)):
            kind = rng.choice(["char", "char", "time", "date", "bin"])
            width = rng.randint(2, 8) if kind in ("char", "bin") else 6
            columns.append(Column("c%d" % c, kind, width))
        table = Table("t%d" % t, columns)
        for column in columns:
            table.pools[column.name] = make_pool(rng, column)
        if deep:
            table.pools["k"] = deep_pool(rng)
        if shared is None:
            shared = table.pools["k"]
        else:
            table.pools["k"] = shared
        tables.append(table)
    return tables


def quoted(value):
    return b'"' + value + b'"'


def blob(value):
    return "x'%s'" % value.hex()


class Scenario:
    def __init__(self, rng, deep):
        self.rng = rng
        self.deep = deep
        self.tables = make_tables(rng, deep)
        self.indexes = []  # positions in self.velm of the CREATE INDEX statements
        self.velm = []     # statement texts (bytes)
        self.lite = []     # (sql, is_query)
        self.queries = []  # (description, render columns) per compared query

    def setup(self):
        rng = self.rng
        for table in self.tables:
            self.velm.append(b"create table %s (%s)" % (
                table.name.encode(), ", ".join(c.ddl() for c in table.columns).encode()))
            self.lite.append(("create table %s (%s)" % (
                table.name, ", ".join("%s blob" % c.name for c in table.columns)), False))
            if self.deep or rng.random() < 0.5:
                column = table.columns[0] if self.deep else rng.choice(table.columns)
                if column.kind == "char":
                    self.indexes.append(len(self.velm))
                    self.velm.append(b"create index 0 on %s (%s)" % (
                        table.name.encode(), column.name.encode()))
            for _ in range(rng.randint(150, 250) if self.deep else rng.randint(0, 10)):
                values = [rng.choice(table.pools[c.name]) for c in table.columns]
                self.velm.append(b"insert into %s values (%s)" % (
                    table.name.encode(), b", ".join(quoted(v) for v in values)))
                self.lite.append(("insert into %s values (%s)" % (
                    table.name, ", ".join(blob(c.stored(v)) for c, v in zip(table.columns, values))),
                    False))

    def literal_condition(self, table, qualify):
        column = self.rng.choice(table.columns)
        value = self.rng.choice(table.pools[column.name] + [random_value(self.rng, column)])
        op = self.rng.choice(OPS)
        if op == "=" and not value:
            op = "<="  # an index refuses to look up an empty value (4); "<=" means the same
        name = "%s.%s" % (table.name, column.name) if qualify else column.name
        compared = value if column.kind == "char" else column.stored(value)
        return (b"%s %s %s" % (name.encode(), op.encode(), quoted(value)),
                "%s %s %s" % (name, op, blob(compared)))

    def column_condition(self, left, right):
        lc = self.rng.choice([c for c in left.columns if c.kind == "char"])
        rc = self.rng.choice([c for c in right.columns if c.kind == "char"])
        if left is right and lc is rc and len(left.columns) > 1:
            rc = left.columns[0] if lc is not left.columns[0] else rc
        op = self.rng.choice(OPS)
        text = "%s.%s %s %s.%s" % (left.name, lc.name, op, right.name, rc.name)
        return text.encode(), text

    def add_query(self, velm_text, lite_text, columns, as_set=False):
        self.velm.append(velm_text)
        self.lite.append((lite_text, True))
        self.queries.append((velm_text, columns, as_set))

    def select(self):
        rng = self.rng
        tables = rng.sample(self.tables, rng.randint(1, min(3, len(self.tables))))
        qualify = len(tables) > 1
        if rng.random() < 0.4:
            columns = [c for t in tables for c in t.columns]
            velm_list = lite_list = "*"
        else:
            picked = [(t, c) for t in tables for c in t.columns if rng.random() < 0.6]
            if not picked:
                picked = [(tables[0], tables[0].columns[0])]
            columns = [c for _, c in picked]
            names = ["%s.%s" % (t.name, c.name) for t, c in picked]
            velm_list = lite_list = ", ".join(names)
        conds = []
        if self.deep and len(tables) > 1:
            # Keeps the result of a join of the big tables small.
            text = "%s.k = %s.k" % (tables[0].name, tables[1].name)
            conds.append((text.encode(), text))
        for _ in range(rng.randint(0, 3)):
            if len(tables) > 1 and rng.random() < 0.5:
                conds.append(self.column_condition(*rng.sample(tables, 2)))
            elif rng.random() < 0.2:
                t = rng.choice(tables)
                conds.append(self.column_condition(t, t))
            else:
                conds.append(self.literal_condition(rng.choice(tables), qualify))
        names = ", ".join(t.name for t in tables)
        velm = "select %s from %s" % (velm_list, names)
        lite = "select %s from %s" % (lite_list, names)
        joiners = ["and"] * max(0, len(conds) - 1)
        if len(conds) > 1 and rng.random() < 0.4:
            joiners = [rng.choice(["and", "or"]) for _ in joiners]
        if conds:
            velm = velm.encode() + b" where " + conds[0][0]
            lite += " where " + conds[0][1]
            for joiner, c in zip(joiners, conds[1:]):
                velm += b" " + joiner.encode() + b" " + c[0]
                lite += " " + joiner + " " + c[1]
        else:
            velm = velm.encode()
        self.add_query(velm, lite, columns, "or" in joiners and len(tables) > 1)

    def join_select(self):
        """A chain of equality joins over two or three tables, often on the
        shared first columns so that rows match, with further conditions."""
        rng = self.rng
        tables = rng.sample(self.tables, rng.randint(2, min(3, len(self.tables))))
        conds = []
        for left, right in zip(tables, tables[1:]):
            if rng.random() < 0.7:
                text = "%s.k = %s.k" % (left.name, right.name)
                conds.append((text.encode(), text))
            else:
                lc = rng.choice([c for c in left.columns if c.kind == "char"])
                rc = rng.choice([c for c in right.columns if c.kind == "char"])
                text = "%s.%s = %s.%s" % (left.name, lc.name, right.name, rc.name)
                conds.append((text.encode(), text))
        for _ in range(rng.randint(0, 2)):
            if rng.random() < 0.3:
                conds.append(self.column_condition(*rng.sample(tables, 2)))
            else:
                conds.append(self.literal_condition(rng.choice(tables), True))
        rng.shuffle(conds)
        picked = [(t, c) for t in tables for c in t.columns if rng.random() < 0.5]
        if not picked:
            picked = [(tables[-1], tables[-1].columns[0])]
        names = ["%s.%s" % (t.name, c.name) for t, c in picked]
        joiners = ["and"] * (len(conds) - 1)
        if joiners and rng.random() < 0.2:
            joiners[rng.randrange(len(joiners))] = "or"
        velm = b"select " + ", ".join(names).encode() + b" from " + ", ".join(
            t.name for t in tables).encode() + b" where " + conds[0][0]
        lite = "select %s from %s where %s" % (", ".join(names), ", ".join(t.name for t in tables),
                                              conds[0][1])
        for joiner, c in zip(joiners, conds[1:]):
            velm += b" " + joiner.encode() + b" " + c[0]
            lite += " " + joiner + " " + c[1]
        if rng.random() < 0.3:
            velm += b" order by " + names[0].encode() + (b" desc" if rng.random() < 0.5 else b"")
        self.add_query(velm, lite, [c for _, c in picked], "or" in joiners)

    def full_select(self, table):
        self.add_query(b"select * from %s" % table.name.encode(), "select * from %s" % table.name,
                       table.columns)

    def update(self):
        rng = self.rng
        table = rng.choice(self.tables)
        targets = rng.sample(table.columns, rng.randint(1, len(table.columns)))
        values = []
        for column in targets:
            value = random_value(rng, column)
            if rng.random() < 0.3:  # longer than the column: cut
                value = value + b"zz" * column.width
            values.append(value)
        conds = [self.literal_condition(table, False) for _ in range(rng.randint(0, 2))]
        if rng.random() < 0.3:
            conds.append(self.column_condition(table, table))
        velm = b"update %s set %s = (%s)" % (
            table.name.encode(), b", ".join(c.name.encode() for c in targets),
            b", ".join(quoted(v) for v in values))
        sets = ", ".join("%s = %s" % (c.name, blob(c.stored(v[: c.width])))
                         for c, v in zip(targets, values))
        lite = "update %s set %s" % (table.name, sets)
        if conds:
            velm += b" where " + b" and ".join(c[0] for c in conds)
            lite += " where " + " and ".join(c[1] for c in conds)
        self.velm.append(velm)
        self.lite.append((lite, False))
        self.full_select(table)

    def delete(self):
        rng = self.rng
        table = rng.choice(self.tables)
        conds = [self.literal_condition(table, False) for _ in range(rng.randint(0, 2))]
        velm = b"delete from %s" % table.name.encode()
        lite = "delete from %s" % table.name
        if conds:
            velm += b" where " + b" and ".join(c[0] for c in conds)
            lite += " where " + " and ".join(c[1] for c in conds)
        self.velm.append(velm)
        self.lite.append((lite, False))
        self.full_select(table)


PROGRESS = re.compile(rb"^\d{6}: ")
SELECTED = "件、検索しました。".encode(ENC)


def velm_output(exe, scenario, indexed=True, hash_join=True):
    """What VELMSQL prints for the scenario's script, run in a new directory."""
    script = b"".join(s + b";\n" for i, s in enumerate(scenario.velm)
                      if indexed or i not in scenario.indexes)
    env = dict(os.environ)
    env.pop("VELM_HASH_JOIN", None)
    if not hash_join:
        env["VELM_HASH_JOIN"] = "0"
    with tempfile.TemporaryDirectory(prefix="velm-diff-") as work:
        p = subprocess.run([exe, "-v", "-d", "\t"], input=script, cwd=work, env=env,
                           capture_output=True, timeout=300)
    if p.returncode != 0 or p.stderr:
        raise RuntimeError("VELMSQL failed (%d): %r" % (p.returncode, p.stderr[-400:]))
    return p.stdout


def velm_results(stdout):
    results, rows = [], []
    for line in stdout.split(b"\n")[:-1]:
        if PROGRESS.match(line):
            if SELECTED in line:
                results.append(rows)
            rows = []
        else:
            rows.append(line)
    return results


def lite_results(scenario):
    db = sqlite3.connect(":memory:")
    results = []
    columns = iter(scenario.queries)
    for sql, is_query in scenario.lite:
        cursor = db.execute(sql)
        if is_query:
            _, cols, _ = next(columns)
            results.append([b"\t".join(c.render(bytes(f)) for c, f in zip(cols, row))
                            for row in cursor.fetchall()])
    db.close()
    return results


def report_first_difference(a, b):
    lines_a, lines_b = a.split(b"\n"), b.split(b"\n")
    for i, (x, y) in enumerate(zip(lines_a, lines_b)):
        if x != y:
            print("  line %d: %r / %r" % (i + 1, x, y))
            return
    print("  %d lines / %d lines" % (len(lines_a), len(lines_b)))


def main():
    exe = os.path.join(checks.bin_dir(), "VELMSQL")
    rng = random.Random(SEED)
    passed = failed = 0
    for n in range(SCENARIOS):
        scenario = Scenario(rng, deep=n % 6 == 5)
        scenario.setup()
        for _ in range(8):
            scenario.select()
        for _ in range(4):
            scenario.join_select()
        for _ in range(2):
            scenario.update()
            scenario.delete()
            scenario.select()
            scenario.join_select()
        outputs = {}
        for indexed in (True, False):
            for hash_join in (True, False):
                outputs[indexed, hash_join] = velm_output(exe, scenario, indexed, hash_join)
        for indexed in (True, False):
            if outputs[indexed, True] == outputs[indexed, False]:
                passed += 1
            else:
                failed += 1
                print("scenario %d (%s): VELM_HASH_JOIN=0 prints other bytes" % (
                    n, "with indexes" if indexed else "without indexes"))
                report_first_difference(outputs[indexed, True], outputs[indexed, False])
        got = velm_results(outputs[True, True])
        scanned = velm_results(outputs[False, True])
        want = lite_results(scenario)
        if len(got) != len(want):
            print("scenario %d: %d results from VELMSQL, %d expected" % (n, len(got), len(want)))
            failed += 1
            continue
        for (text, _, as_set), g, sc, w in zip(scenario.queries, got, scanned, want):
            if as_set:
                g, sc, w = set(g), set(sc), set(w)
            if sorted(g) == sorted(w) == sorted(sc):
                passed += 1
                continue
            failed += 1
            print("scenario %d: %s" % (n, text.decode(ENC, "backslashreplace")))
            print("  VELMSQL: %r" % sorted(g)[:20])
            print("  no index: %r" % sorted(sc)[:20])
            print("  sqlite3: %r" % sorted(w)[:20])
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
