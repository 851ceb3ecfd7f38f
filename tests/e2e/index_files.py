"""Reading index files block by block.

An index file is a 1030-byte header (the root node, the first free block,
the height) followed by 1024-byte blocks.  A node is self (4), used (2),
leftmost (4) and an entry area of 1014 bytes; an entry is child (4),
record number (4) and a zero-terminated key.  A free block holds the next
free block's offset in self and -2 in leftmost.  All integers are
little-endian and signed.

What a file means is its header fields, every node's fields and entries,
and every free block's two marks; bytes past a node's entries carry no
meaning (zero in every block written since the tails are cleared), as do
the other bytes of a free block.
"""
import struct

HEADER = 1030
NODE = 1024
AREA = 1014
FREE = -2
LEAF = -1


class Node:
    def __init__(self, data, at):
        self.at = at
        self.raw = data[at:at + NODE]
        self.self, self.used, self.leftmost = struct.unpack_from("<ihi", self.raw, 0)

    def free(self):
        return self.leftmost == FREE

    def entries(self):
        """[(offset, child, record, key bytes)] in node order."""
        out = []
        p = 0
        used = min(max(self.used, 0), AREA)
        while p < used:
            child, record = struct.unpack_from("<ii", self.raw, 10 + p)
            end = self.raw.index(b"\0", 10 + p + 8)
            out.append((p, child, record, self.raw[10 + p + 8:end]))
            p = end + 1 - 10
        return out

    def meaning(self):
        """The bytes that carry meaning: the marks of a free block, else the
        node fields and the used part of the entry area."""
        if self.free():
            return ("free", self.self)
        return ("node", self.self, self.used, self.leftmost, self.raw[10:10 + self.used])

    def stray_bytes(self):
        """Non-zero bytes that must be zero: past the entries of a node, or
        anywhere but the two marks of a free block."""
        if self.free():
            rest = self.raw[4:6] + self.raw[10:]
        else:
            rest = self.raw[10 + max(self.used, 0):]
        return sum(1 for b in rest if b)


def parse(data):
    """(root, free head, height, [blocks]) of an index file's bytes."""
    root = Node(data, 0)
    free_head, height = struct.unpack_from("<ih", data, NODE)
    blocks = [Node(data, at) for at in range(HEADER, len(data) - NODE + 1, NODE)]
    return root, free_head, height, blocks


def meaning(data):
    """Everything of an index file that carries meaning, comparable with ==."""
    root, free_head, height, blocks = parse(data)
    return {"length": len(data), "free": free_head, "height": height,
            "root": root.meaning(), "blocks": [b.meaning() for b in blocks]}


def stray_report(data):
    """[(block offset, count)] of blocks (0: the root) with stray bytes."""
    root, _, _, blocks = parse(data)
    return [(n.at, n.stray_bytes()) for n in [root] + blocks if n.stray_bytes()]


def walk(data):
    """The entries of the tree in key order as (key, record), checking the
    tree on the way: keys ascending, every node below the root reached once
    and either a node or on the free chain.  Raises ValueError."""
    root, free_head, height, blocks = parse(data)
    by_offset = {b.at: b for b in blocks}
    seen = set()
    out = []

    def visit(node, depth):
        if depth > height:
            raise ValueError("deeper than the height")
        entries = node.entries()
        leaf = node.leftmost == LEAF
        if leaf and depth != height:
            raise ValueError("leaf at depth %d of %d" % (depth, height))

        def down(child):
            if leaf:
                if child != LEAF:
                    raise ValueError("leaf entry with a child")
                return
            if child not in by_offset or child in seen or by_offset[child].free():
                raise ValueError("bad child %d" % child)
            seen.add(child)
            visit(by_offset[child], depth + 1)

        down(node.leftmost)
        for _, child, record, key in entries:
            out.append((key, record))
            down(child)

    visit(root, 1)
    free = free_head
    while free != -1:
        if free not in by_offset or free in seen or not by_offset[free].free():
            raise ValueError("bad free block %d" % free)
        seen.add(free)
        free = by_offset[free].self
    if len(seen) != len(blocks):
        raise ValueError("%d blocks neither in the tree nor free" % (len(blocks) - len(seen)))
    for a, b in zip(out, out[1:]):
        if a[0] > b[0]:
            raise ValueError("keys out of order")
    return out
