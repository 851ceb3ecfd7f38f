#!/usr/bin/env python3
"""End-to-end tests of a table's journal and lock file (T.jnl).

The journal is written here by hand, from its documented format, so that
the roll-back is checked independently of the writer:
  - a live journal (one that begins with its magic) is rolled back by the
    next VELMSQL that opens the table: old contents go back in order, every
    file is cut to its old length, and the journal is cut to its header:
    magic and nonce cleared, the change stamp moved on (the roll-back holds
    the table exclusively);
  - the change stamp (bytes 16 to 23) moves on by one with every hold of
    the table's exclusive lock (statements that follow one another at once
    share one), and stays as it is for a statement that reads;
  - the roll-back stops at the first record whose checksum fails (a record
    a kill cut short), and a file without the magic is no live journal;
  - TALVOR reads only: it refuses a table with a live journal, naming it;
  - a table another process holds (an OFD lock on T.jnl) makes a statement
    fail with status 7 ("表が使用中です") once the wait runs out, and TALVOR
    say so, with nothing changed.

Usage: journal_test.py --bin-dir DIR   (prints "N passed, M failed")
"""
import fcntl
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker, bin_dir  # noqa: E402

ENC = "cp932"
MAGIC = b"VELMJNL1"


def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def record(nonce, kind, tag, value, data=b""):
    head = struct.pack("<BBHqII", kind, tag, 0, value, len(data), 0)
    return struct.pack("<I", fnv(struct.pack("<Q", nonce) + head + data)) + head + data


STAMP = 0x0102030405060708


def journal(nonce, *records):
    return MAGIC + struct.pack("<QQ", nonce, STAMP) + b"".join(records)


def header(stamp):
    """A journal that is not live, cut to its header."""
    return bytes(16) + struct.pack("<Q", stamp)


def stamp_of(data):
    return struct.unpack("<Q", data[16:24])[0]


def main():
    build = bin_dir()
    velmsql = os.path.join(build, "VELMSQL")
    talvor = os.path.join(build, "TALVOR")
    checker = Checker()
    check = checker.check

    def run(argv, stdin, cwd, **env):
        e = dict(os.environ)
        e.update(env)
        return subprocess.run(argv, input=stdin, cwd=cwd, capture_output=True, env=e, timeout=60)

    def read(cwd, name):
        with open(os.path.join(cwd, name), "rb") as f:
            return f.read()

    def write(cwd, name, data):
        with open(os.path.join(cwd, name), "wb") as f:
            f.write(data)

    with tempfile.TemporaryDirectory() as tmp:
        run([velmsql], b'create table t (a char(4));\ninsert into t values ("one");\n', tmp)
        dat, bmp = read(tmp, "t.dat"), read(tmp, "t.bmp")

        # A statement cut short: the data file grew by 8 records and its first
        # record was overwritten; the bitmap's record bits were changed.
        write(tmp, "t.dat", b"XXXX" + dat[4:] + b"\0" * 32)
        write(tmp, "t.bmp", bmp[:4] + b"\xff" + bmp[5:])
        nonce = 0x1234567890ABCDEF
        write(tmp, "t.jnl", journal(nonce, record(nonce, 2, 0, len(dat)),
                                    record(nonce, 1, 0, 0, dat[:4]),
                                    record(nonce, 1, 1, 4, bmp[4:5])))
        r = run([talvor, "t"], b"", tmp)
        check("TALVOR refuses a live journal", r.returncode == 1 and r.stderr ==
              "表(t)は変更の途中で中断されています。VELMSQL で開くと元に戻ります。\n".encode(ENC),
              (r.returncode, r.stderr))
        r = run([velmsql], b"select a from t;", tmp)
        check("roll-back: the old rows", r.returncode == 0 and r.stdout == b"one\n", r)
        check("roll-back: data file as before", read(tmp, "t.dat") == dat)
        check("roll-back: bitmap as before", read(tmp, "t.bmp") == bmp)
        check("roll-back: journal cut to its header", read(tmp, "t.jnl") == header(STAMP + 1),
              read(tmp, "t.jnl"))
        r = run([talvor, "t"], b"", tmp)
        check("TALVOR reports the table again", r.returncode == 0 and r.stderr == b"", r.stderr)

        # A torn last record: what came before it is rolled back, not it.
        write(tmp, "t.dat", b"YYYY" + dat[4:])
        torn = bytearray(record(nonce, 1, 1, 4, b"\x00"))
        torn[-1] ^= 0xFF
        write(tmp, "t.jnl", journal(nonce, record(nonce, 1, 0, 0, dat[:4]), bytes(torn)))
        r = run([velmsql], b"select a from t;", tmp)
        check("torn record: earlier ones applied", r.stdout == b"one\n" and
              read(tmp, "t.dat") == dat and read(tmp, "t.bmp") == bmp)
        check("torn record: journal cut", read(tmp, "t.jnl") == header(STAMP + 1))

        # The change stamp: a read leaves it, every exclusive use moves it on,
        # a refused change too (the stamp tells that the table may have
        # changed, not that it did).
        r = run([velmsql], b"select a from t;", tmp)
        check("a read leaves the stamp", stamp_of(read(tmp, "t.jnl")) == STAMP + 1)
        r = run([velmsql], b'update t set a = ("one") where a = "none";', tmp)
        check("a change of no row moves the stamp on", r.returncode == 0 and
              stamp_of(read(tmp, "t.jnl")) == STAMP + 2, r)
        r = run([velmsql], b'update t set a = ("one") where a = "none";\n' * 3, tmp)
        check("statements one after another: one hold", r.returncode == 0 and
              stamp_of(read(tmp, "t.jnl")) == STAMP + 3, r)

        # Bytes that are no journal at all are no live journal: nothing changes.
        write(tmp, "t.jnl", b"garbage, not a journal")
        r = run([velmsql], b"select a from t;", tmp)
        check("no valid header: nothing changed", r.stdout == b"one\n" and
              read(tmp, "t.dat") == dat and read(tmp, "t.bmp") == bmp)

        # A table another process holds.
        fd = os.open(os.path.join(tmp, "t.jnl"), os.O_RDWR)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, 0, 0, 0, 0))
        try:
            statement = 'insert into t values ("two")'
            r = run([velmsql, "-v"], (statement + ";").encode(), tmp, VELM_LOCK_WAIT="100")
            check("held table: status 7", r.returncode == 7, r.returncode)
            check("held table: message", r.stderr ==
                  ("\n表が使用中です\n" + statement + "\n").encode(ENC), r.stderr)
            check("held table: progress line",
                  r.stdout == "000001: 行の追加に失敗しました。\n".encode(ENC), r.stdout)
            r = run([velmsql], b"select a from t;", tmp, VELM_LOCK_WAIT="0")
            check("held table: SELECT waits too", r.returncode == 7 and
                  r.stderr == "\n表が使用中です\nselect a from t\n".encode(ENC), r)
            r = run([talvor, "t"], b"", tmp, VELM_LOCK_WAIT="0")
            check("held table: TALVOR says so", r.returncode == 1 and
                  r.stderr == "表(t)は使用中です。\n".encode(ENC), r.stderr)
            check("held table: nothing changed", read(tmp, "t.dat") == dat and
                  read(tmp, "t.bmp") == bmp)
        finally:
            os.close(fd)
        r = run([velmsql], b'insert into t values ("two");\nselect a from t;', tmp)
        check("released table: usable again", r.returncode == 0 and r.stdout == b"one\ntwo\n", r)

    return checker.finish()


if __name__ == "__main__":
    sys.exit(main())
