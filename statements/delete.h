// DELETE: removes the rows of one table that match a condition.
//
//   delete from TABLE [ where CONDITION ]
//
// The statement becomes the query 'select * from TABLE where CONDITION'
// (the condition copied unchanged behind a lower-case "where").  Each
// delivered row is deleted through RowDelete, and the query is then started
// again, since the row just deleted no longer exists; a query that reads
// its table in record order resumes after the deleted record, which gives
// the same rows in the same order without reading the table again from its
// start.  Words ignore case.
#pragma once

#include <cstdint>
#include <string_view>

namespace velm {

// Returns 0, 2 (no memory), 4 (syntax; a condition the query would not read
// whole), 201 (the query did not open: no such table), 202 (the condition
// does not compile), 203 (no record number for a row), a code of RowDelete,
// a fetch code of the row scan, or the code of an index file that could not
// be written back when the table was closed.  *count receives the number of
// rows deleted, also when the statement fails part way: the rows deleted
// before a failure stay deleted.  Failures before the first row leave the
// table unchanged.
// REQUIRES: count != nullptr.
[[nodiscard]] int ExecDelete(std::string_view statement, std::int32_t* count);

}  // namespace velm
