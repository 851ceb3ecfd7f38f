// Keys: the key of a row for an index of its table, and the way back from a
// key to the key columns of a row.  Adding and removing a row's keys in every
// index of an open table, and filling a new index, are table operations
// (table/index_keys.h, table/index_build.h).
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
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace velm
