// Keeping every index of an open table in step with its rows: the keys of
// one row added to or removed from every index, with the undo of a partly
// added row.  Keys have the form of index/keys.h.
//
// Both operations report as the entry points of the index layer do: they set
// IndexLayer().lastError to 0, catch IndexFailure and report 100 + kind
// (101 open, 102 read, 103 write or close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/status.h"
#include "storage/schema.h"

namespace velm {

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

}  // namespace velm
