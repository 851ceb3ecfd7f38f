"""Counting of passed and failed checks, shared by the end-to-end scripts.

Each failed check prints "FAIL <name> <detail>"; finish() prints
"N passed, M failed" and gives the script's exit status.
"""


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

    def finish(self, summary=""):
        print(f"{self.passed} passed, {self.failed} failed{summary}")
        return 1 if self.failed else 0
