// Index-driven search: how a plan entry with an index finds its candidate
// rows.  Every walk goes forward through the index in key order; entries
// that are skipped are judged on their decoded key columns alone, and a data
// record is read only for an entry that is taken (and for "<" / "<=", whose
// walk stops at the first entry that cannot qualify).  Internal to the query
// engine.
//
// Results: 0 the row buffer holds the next row and *recordNumber its number;
// 10 no more rows; 4 an empty "=" value or a "matches" value that does not
// compile; 2 no memory; 99 an unknown operator; otherwise the codes of the
// index lookups and of the data file, unchanged.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/status.h"
#include "query/query_state.h"
#include "storage/schema.h"
#include "table/table_handle.h"

namespace velm {

// The next row of index `index` whose column `column` satisfies `op` with
// `value`.  *restart 1 starts a new walk (a lookup for "=", the start of the
// index otherwise) and is set to 0; later calls go on from the entry taken
// last.
// REQUIRES: the table is open; `column` is the index's first key column;
// row spans the record length; value.data() is zero-terminated for
// "matches".
[[nodiscard]] Status IndexSearch(FetchState& fetch, const TableSchema& schema, int index,
                                 int* restart, int column, int op, std::string_view value,
                                 std::span<std::byte> row, int* recordNumber);

// Steps index `index` to its next entry and reads that entry's record into
// `row`: 0, 10 at the end of the index, or an index or data-file code.  The
// result is also left in the index layer's lastError.
[[nodiscard]] Status IndexReadNext(TableHandle& table, int index, std::span<std::byte> row);

// Positions index `index` before its first entry: 0 or 100 + failure kind.
[[nodiscard]] Status IndexRewind(TableHandle& table, int index);

}  // namespace velm
