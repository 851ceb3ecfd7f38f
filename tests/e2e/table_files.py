"""The files of a table directory as bytes by name: taken before a run and
put back, so that every failing run starts from the same files."""

import os


def snapshot(directory):
    """Every file of the directory, name -> bytes, in name order."""
    return {name: open(os.path.join(directory, name), "rb").read()
            for name in sorted(os.listdir(directory))}


# Both journal versions: "VELMJNL1" (byte-wise checksum) and "VELMJNL2".
JOURNAL_MAGIC = b"VELMJNL"


def meaningful(files):
    """`files` with each journal (".jnl") reduced to what it means: live
    (it begins with the magic) or not.  Its other bytes, records left over
    from earlier statements and the change stamp that every exclusive use of
    the table moves on (even one that changes nothing), say nothing of what
    the table holds."""
    return {name: (b"live" if data.startswith(JOURNAL_MAGIC) else b"")
            if name.endswith(".jnl") else data for name, data in files.items()}


def restore(files, directory):
    """Makes the directory hold exactly `files` (as snapshot gave them)."""
    for name in os.listdir(directory):
        os.remove(os.path.join(directory, name))
    for name, data in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
