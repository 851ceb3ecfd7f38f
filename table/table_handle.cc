/*
 * Builds and tears down an open table: memory for the handle first, then the data files, then the
 * index files in ascending order. Create and open share one routine that differs only by mode, and
 * closing goes through the indexes before the data files. Results travel through the index layer's
 * shared lastError, which the entry points that build or close a table reset first, so a caller
 * must read it before the next table or index operation.
 */
#include "table/table_handle.h"

#include <cstring>
#include <string>

#include "index/index_failure.h"
#include "storage/table_file_name.h"

namespace velm {
namespace {

Status& LastError() { return IndexLayer().lastError; }

// Closes index files 0 to count - 1 after a failed create or open; the first
// failure replaces lastError and ends the clean-up.
void CloseIndexesAfterFailure(TableHandle& handle, int count) {
  // The result is dropped so that the index failure already in lastError stays the reported
  // reason.
  static_cast<void>(DataClose(&handle.dataFiles));
  for (int i = 0; i < count; ++i) {
    const Status s = RunIndexStep([&] { IndexFileClose(handle.indexHandles[i]->file); });
    if (s != status::kOk) {
      LastError() = s;
      return;
    }
  }
}

enum class Mode { kCreate, kOpen };

TableHandlePtr TableHandleMake(Mode mode, std::string_view tableName, std::int32_t recordLength,
                               std::int32_t indexCount,
                               std::span<const std::int32_t> duplicatesAllowed) {
  LastError() = status::kOk;
  if (mode == Mode::kCreate && recordLength == 0) {
    LastError() = status::kSyntax;
    return nullptr;
  }
  TableFileName indexName = IndexFileName(tableName, 0);
  // Checked before anything is allocated or any file is touched, so this failure leaves nothing to
  // undo.
  if (!indexName.ok()) {
    LastError() = status::kNoMemory;
    return nullptr;
  }
  // The extra byte is room for the terminator, since name() reads the block as a C string. On
  // failure the call has already set lastError.
  TableHandlePtr handle = TableHandleAlloc(tableName.size() + 1, indexCount);
  if (!handle) return nullptr;
  std::memcpy(handle->tableName.chars(), tableName.data(), tableName.size());
  handle->indexCount = indexCount;

  if (mode == Mode::kCreate) {
    handle->recordLength = recordLength;
    LastError() =
        DataCreate(tableName, static_cast<std::uint32_t>(recordLength), &handle->dataFiles);
  } else {
    LastError() = DataOpen(tableName, &handle->dataFiles);
    if (LastError() == status::kOk) handle->recordLength = DataRecordLength(handle->dataFiles);
  }
  if (LastError() != status::kOk) return nullptr;

  // Create goes through all ten numbers to clear index files left under the same name. With
  // indexCount 2, files 0 and 1 are removed and made anew, while 2 to 9 are only removed.
  const int last = mode == Mode::kCreate ? kMaxIndexes : indexCount;
  for (int i = 0; i < last; ++i) {
    indexName.Switch(TableFile::kIndex, i);
    const std::string name = indexName.str();
    if (mode == Mode::kCreate) static_cast<void>(CurrentEnv().Remove(name));
    if (i >= indexCount) continue;
    IndexHandle& index = *handle->indexHandles[i];
    index.duplicatesAllowed = duplicatesAllowed[static_cast<std::size_t>(i)];
    const Status s = RunIndexStep([&] {
      if (mode == Mode::kCreate) {
        IndexFileCreate(name, index.file, index.duplicatesAllowed);
      } else {
        IndexFileOpen(name, index.file, index.duplicatesAllowed);
      }
    });
    if (s != status::kOk) {
      LastError() = s;
      // Passing i closes just the files that succeeded: a failure at index 2 closes 0 and 1.
      // lastError is set beforehand because a failing clean-up may replace it.
      CloseIndexesAfterFailure(*handle, i);
      return nullptr;
    }
  }
  return handle;
}

}  // namespace

TableHandlePtr TableHandleAlloc(std::size_t nameBytes, std::int32_t indexCount) {
  LastError() = status::kOk;
  // Also keeps the loop below inside the fixed indexHandles array.
  if (indexCount < 0 || indexCount > kMaxIndexes) {
    LastError() = status::kSyntax;
    return nullptr;
  }
  TableHandlePtr handle(PageNew<TableHandle>().release());
  if (handle) handle->tableName = PageBlock(nameBytes);
  bool ok = handle && handle->tableName.ok();
  // Stops at the first failed allocation; returning nullptr then frees the blocks already obtained
  // through the handle's deleter.
  for (int i = 0; ok && i < indexCount; ++i) {
    handle->indexHandles[static_cast<std::size_t>(i)] = PageNew<IndexHandle>();
    ok = handle->indexHandles[static_cast<std::size_t>(i)] != nullptr;
  }
  if (!ok) {
    LastError() = status::kNoMemory;
    return nullptr;
  }
  return handle;
}

void TableHandleFree(TableHandle* handle) {
  if (handle == nullptr) return;
  PageObjectDeleter<TableHandle>()(handle);
}

TableHandlePtr TableHandleCreate(std::string_view tableName, std::int32_t recordLength,
                                 std::int32_t indexCount,
                                 std::span<const std::int32_t> duplicatesAllowed) {
  return TableHandleMake(Mode::kCreate, tableName, recordLength, indexCount, duplicatesAllowed);
}

TableHandlePtr TableHandleOpen(std::string_view tableName, std::int32_t indexCount,
                               std::span<const std::int32_t> duplicatesAllowed) {
  // The record length 0 is a placeholder, as only create rejects it.
  return TableHandleMake(Mode::kOpen, tableName, 0, indexCount, duplicatesAllowed);
}

Status TableHandleClose(TableHandlePtr handle) {
  LastError() = status::kOk;
  if (!handle) return status::kOk;
  for (int i = 0; i < handle->indexCount; ++i) {
    const Status s = RunIndexStep([&] { IndexFileClose(handle->indexHandles[i]->file); });
    if (s != status::kOk) LastError() = s;
  }
  // A bitmap whose changes could not be written back loses rows that were
  // reported stored: that close fails like a short write of the data layer.
  if (DataClose(&handle->dataFiles) != 0 && LastError() == status::kOk) {
    LastError() = status::kDiskFull;
  }
  handle.reset();
  return LastError();
}

}  // namespace velm
