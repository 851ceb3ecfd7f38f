"""What the benchmark scripts share: the options every one of them takes,
the VELMSQL binary they time and the sqlite3 program they compare it with."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def add_common_arguments(ap):
    """--velmsql (the binary to time) and --repeat (runs per workload)."""
    ap.add_argument("--velmsql", default=os.path.join(HERE, "..", "build", "VELMSQL"))
    ap.add_argument("--repeat", type=int, default=3)


def velmsql_path(path):
    """The absolute path of the VELMSQL binary; exits when it is not built."""
    velmsql = os.path.abspath(path)
    if not os.path.exists(velmsql):
        sys.exit("no VELMSQL at %s (build it first, or pass --velmsql)" % velmsql)
    return velmsql


def ensure_sqlite3():
    """The sqlite3 command-line program, installed when it is missing."""
    path = shutil.which("sqlite3")
    if path:
        return path
    print("sqlite3 not found; installing it", file=sys.stderr)
    subprocess.run(["apt-get", "install", "-y", "sqlite3"], check=True)
    return shutil.which("sqlite3")
