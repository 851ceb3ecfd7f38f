// INSERT: adds one row to a table.
//
//   insert into TABLE [ ( COLUMN [, COLUMN]... ) ] values ( "VALUE" [, "VALUE"]... ) [anything]
//
// Without a column list the values go to every column in schema order.
// Values are stored as the raw bytes between the quotes, whatever the
// column type, at their columns' offsets in a zero-filled record; a shorter
// value leaves the rest of its column zero, a value of exactly the column's
// width has no terminating zero.  The record is stored through RowInsert,
// which also adds its keys to every index.  Words ignore case; column names
// are compared byte for byte.
#pragma once

#include <string_view>

namespace velm {

// Returns 0, 2 (no memory), 4 (syntax, or as many values as columns not
// given), 201 (table not opened), 202 (no such column), 203 (a key column
// of some index gets no value), 204 (a value longer than its column), a
// code of RowInsert (3, 5, 6, 11, 101 to 103), or the code of an index
// file that could not be written when the table was closed (101 to 103).
// Every failure before the row is stored leaves the table unchanged.
[[nodiscard]] int ExecInsert(std::string_view statement);

}  // namespace velm
