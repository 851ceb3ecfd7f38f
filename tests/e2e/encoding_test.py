#!/usr/bin/env python3
"""End-to-end tests of VELM_ENCODING.

Under VELM_ENCODING=UTF-8, VELMSQL reads its statements as UTF-8 and
writes rows, progress lines and messages in UTF-8, and TALVOR writes its
report in UTF-8, while the table files keep CP932 bytes.  A statement that
holds a character without a CP932 form is refused, naming its line, and
nothing of it is written.  Any value but CP932 or UTF-8 is refused with
status 1.

Usage: encoding_test.py --bin-dir DIR   (prints "N passed, M failed")
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Checker, bin_dir  # noqa: E402

USAGE = ("\nVELMSQL32 Version 1.3 for VELM Version 1.33 Nov.1999\n\n  VELMSQL [-options]\n"
         "   -f ＳＱＬファイル名  ：ＳＱＬテキストファイル名の指定\n"
         "   -v 　　　　　　　　  ：実行結果を表示する。\n"
         "   -d[n[s]][a][区切り子]：問い合わせ結果を表示する。(select)\n"
         "   -nd                  ：問い合わせ結果を表示しない。(select)\n"
         "   -h[elp] or -?        ：スイッチの使い方を表示する。\n")


def main():
    build = bin_dir()
    velmsql = os.path.join(build, "VELMSQL")
    talvor = os.path.join(build, "TALVOR")
    checker = Checker()
    check = checker.check

    def run(argv, stdin, cwd, encoding):
        env = dict(os.environ)
        env.pop("VELM_ENCODING", None)
        if encoding is not None:
            env["VELM_ENCODING"] = encoding
        return subprocess.run(argv, input=stdin, cwd=cwd, env=env, capture_output=True,
                              timeout=60)

    with tempfile.TemporaryDirectory() as tmp:
        script = ('create table t (code char(4), name char(16));\n'
                  'create unique index 0 on t (code);\n'
                  'insert into t values ("A1", "日本語テキスト");\n'
                  'insert into t values ("B2", "ｶﾅ");\n'
                  'select name, code from t where name matches "^日本";\n')
        r = run([velmsql, "-v", "-dns", ","], script.encode("utf-8"), tmp, "UTF-8")
        want = ("000001: 表を作成しました。\n000002: 索引を作成しました。\n"
                "000003: 行を追加しました。\n000004: 行を追加しました。\n"
                "name,code\n日本語テキスト,A1\n000005: 1 件、検索しました。\n")
        check("utf-8 script: status", r.returncode == 0, r.stderr)
        check("utf-8 script: output in UTF-8", r.stdout == want.encode("utf-8"), repr(r.stdout))
        with open(os.path.join(tmp, "t.dat"), "rb") as f:
            data = f.read()
        check("utf-8 script: the data file holds CP932",
              data[:20] == b"A1\0\0" + "日本語テキスト".encode("cp932") + b"\0\0"
              and data[20:26] == b"B2\0\0" + "ｶﾅ".encode("cp932"), repr(data[:32]))
        before = {n: open(os.path.join(tmp, n), "rb").read() for n in os.listdir(tmp)}

        # The same table in CP932 (the default and the explicit value).
        for value in (None, "CP932", "cp932"):
            r = run([velmsql], 'select name from t where code = "B2";'.encode("cp932"), tmp, value)
            check(f"VELM_ENCODING={value}: CP932 output", r.stdout == "ｶﾅ\n".encode("cp932"),
                  repr(r.stdout))

        # A failure's report is UTF-8 too.
        r = run([velmsql], 'insert into t values ("A1", "重複");'.encode("utf-8"), tmp, "UTF-8")
        check("utf-8 report: status", r.returncode == 11, r.returncode)
        check("utf-8 report: text",
              r.stderr == '\n索引ファイル重複エラー\ninsert into t values ("A1", "重複")\n'.encode(
                  "utf-8"), repr(r.stderr))

        # A character without a CP932 form: that statement is refused with
        # its line, the ones before it have run, nothing after it runs.
        bad = ('insert into t values ("C3", "ok");\n'
               '\n'
               'insert into t values ("D4",\n'
               '  "café");\n'
               'insert into t values ("E5", "never");\n')
        r = run([velmsql, "-v"], bad.encode("utf-8"), tmp, "UTF-8")
        check("unconvertible: status 1", r.returncode == 1, r.returncode)
        check("unconvertible: earlier statement ran",
              r.stdout == "000001: 行を追加しました。\n".encode("utf-8"), repr(r.stdout))
        check("unconvertible: message names the line",
              r.stderr == "\nCP932 に変換できない文字があります(4 行目)\n".encode("utf-8"),
              repr(r.stderr))
        r = run([velmsql], b'select code from t;', tmp, "UTF-8")
        check("unconvertible: nothing of that statement written",
              r.stdout == b"A1\nB2\nC3\n", repr(r.stdout))
        # Bytes that are not UTF-8 at all are refused the same way.
        r = run([velmsql], 'insert into t values ("F6", "x\xff");'.encode("latin-1"), tmp, "UTF-8")
        check("not UTF-8: refused", r.returncode == 1 and b"(1 " in r.stderr, repr(r.stderr))
        r = run([velmsql], b'delete from t where code = "C3";', tmp, None)
        check("clean-up", r.returncode == 0, r.stderr)
        after = {n: open(os.path.join(tmp, n), "rb").read() for n in os.listdir(tmp)}
        check("refused rows left no trace in the data files",
              after["t.bmp"] == before["t.bmp"] and after["t.ix0"][:4] == before["t.ix0"][:4])

        # A long script: characters fall across every boundary of the reads.
        values = ["日本" + "x" * (i % 7) + "語" for i in range(600)]
        long_script = "create table w (v char(16));\n" + "".join(
            f'insert into w values ("{v}");\n' for v in values) + "select v from w;\n"
        r = run([velmsql], long_script.encode("utf-8"), tmp, "UTF-8")
        check("long script: every value read whole",
              r.returncode == 0 and r.stdout == "".join(v + "\n" for v in values).encode("utf-8"),
              repr((r.returncode, r.stderr)))

        # Usage text and TALVOR's report.
        r = run([velmsql, "-h"], b"", tmp, "utf-8")
        check("usage in UTF-8", r.returncode == 0 and r.stdout == USAGE.encode("utf-8"),
              repr(r.stdout))
        r = run([talvor, "t"], b"", tmp, "UTF-8")
        check("TALVOR in UTF-8", r.returncode == 0 and r.stdout.startswith(
            "表名     レコード長".encode("utf-8")) and "総計".encode("utf-8") in r.stdout,
              repr(r.stdout))
        r = run([talvor, "nosuch"], b"", tmp, "UTF-8")
        check("TALVOR message in UTF-8",
              r.stderr == "該当する表(nosuch.scm)は見つかりませんでした。\n".encode("utf-8"),
              repr(r.stderr))

        # Values that name no encoding: status 1, the message in CP932.
        for value in ("latin1", "UTF-16", "utf-8 "):
            r = run([velmsql, "-v"], b"create table z (a char(1));", tmp, value)
            check(f"VELMSQL VELM_ENCODING={value!r}",
                  r.returncode == 1 and r.stdout == b"" and r.stderr ==
                  f"\nVELM_ENCODING の指定が間違っています({value})\n".encode("cp932"),
                  repr((r.returncode, r.stderr)))
            r = run([talvor, "t"], b"", tmp, value)
            check(f"TALVOR VELM_ENCODING={value!r}",
                  r.returncode == 1 and r.stdout == b"" and r.stderr ==
                  f"VELM_ENCODING の指定が間違っています({value})\n".encode("cp932"),
                  repr((r.returncode, r.stderr)))
        check("refused encoding ran nothing", not os.path.exists(os.path.join(tmp, "z.scm")))

    return checker.finish()


if __name__ == "__main__":
    sys.exit(main())
