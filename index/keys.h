// Keys and index maintenance: the key of a row for an index, the keys of
// one row added to or removed from every index of a table, and the filling of a
// new index file by CREATE INDEX.
//
// Key form.  The key columns of an index are laid out one after another,
// each over its full width: a column contributes its value's bytes (up to
// the first zero byte or its width) followed by bytes of value 1 up to its
// width.  The key ends just after the last byte taken from a value, so the
// fill of the last non-empty column and every empty column after it are cut
// off; a row whose key columns are all empty has the empty key.  Byte 1
// sorts below every other non-zero byte, which makes the key order follow
// the column values column by column.  A key never holds more than
// kMaxKeyLength bytes: a key wider than that (only a hand-edited schema can
// declare one) is cut at that length.
//
// Every operation here that touches an index file is an entry point of the
// index layer: it sets IndexLayer().lastError to 0, catches IndexFailure and
// reports 100 + kind (101 open, 102 read, 103 write or close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/page_object.h"
#include "common/status.h"
#include "index/index_file.h"
#include "index/index_format.h"
#include "storage/schema.h"

namespace velm {

// Room for a key and its terminating zero byte.
inline constexpr std::size_t kKeyBufferBytes = kMaxKeyLength + 1;

// Writes the key of `row` for the index described by `index` into `key`,
// followed by a zero byte; returns the key length.
// REQUIRES: every key column of `index` is a column of `schema`;
// row.size() covers those columns.
int KeyBuildFor(const TableSchema& schema, const IndexDef& index, std::span<const std::byte> row,
                std::span<char, kKeyBufferBytes> key);

// KeyBuildFor index n of the schema.  REQUIRES: 0 <= n < indexCount.
int KeyBuild(const TableSchema& schema, int n, std::span<const std::byte> row,
             std::span<char, kKeyBufferBytes> key);

// Spreads `key` back over the key columns of index n in `row`: byte 1
// becomes 0, other key bytes are copied, and every position at or beyond
// the key's end becomes 0.  Only the key columns are touched.
// REQUIRES: as KeyBuild; `key` holds no zero byte.
void KeyDecode(const TableSchema& schema, int n, std::string_view key, std::span<std::byte> row);

// Inserts the key of `record` for every index of the open table, in index
// order, each with `recordNumber`.  Returns 0; 11 when a unique index holds
// the key already; 100 + kind on an index-file failure.  After a failure the
// keys already inserted by this call are removed again (an index-file
// failure during that undo ends it, leaving the rest in place).
// REQUIRES: schema.handle is open; record.size() covers every key column.
[[nodiscard]] Status IndexAddKeys(const TableSchema& schema, std::span<const std::byte> record,
                                  std::int32_t recordNumber);

// Removes the entry (key of `record`, recordNumber) from every index, in
// index order.  A missing entry is no error.  Returns 0, or 100 + kind at
// the first index-file failure (later indexes are not touched).
// REQUIRES: as IndexAddKeys.
[[nodiscard]] Status IndexRemoveKeys(const TableSchema& schema, std::span<const std::byte> record,
                                     std::int32_t recordNumber);

// The index file being filled by CREATE INDEX, in its own PageAlloc block.
using IndexBuildFile = PagePtr<IndexFile>;

// Deletes any file at `path`, creates an empty index file there and returns
// its build handle.  nullptr on failure, with lastError 2 (no memory) or
// 100 + kind.  One build runs at a time: a build must be closed with
// IndexBuildClose before the next is opened.
[[nodiscard]] IndexBuildFile IndexBuildOpen(const std::string& path,
                                            std::int32_t duplicatesAllowed);

// Adds (key, recordNumber) to the index being built.  Returns 0; 100 for a
// key of more than kMaxKeyLength bytes; 11 when the index is unique and
// holds the key; 100 + kind on an index-file failure.
// REQUIRES: `file` comes from IndexBuildOpen; `key` holds no zero byte.
[[nodiscard]] Status IndexBuildInsert(IndexFile& file, std::string_view key,
                                      std::int32_t recordNumber);

// Writes and closes the index file and releases the build handle and the
// build entry, whatever the outcome.  Returns 0 or 100 + kind.
[[nodiscard]] Status IndexBuildClose(IndexBuildFile file);

}  // namespace velm
