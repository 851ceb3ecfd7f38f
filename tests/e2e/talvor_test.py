#!/usr/bin/env python3
"""End-to-end tests of TALVOR on table files written byte by byte.

Each test builds schema, bitmap, data and index files in a fresh directory
(large ones too, which would be unwieldy as hex in a .case file), runs the
real TALVOR binary and compares standard output, standard error and the
exit status byte for byte.  Expected lines are built from the report's
printf formats with Python's % operator (the same semantics), and the
example lines are also spelled out literally.

Usage: talvor_test.py --bin-dir DIR   (prints "N passed, M failed")
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker, bin_dir  # noqa: E402

ENC = "cp932"

HEADER = "表名     レコード長  レコード件数(使用率%)  ファイルサイズ   表計サイズ\n"
USAGE = ("TALVOR32 Version 1.31 for VELM Version 1.32\n\n"
         "  TALVOR [table_name1,table_name2,...]\n\n"
         "  table_nameはパス名を含む。ワイルドカードが指定可能。\n")


def thousands(value):
    return f"{value:,}"


def table_line(name, record_length, count, data_size):
    q = 100 * count // 8
    r = 100 * q // 65535
    whole, frac = divmod(r, 100)
    if whole < 100:
        fmt = "%-8s%9s%14s (%2d.%02d%%)%16s\n"
    else:
        fmt = "%-8s%9s%14s (%3d.%01d%%)%16s\n"
    return fmt % (name, thousands(record_length), thousands(count), whole, frac,
                  thousands(data_size))


def index_line(number, key_length, size):
    return "索引 %d%11s%28s%11s\n" % (number, thousands(key_length), " ", thousands(size))


def table_total(total):
    return "%59s%11s\n" % (" ", thousands(total))


def grand_total(total):
    return " " * 54 + "総計 %11s\n" % thousands(total)


def not_found(pattern):
    return "該当する表(%s)は見つかりませんでした。\n" % pattern


def schema_bytes(columns, indexes):
    """columns: [(name, type, length)]; indexes: [(duplicatesAllowed, [key columns])]."""
    out = struct.pack("<hh", len(columns), len(indexes))
    offset = 0
    for name, ctype, length in columns:
        out += name.encode().ljust(40, b"\0") + struct.pack("<hhh", ctype, offset, length)
        offset += length
    for dup, keys in indexes:
        out += struct.pack("<hh", dup, len(keys)) + struct.pack("<10h", *(keys + [0] * (10 - len(keys))))
    return out


def bitmap_bytes(record_length, nbytes, in_use):
    bits = bytearray()
    for b in range(nbytes):
        n = max(0, min(8, in_use - 8 * b))
        bits.append((0xFF00 >> n) & 0xFF)
    return struct.pack("<HH", record_length, nbytes) + bytes(bits)


def write(directory, name, data):
    path = os.path.join(directory, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_table(directory, table, columns, indexes, nbytes, in_use, index_sizes=()):
    record_length = sum(c[2] for c in columns)
    write(directory, table + ".scm", schema_bytes(columns, indexes))
    write(directory, table + ".bmp", bitmap_bytes(record_length, nbytes, in_use))
    write(directory, table + ".dat", bytes(record_length * 8 * nbytes))
    for i, size in enumerate(index_sizes):
        if size is not None:
            write(directory, "%s.ix%d" % (table, i), bytes(size))
    return record_length * 8 * nbytes


def write_table_sj(directory, table, columns, nbytes, in_use):
    """write_table for a table name (and directory) in Shift-JIS."""
    record_length = sum(c[2] for c in columns)
    base = os.path.join(os.fsencode(directory), table.encode(ENC))
    os.makedirs(os.path.dirname(base), exist_ok=True)
    for ext, data in ((b".scm", schema_bytes(columns, [])),
                      (b".bmp", bitmap_bytes(record_length, nbytes, in_use)),
                      (b".dat", bytes(record_length * 8 * nbytes))):
        with open(base + ext, "wb") as f:
            f.write(data)


TESTS = []


def test(fn):
    TESTS.append(fn)
    return fn


# Each test fills `d` and returns (args, expected stdout, expected stderr, status).

@test
def emp_example(d):
    write_table(d, "emp", [("name", 0, 40), ("born", 2, 6), ("code", 0, 10)], [(0, [2])],
                155, 1234, [12345])
    line = "emp            56         1,234 ( 0.23%)          69,440\n"
    assert line == table_line("emp", 56, 1234, 69440) and len(line) == 57
    out = (HEADER + line + index_line(0, 10, 12345) + table_total(81785) +
           " " * 54 + "総計      81,785\n")
    return ["emp"], out, "", 0


@test
def use_ratios(d):
    # The four edge ratios of the largest table (524,280 records); argument
    # order decides the report order.
    for name, count in (("r0", 8), ("r1", 5243), ("r99", 524279), ("r100", 524280)):
        write_table(d, name, [("c", 0, 1)], [], (count + 7) // 8 if count < 524280 else 65535, count)
    out = HEADER
    total = 0
    for name, count, ratio in (("r0", 8, " 0.00"), ("r1", 5243, " 1.00"),
                               ("r99", 524279, "99.99"), ("r100", 524280, "100.0")):
        size = ((count + 7) // 8) * 8
        line = table_line(name, 1, count, size)
        assert "(" + ratio + "%)" in line
        out += line + table_total(size)
        total += size
    return ["r0", "r1", "r99", "r100"], out + grand_total(total), "", 0


@test
def long_name_pushes_line(d):
    name = "a_rather_long_table_name"
    write_table(d, name, [("c", 0, 999)], [(1, [0])], 1, 1, [1000])
    line = name + "      999             1 ( 0.00%)           7,992\n"
    assert line == table_line(name, 999, 1, 7992)
    out = HEADER + line + index_line(0, 999, 1000) + table_total(8992) + grand_total(8992)
    return [name], out, "", 0


@test
def no_arguments_reports_current_directory(d):
    write_table(d, "solo", [("c", 0, 4)], [], 1, 3)
    write(d, "readme.txt", b"not a table")
    write(d, "sub/other.scm", schema_bytes([("c", 0, 4)], []))  # another directory
    out = HEADER + table_line("solo", 4, 3, 32) + table_total(32) + grand_total(32)
    return [], out, "", 0


@test
def dash_h_first_prints_usage(d):
    write_table(d, "t", [("c", 0, 4)], [], 1, 0)
    return ["-h", "t"], USAGE, "", 0


@test
def dash_h_later_is_a_table_name(d):
    write_table(d, "t", [("c", 0, 4)], [], 1, 0)
    out = HEADER + table_line("t", 4, 0, 32) + table_total(32)
    return ["t", "-h"], out, not_found("-h.scm"), 1


@test
def dash_h_table_exists(d):
    write_table(d, "-h", [("c", 0, 4)], [], 1, 0)
    lines = table_line("-h", 4, 0, 32) + table_total(32)
    out = HEADER + lines + lines + grand_total(64)
    return ["./-h", "./-h"], out, "", 0


@test
def directory_backslash_wildcard(d):
    write_table(d, "data/emp", [("c", 0, 12)], [(0, [0]), (1, [0])], 2, 9, [2054, None])
    write_table(d, "data/dept", [("c", 0, 3)], [], 1, 1)
    write_table(d, "empty", [("c", 0, 3)], [], 1, 1)  # current directory: not matched
    out = (HEADER + table_line("emp", 12, 9, 192) + index_line(0, 12, 2054) +
           index_line(1, 12, 0) + table_total(2246) + grand_total(2246))
    return ["data\\e*"], out, "", 0


@test
def directory_slash_question_mark(d):
    write_table(d, "x/y/ab", [("c", 0, 2)], [], 1, 8)
    out = HEADER + table_line("ab", 2, 8, 16) + table_total(16) + grand_total(16)
    return ["x/y\\a?"], out, "", 0


@test
def deleted_data_files_report_zeros(d):
    write(d, "gone.scm", schema_bytes([("a", 0, 20), ("b", 1, 6)], [(1, [1, 0])]))
    write(d, "gone.ix0", bytes(1030))  # index files are not examined
    write_table(d, "kept", [("c", 0, 1)], [], 1, 2)
    out = (HEADER + table_line("gone", 26, 0, 0) + index_line(0, 26, 0) + table_total(0) +
           table_line("kept", 1, 2, 8) + table_total(8) + grand_total(8))
    return ["gone", "kept"], out, "", 0


@test
def bitmap_shorter_than_header_fails(d):
    write_table(d, "ok", [("c", 0, 5)], [], 1, 1)
    write(d, "bad.scm", schema_bytes([("c", 0, 5)], []))
    write(d, "bad.dat", bytes(40))
    write(d, "bad.bmp", b"\x05\x00\x01")
    out = HEADER + table_line("ok", 5, 1, 40) + table_total(40)
    return ["ok", "bad", "ok"], out, "", 1


@test
def bitmap_shorter_than_its_bitmap_fails(d):
    write(d, "bad.scm", schema_bytes([("c", 0, 5)], []))
    write(d, "bad.dat", bytes(40 * 5000))
    write(d, "bad.bmp", bitmap_bytes(5, 5000, 100)[:-1])
    return ["bad"], HEADER, "", 1


@test
def bad_schema_fails(d):
    write_table(d, "bad", [("c", 0, 5)], [], 1, 1)
    write(d, "bad.scm", schema_bytes([("c", 0, 5)], []) + b"\0")
    return ["bad"], HEADER, "", 1


@test
def shift_jis_names_with_separator_and_bracket_bytes(d):
    # 表 is 95 5C and ゾ 83 5D in Shift-JIS, ー 81 5B: second bytes that are
    # the codes of "\\", "]" and "[", yet part of the character.  Columns
    # count bytes, so the two-byte characters are spelled out here.
    write_table_sj(d, "表/表", [("c", 0, 3)], 1, 2)
    write_table_sj(d, "ーゾ", [("c", 0, 5)], 1, 1)
    out = (HEADER + "表" + " " * 14 + "3             2 ( 0.00%)              24\n" +
           table_total(24) +
           "ーゾ" + " " * 12 + "5             1 ( 0.00%)              40\n" +
           table_total(40) + grand_total(64))
    return ["表\\表", "ーゾ*"], out, "", 0


@test
def same_table_twice_counts_twice(d):
    write_table(d, "t", [("c", 0, 100)], [(1, [0])], 2, 10, [5000])
    lines = table_line("t", 100, 10, 1600) + index_line(0, 100, 5000) + table_total(6600)
    out = HEADER + lines + lines + grand_total(13200)
    return ["t", "t*"], out, "", 0


@test
def not_found_after_tables(d):
    write_table(d, "t", [("c", 0, 1)], [], 1, 0)
    out = HEADER + table_line("t", 1, 0, 8) + table_total(8)
    return ["t", "dir\\nothing*"], out, not_found("dir\\nothing*.scm"), 1


@test
def sizes_999_and_1000(d):
    write_table(d, "s", [("c", 0, 125)], [(1, [0]), (1, [0])], 1, 0, [999, 1000])
    out = (HEADER + table_line("s", 125, 0, 1000) + index_line(0, 125, 999) +
           index_line(1, 125, 1000) + table_total(2999) + grand_total(2999))
    assert "          1,000\n" in out and "        999\n" in out
    return ["s"], out, "", 0


@test
def long_path_beyond_256_bytes(d):
    directory = "d" * 200
    name = "n" * 240
    write_table(d, directory + "/" + name, [("c", 0, 2)], [], 1, 1)
    out = HEADER + table_line(name, 2, 1, 16) + table_total(16) + grand_total(16)
    return [directory + "/" + name[:-1] + "*"], out, "", 0


def main():
    exe = os.path.join(bin_dir(), "TALVOR")
    checker = Checker()
    for fn in TESTS:
        with tempfile.TemporaryDirectory(prefix="velm-talvor-") as d:
            args, out, err, status = fn(d)
            p = subprocess.run([exe] + [x.encode(ENC) for x in args], cwd=d,
                               capture_output=True, timeout=60)
        problems = []
        if p.stdout != out.encode(ENC):
            problems.append("stdout differs\n    expected: %r\n    got:      %r"
                            % (out.encode(ENC), p.stdout))
        if p.stderr != err.encode(ENC):
            problems.append("stderr differs\n    expected: %r\n    got:      %r"
                            % (err.encode(ENC), p.stderr))
        if p.returncode != status:
            problems.append("exit status %d, expected %d" % (p.returncode, status))
        checker.report(fn.__name__, problems)
    return checker.finish()


if __name__ == "__main__":
    sys.exit(main())
