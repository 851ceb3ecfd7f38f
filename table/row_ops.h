// Row operations: the only way rows of a table are changed.  Each changes
// one record of an open table and keeps every index of the table in step
// with it, in a fixed order of steps with a fixed undo:
//
//  - RowInsert stores the record, then adds its keys; when a key is refused
//    the record is freed again (its bytes stay in the data file), so the row
//    is not in the table and no index holds a key for it.
//  - RowUpdate (with indexes) removes the old keys, adds the new ones and
//    only then rewrites the record; when the new keys are refused, or the
//    record cannot be rewritten, the new keys are taken out and the old
//    keys added back, so record and indexes are as before.
//  - RowDelete frees the record, then removes its keys.
//
// Status: 0, a data-file code (2, 3, 5, 6, 10) or an index code (11 a
// unique index refused the key; 101 to 103 an index file failed).  An
// index-file failure while keys are removed leaves the indexes and the data
// file disagreeing; nothing repairs that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/status.h"
#include "storage/schema.h"
#include "table/table.h"

namespace velm {

// Stores `record` in the lowest free record and indexes it; gives back the
// record number in *outRecordNumber (also after a refused key: the number
// it briefly took).
// REQUIRES: schema.handle is open; record.size() >= the table's record
// length; outRecordNumber != nullptr.
[[nodiscard]] Status RowInsert(const TableSchema& schema, std::span<const std::byte> record,
                               std::int32_t* outRecordNumber);

// Stores many rows at once: the records laid back to back in `records`
// (each of the data file's record length) go to consecutive records after
// the last one in use (DataAppendRecords), then the keys of each, in order,
// to every index.  When a key is refused or an index file fails, the
// record and every later one are freed again: the table then holds the
// rows before it, and *outStored counts them (the refused record is
// records[*outStored]).  Free records before the last one in use are not
// reused.  A failure of the data files may leave part of the records in
// use without keys: only the statement journal puts that back.
// REQUIRES: schema.handle is open; records.size() is a multiple of the
// data file's record length, which covers every key column; outStored !=
// nullptr.
[[nodiscard]] Status RowAppend(const TableSchema& schema, std::span<const std::byte> records,
                               std::size_t* outStored);

// Replaces record `recordNumber`, which must be in use, by `newRecord`.
// REQUIRES: as RowInsert.
[[nodiscard]] Status RowUpdate(const TableSchema& schema, std::span<const std::byte> newRecord,
                               std::int32_t recordNumber);

// Deletes record `recordNumber`; `record` is its current contents, from
// which the keys to remove are built.  A record that is already free is no
// error.  REQUIRES: as RowInsert.
[[nodiscard]] Status RowDelete(const TableSchema& schema, std::span<const std::byte> record,
                               std::int32_t recordNumber);

}  // namespace velm
