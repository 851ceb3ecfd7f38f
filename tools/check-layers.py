#!/usr/bin/env python3
"""Checks that the source folders depend one way, from the bottom.

Reads the #include "folder/file" lines of every C++ file in the source
folders and fails (exit status 1, one line per offence) when a folder
includes a folder it may not use.  The layers, from the bottom:

    common <- storage <- index <- table <- pattern, query <- statements

(query may use pattern), with two side folders: driver uses common only
(statements may use driver), and stat uses storage and common only.  csv
(the VELMCSV program) sits on top of statements and may use every layer
below it and driver.  The program entry points (*_main.cc) sit above
everything and are not checked,
nor are tests/, bench/, fuzz/ and tools/.  A new top-level folder that holds
C++ files must be given its place below before the check passes.

    tools/check-layers.py [--root DIR]
"""
import argparse
import os
import re
import sys

# The folders each folder may include, besides itself.
ALLOWED = {
    "common": set(),
    "storage": {"common"},
    "index": {"storage", "common"},
    "table": {"index", "storage", "common"},
    "pattern": {"table", "index", "storage", "common"},
    "query": {"pattern", "table", "index", "storage", "common"},
    "statements": {"query", "pattern", "table", "index", "storage", "driver", "common"},
    "driver": {"common"},
    "stat": {"storage", "common"},
    "csv": {"statements", "query", "pattern", "table", "index", "storage", "driver", "common"},
}
EXEMPT = {"tests", "bench", "fuzz", "tools", "examples"}
SOURCE_ENDINGS = (".h", ".cc", ".cpp", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def top_folders(root):
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if not os.path.isdir(path) or name.startswith(".") or name.startswith("build"):
            continue
        if name in EXEMPT:
            continue
        yield name, path


def source_files(folder_path):
    for directory, _, files in os.walk(folder_path):
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS) and not name.endswith("_main.cc"):
                yield os.path.join(directory, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.normpath(parser.parse_args().root)

    offences = []
    checked = 0
    for folder, path in top_folders(root):
        files = list(source_files(path))
        if not files:
            continue
        if folder not in ALLOWED:
            offences.append(f"{folder}/: a folder without a place in the layers "
                            "(add it to tools/check-layers.py)")
            continue
        may_use = ALLOWED[folder] | {folder}
        for file in files:
            checked += 1
            rel = os.path.relpath(file, root)
            with open(file, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    target = m.group(1).split("/", 1)[0]
                    if target not in may_use:
                        uses = ", ".join(sorted(ALLOWED[folder])) or "nothing else"
                        offences.append(f"{rel}:{number}: {folder}/ may not include "
                                        f'"{m.group(1)}" ({folder}/ uses {uses})')
    for offence in offences:
        print(offence)
    if offences:
        print(f"layer check failed: {len(offences)} offence(s)")
        return 1
    print(f"layer check: {checked} files, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
