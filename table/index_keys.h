// Keeping every index of an open table in step with its rows: the keys of
// one row added to or removed from every index, with the undo of a partly
// added row.  Keys have the form of index/keys.h.
//
// Both operations report as the entry points of the index layer do: they set
// IndexLayer().lastError to 0, catch IndexFailure and report 100 + kind
// (101 open, 102 read, 103 write or close).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/status.h"
#include "storage/schema.h"

namespace velm {

// The indexes an update leaves alone (IndexRemoveChangedKeys), by number.
using KeptIndexes = std::array<bool, kMaxIndexes>;

// Inserts the key of `record` for every index of the open table, in index
// order, each with `recordNumber`; with `kept`, the indexes marked there are
// left alone.  Returns 0; 11 when a unique index holds
// the key already; 100 + kind on an index-file failure.  After a failure the
// keys already inserted by this call are removed again (an index-file
// failure during that undo ends it, leaving the rest in place).
// REQUIRES: schema.handle is open; record.size() covers every key column.
[[nodiscard]] Status IndexAddKeys(const TableSchema& schema, std::span<const std::byte> record,
                                  std::int32_t recordNumber, const KeptIndexes* kept = nullptr);

// Removes the entry (key of `record`, recordNumber) from every index, in
// index order, but for those `kept` marks.  A missing entry is no error.  Returns 0, or 100 + kind
// at the first index-file failure (later indexes are not touched). REQUIRES: as IndexAddKeys.
[[nodiscard]] Status IndexRemoveKeys(const TableSchema& schema, std::span<const std::byte> record,
                                     std::int32_t recordNumber, const KeptIndexes* kept = nullptr);

// The first step of an update of record `recordNumber` from `oldRecord` to
// `newRecord`: IndexRemoveKeys for `oldRecord`, except in an index where
// both records have the same key and removing the entry and adding it again
// would leave the index exactly as it is (BtreeKeepEntry).  Such an index
// is marked in *kept and left alone; its cursor stands on the entry, as
// after the add.  Where the add would move the entry within its run of
// equal keys, the entry is removed, so that the add gives the run the order
// it always had.  Returns as IndexRemoveKeys.
// REQUIRES: as IndexAddKeys; newRecord.size() covers every key column.
[[nodiscard]] Status IndexRemoveChangedKeys(const TableSchema& schema,
                                            std::span<const std::byte> oldRecord,
                                            std::span<const std::byte> newRecord,
                                            std::int32_t recordNumber, KeptIndexes* kept);

}  // namespace velm
