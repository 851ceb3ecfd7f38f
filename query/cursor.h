// The row scan: delivers the rows of a compiled query one at a time.
//
// CursorFirst plans the query (PlanBuild) and delivers its first row;
// CursorNext delivers each further row.  The tables are joined by nested
// loops in plan order: every combination of rows that satisfies all
// conditions is delivered, the innermost table moving fastest.  Each entry
// finds its candidate rows with its driving condition and tests its other
// conditions on each candidate.  A join condition is evaluated against the
// current rows of the tables before it; when the entry's table is the
// condition's right column, the operator is mirrored ("<" becomes ">", "<="
// becomes ">=" and back; "=", "!=", "matches" stay).
//
// A delivered row holds the result columns' fields back to back, each cut at
// its first zero byte and filled up with zero bytes (a bin field too).
//
// An entry with an index searches it (index_search.h); an entry without one
// reads its table in record order, or, when equality join conditions tie it
// to the tables before it, takes the records of the outer rows' key from a
// hash table of its table (hash_join.h), which gives the same rows in the
// same order.  A query with "or" merges one plan per AND group (union.h).
//
// Codes: 0 a row was delivered; 10 no more rows (the normal end); 2 memory;
// 4 a driving "matches" pattern that does not compile; 99 no fetch under way
// or a plan overflow; storage codes pass through unchanged.  After any code
// but 0 the fetch state has been dropped.
//
// Comparisons (FieldCompare) give 30 (field smaller), 31 (equal), 32
// (greater).  char fields compare as their text up to the first zero byte,
// byte by byte unsigned, a proper beginning being smaller; time, date and
// bin fields compare their full width against the value taken to the same
// width (a shorter value is followed by zero bytes, a longer one is cut).
//
// The fetch state is module-wide (query_state.h): one query is fetched at a
// time, and a second CursorFirst discards the first query's fetch.
// REQUIRES: single-threaded use.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/status.h"
#include "query/plan.h"
#include "query/rdb.h"
#include "query/sql.h"
#include "storage/schema.h"

namespace velm {

// Drops any previous fetch, plans the query and delivers its first row.
// REQUIRES: rowOut.size() >= RowLength(*sql.rdb); sql's RDB is open.
[[nodiscard]] Status CursorFirst(SQL_t& sql, std::span<std::byte> rowOut);

// Delivers the next row of the query CursorFirst started; 99 when no fetch
// is under way.  REQUIRES: as CursorFirst.
[[nodiscard]] Status CursorNext(std::span<std::byte> rowOut);

// Delivers the row CursorFirst(sql) would deliver now, after the caller has
// deleted the row just delivered.  When the fetch under way is sql's and its
// query reads a single table by record number, every record before the
// deleted one has already been tested (and deleted or found not to match),
// so the scan goes on after it instead of starting again at record 0: the
// rows come in the same order as with CursorFirst, without rereading the
// table from the start.  In every other case this is CursorFirst.
// REQUIRES: as CursorFirst; since the last row was delivered, nothing but
// the deletion of that row changed the table.
[[nodiscard]] Status CursorResume(SQL_t& sql, std::span<std::byte> rowOut);

// The record number of the current row of the plan entry at `position` (with
// one table, position 0 is the data record of the row just delivered); -1
// when no fetch is under way or position is not below the table count.
[[nodiscard]] int CursorRecordNumber(int position);

// How many plan entries of the fetch under way read their table from a hash
// table of an equality join (hash_join.h) rather than by the nested loop; 0
// when no fetch is under way.
[[nodiscard]] int CursorHashJoins();

// Drops the fetch state if it belongs to rdb.  Returns 0.
Status CursorRelease(const RDB* rdb);

// Drops the fetch state (plans and work buffers); the index-use switch stays.
void CursorReset();

// Index use: off makes every plan entry search without an index (UPDATE
// turns it off for its fetch loop), on (the default) lets plans use indexes.
void IndexUseOff();
void IndexUseOn();

// 0 when the condition holds for the current rows of the plan's tables, 99
// when it does not, another code on failure.  `position` is the plan entry
// at whose level the condition is tested.
// REQUIRES: the current rows of every table the condition names are in
// their row buffers; 0 <= position < plan.size().
[[nodiscard]] Status ConditionTest(const RDB& rdb, std::span<const PlanEntry> plan, int position,
                                   const Condition& condition);

// Compares column `column` of `row` with `value`: 30, 31 or 32.
// REQUIRES: row covers the column; 0 <= column < schema.columnCount.
[[nodiscard]] Status FieldCompare(const TableSchema& schema, int column, std::string_view value,
                                  std::span<const std::byte> row);

}  // namespace velm
