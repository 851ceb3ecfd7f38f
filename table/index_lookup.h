// Index lookups: stepping through an index of an open table in key order,
// finding a key, and the search for a value on an index's key columns that
// the query engine continues row by row.
//
// Every operation is an entry point of the index layer: it sets
// IndexLayer().lastError, catches IndexFailure and reports 100 + kind (101
// open, 102 read, 103 write or close).  After a successful lookup the
// `entry` of the index's IndexHandle holds the entry found; its recordNumber
// names the row.
//
// Result codes: 0 done; 10 no (further) entry, or the end or start of the
// index; 20 / 21 / 22 the prefix search found a greater entry that does not
// begin with the key / one that does / nothing greater; 30 the search found
// nothing that begins with the value and the row holds the record of the
// first greater entry; 31 the search found a matching entry and the row
// holds its record; 4 a search on an index number out of range or with an
// empty value; data-file codes (1..6, 10) from the record reads.
//
// A search ("search state", process-wide): IndexLocate starts it and on 31
// keeps it for IndexNextEqual, which goes on from the cursor of the index
// searched.  Only one search is under way at a time, across all tables; any
// other operation on that index in between moves the cursor.  A search
// matches an entry when each key column begins with the part of the value
// that falls on it (the value is the key columns' fields laid end to end).
//
// REQUIRES (all): the table is open; 0 <= n < indexCount unless said
// otherwise; `row` spans the table's record length.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/status.h"
#include "storage/schema.h"
#include "table/table_handle.h"

namespace velm {

// The cursor of index n to the next / previous entry: 0, or 10 past the end
// / before the start.
[[nodiscard]] Status IndexStepNext(TableHandle& table, int n);
[[nodiscard]] Status IndexStepPrev(TableHandle& table, int n);

// As IndexStepNext / IndexStepPrev; on 0 the entry's key is decoded into the
// key columns of `row` (the rest of the row is left alone).
[[nodiscard]] Status IndexNextRow(const TableSchema& schema, int n, std::span<std::byte> row);
[[nodiscard]] Status IndexPrevRow(const TableSchema& schema, int n, std::span<std::byte> row);

// Finds the key already in the index's entry: 0, or 10 when absent.
[[nodiscard]] Status IndexFindExact(TableHandle& table, int n);
// IndexFindExact, then reads the found entry's record into `row`.
[[nodiscard]] Status IndexFetchExact(TableHandle& table, int n, std::span<std::byte> row);

// Finds `key` or the first greater entry: 0 an equal key; 21 the greater
// entry begins with `key`; 20 it does not; 22 every key is smaller.
// REQUIRES: key holds at most 99 bytes, none of them zero.
[[nodiscard]] Status IndexFindPrefix(TableHandle& table, int n, std::string_view key);

// The same with the key built from the key columns of `row`.
[[nodiscard]] Status KeyFindExact(const TableSchema& schema, int n, std::span<const std::byte> row);
[[nodiscard]] Status KeyFetchExact(const TableSchema& schema, int n, std::span<std::byte> row);
// On 0, 20 or 21 the found entry's key is decoded into `out`.
[[nodiscard]] Status KeyFindPrefix(const TableSchema& schema, int n, std::span<const std::byte> row,
                                   std::span<std::byte> out);

// Starts a search for `value` (its bytes before the first zero byte, at most
// the key width) in index n, which may be out of range (4).  31: the cursor
// stands on the first matching entry in key order and `row` holds its
// record; the search stays for IndexNextEqual unless the index is unique and
// the value fills the key.  30 and 10 as above; a failed record read or
// index step gives its code.  Every result but 31 ends the search.
[[nodiscard]] Status IndexLocate(const TableSchema& schema, int n, std::string_view value,
                                 std::span<std::byte> row);

// The next matching entry of the search: 31 with its record in `row`; 10 when
// no search is under way or the next entry does not match; a failure code.
// Every result but 31 ends the search.
[[nodiscard]] Status IndexNextEqual(const TableSchema& schema, std::span<std::byte> row);

// Ends any search under way.
void IndexSearchClear();

}  // namespace velm
