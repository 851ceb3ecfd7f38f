// UPDATE: sets columns of the rows of one table that match a condition.
//
//   update TABLE set COLUMN [, COLUMN]... = ( "VALUE" [, "VALUE"]... ) [ where CONDITION ]
//   update TABLE set * = ( "VALUE" [, "VALUE"]... ) [ where CONDITION ]
//
// The statement becomes the query 'from TABLE select COLUMNS where
// CONDITION' (the column tokens joined without blanks, the condition copied
// unchanged behind a lower-case "where"), which the query engine runs with
// index use off, so that the table is read in record order and every row is
// met once.  Each delivered row gets the values, each cut to its column's
// width or filled up with zero bytes, and is rewritten through RowUpdate.
// Words ignore case; values are the raw bytes between their quotes.
#pragma once

#include <cstdint>
#include <string_view>

namespace velm {

// Returns 0, 2 (no memory), 4 (syntax; a value count that differs from the
// column count; a condition the query would not read whole), 201 (the
// query did not open: no such table or column), 202 (the condition does
// not compile), 203 (no record number for a row), a code of RowUpdate (11
// when a unique index holds a new key already), a fetch code of the row
// scan, or the code of an index file that could not be written back when
// the table was closed.  *count receives the number of rows changed, also
// when the statement fails part way: the rows changed before a failure stay
// changed.  Failures before the first row leave the table unchanged.
// REQUIRES: count != nullptr.
[[nodiscard]] int ExecUpdate(std::string_view statement, std::int32_t* count);

}  // namespace velm
