// A structural check of a table's files, for tests: it reads the files of a
// closed table without changing them and says whether a later run can open
// the table and find every row through every index.
//
// A table T is checked in this order, the first fault found deciding the
// reason:
//  - "T.scm" reads and passes the schema rules (exact length, counts,
//    column layout, index records);
//  - "T.bmp": a header whose record length is the schema's and whose byte
//    count is at least 1, and the 4 + byteCount bytes it counts;
//  - "T.dat" holds at least the 8 x byteCount records the bitmap counts.
//    Bytes after the counted ones, in either file, are left over from a
//    growth that failed; they are never read (bytes and records are placed
//    by number) and the next growth overwrites them;
//  - every index file "T.ix<n>" the schema names: the B-tree invariants of
//    tests/index/tree_checker.h (length, node fields, keys ended and in
//    order across the tree, strictly in a unique index, every leaf at the
//    depth the header's height gives, free chain, every block accounted
//    for);
//  - and its entries are exactly the keys of the rows in use: one entry
//    (key of the row, row number) for every row, none for a free record or
//    with another key.
//
// A table whose schema file is missing, or whose schema is there without a
// bitmap, data or index file holding any byte (a dropped table, or one whose
// creation failed and left at most an empty file), is reported as absent
// rather than damaged.
#pragma once

#include <string>

namespace velm::testing {

enum class TableState { kSound, kAbsent, kDamaged };

struct TableCheck {
  TableState state = TableState::kSound;
  std::string reason;  // why the table is absent or damaged
};

// REQUIRES: `table` is the table name, with its directory if it is not in
// the current one.
TableCheck CheckTable(const std::string& table);

}  // namespace velm::testing
