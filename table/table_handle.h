// TableHandle: an open table -- its data files (DataFilePair) bound to its
// index files, one IndexHandle per index, at most ten.
//
// A table named T has the index files "T.ix0" to "T.ix9" (the table name may
// carry a directory path).  TableHandleCreate and TableHandleOpen return the
// handle or nullptr; on failure the reason is in IndexLayer().lastError:
//   2    an allocation failed
//   4    record length 0 on create, or an index count outside 0 to 10
//   1..6 a data-file failure (passed through from the storage layer)
//   101  an index file could not be opened or created
//   102  an index file could not be read
//   103  an index file could not be written or closed
// TableHandleClose writes every index file's header and dirty blocks, closes
// all files and releases the handle.
//
// Every block (the handle, the name copy, each IndexHandle) is its own
// PageAlloc allocation.  The codes are kept in the index layer's lastError,
// which the table operations share with the index operations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/page_alloc.h"
#include "common/page_object.h"
#include "common/status.h"
#include "index/index_file.h"
#include "index/index_format.h"
#include "index/index_state.h"
#include "storage/data_file.h"
#include "storage/schema.h"  // kMaxIndexes

namespace velm {

// One open index of a table.
struct IndexHandle {
  std::int32_t duplicatesAllowed = 0;  // 0 for a unique index
  IndexEntry entry;  // work buffer: keys are built here, lookups leave results here
  IndexFile file;
};

struct TableHandle {
  PageBlock tableName;  // the name and its terminator
  DataFilePair dataFiles;
  std::int32_t recordLength = 0;
  std::int32_t indexCount = 0;
  std::array<PagePtr<IndexHandle>, kMaxIndexes> indexHandles{};

  std::string_view name() const { return tableName.chars(); }
};

void TableHandleFree(TableHandle* handle);

struct TableHandleDeleter {
  void operator()(TableHandle* handle) const { TableHandleFree(handle); }
};
using TableHandlePtr = std::unique_ptr<TableHandle, TableHandleDeleter>;

// Creates the data files and index files 0 to indexCount - 1 of a new table,
// deleting any index file numbered indexCount to 9.
// REQUIRES: duplicatesAllowed.size() >= indexCount when 0 <= indexCount <= 10.
[[nodiscard]] TableHandlePtr TableHandleCreate(std::string_view tableName,
                                               std::int32_t recordLength, std::int32_t indexCount,
                                               std::span<const std::int32_t> duplicatesAllowed);

// Opens the data files and index files 0 to indexCount - 1 of an existing
// table; the record length comes from the data files.
// REQUIRES: as TableHandleCreate.
[[nodiscard]] TableHandlePtr TableHandleOpen(std::string_view tableName, std::int32_t indexCount,
                                             std::span<const std::int32_t> duplicatesAllowed);

// Closes every index file (each gets its attempt even after a failure; the
// last failure's code is kept), then the data files, and releases the
// handle.  Returns lastError: 0 or 100 + failure kind, or 3 when only the
// data files could not be written back and closed.  No handle: 0.
[[nodiscard]] Status TableHandleClose(TableHandlePtr handle);

// Allocates a handle with a name block of `nameBytes` and `indexCount`
// IndexHandles.  nullptr with lastError 4 (bad count) or 2 (no memory).
[[nodiscard]] TableHandlePtr TableHandleAlloc(std::size_t nameBytes, std::int32_t indexCount);

}  // namespace velm
