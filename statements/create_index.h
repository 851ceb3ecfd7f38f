// CREATE INDEX: adds index number N to an existing table.
//
//   create [unique] index N on TABLE ( COLUMN [, COLUMN]... ) [anything]
//
// Indexes are added in order: N must equal the table's current index count.
// Key columns (1 to 10, a column may be listed more than once) must be of
// type char, time or date, and their widths must add up to less than 100.
// The new index file "TABLE.ixN" is built from every record in use, with
// the keys that row insertion forms, and only then is the schema file
// rewritten with the new index record appended; until that moment the
// table is unchanged for every reader.
#pragma once

#include <string_view>

namespace velm {

// Returns 0 or: 2 no memory; 4 syntax; 201 schema file not opened; 202
// schema file not read; 203 N is not the next index number; 204 more than
// ten key columns; 205 a key column of type bin; 206 no such column; 207
// table not opened; 208 index file not created; 209 key of 100 bytes or
// more; 210 schema file not reopened for writing; 211 schema file not
// rewritten; 11 a unique index met an equal key; 100, 101 to 103 or a
// data-file code from the build.  A failed build leaves the partly built
// index file behind, unregistered.
[[nodiscard]] int ExecCreateIndex(std::string_view statement);

}  // namespace velm
