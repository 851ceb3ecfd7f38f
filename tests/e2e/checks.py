"""Counting of passed and failed checks, shared by the end-to-end scripts.

Each failed check prints "FAIL <name> <detail>"; a test that returns a list
of problems prints "FAIL <name>" and each problem indented.  finish() prints
"N passed, M failed" and gives the script's exit status.
"""
import argparse
import os


def bin_dir():
    """The script's --bin-dir argument (the build directory), made absolute."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    return os.path.abspath(ap.parse_args().bin_dir)


class Checker:
    def __init__(self, note=""):
        self.passed = self.failed = 0
        self.note = note  # appended to every failure line (a seed, say)

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL {name} {detail}{self.note}")

    def report(self, name, problems):
        """One test that found `problems` (none: it passed)."""
        if problems:
            self.failed += 1
            print("FAIL " + name)
            for problem in problems:
                print("  " + problem)
        else:
            self.passed += 1

    def finish(self, summary=""):
        """Prints the counts; the exit status fails when nothing passed too."""
        print(f"{self.passed} passed, {self.failed} failed{summary}")
        return 1 if self.failed or self.passed == 0 else 0
