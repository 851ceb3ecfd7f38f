// SortedQueryRun: runs a SELECT with ORDER BY and writes its rows, sorted,
// into a response file.
//
// The query is opened (RdbOpen) and compiled (SqlCompile); every row it
// delivers goes into a WorkStore (query/work_store.h), each row's sort key is
// extracted once, and the rows are put in order (query/order_sort.h): with
// several ORDER BY columns rows equal on all of them keep their fetch order,
// with one column equal rows come in the order of the exchange sort.  The
// rows are then written to the response file in that order: exactly
// rowCount records of rowLength bytes, back to back, nothing else.  They are
// written in pieces of many rows rather than one write per row; the file is
// only read after the run succeeded.
//
// When the permutation table or the key table cannot be had, the rows are
// ordered in the work store itself by exchanges, to the same order, with
// n^2/2 comparisons per ORDER BY column.
//
// Codes left in QueryEngine().queryError on failure: 201 the query did not
// open, or a short write to the spill file; 4 the WHERE or ORDER BY part did
// not compile, or a "matches" pattern failed in the fetch; 2 memory; 1 the
// spill file could not be created; 99 no unique spill name, a failed
// positioning in the spill file, or a row that could not be read for a
// comparison; 202 a short read from the spill file, or a short write to the
// response file; any code of the fetch but its final 10.
#pragma once

#include <string_view>

#include "common/file.h"
#include "query/result_layout.h"

namespace velm {

// Returns the layout of the rows written (rowCount set), or nullptr with the
// code in QueryEngine().queryError.  The work store and its spill file, the
// query's tables and every buffer are released before it returns.
// REQUIRES: responseFile is open for writing, at the offset where the rows go.
[[nodiscard]] ResultLayoutPtr SortedQueryRun(std::string_view text, const File& responseFile);

}  // namespace velm
