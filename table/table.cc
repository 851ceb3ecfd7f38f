// TableCreate / TableOpen / TableClose: a table by name, as an open schema
// that owns the table's handle.
#include "table/table.h"

#include <array>
#include <cstdint>
#include <new>

#include "common/statement_journal.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "storage/data_file.h"
#include "storage/schema.h"
#include "table/table_cache.h"
#include "table/table_handle.h"

namespace velm {
namespace {

enum class Mode { kCreate, kOpen };

TableSchema* ReadAndBind(std::string_view tableName, Mode mode) {
  SchemaPtr schema(SchemaRead(tableName));
  if (schema == nullptr) return nullptr;
  std::array<std::int32_t, kMaxIndexes> flags{};
  for (int i = 0; i < schema->indexCount; ++i) flags[i] = schema->indexes[i]->duplicatesAllowed;
  std::span<const std::int32_t> used(flags.data(), static_cast<std::size_t>(schema->indexCount));
  TableHandlePtr handle =
      mode == Mode::kCreate
          ? TableHandleCreate(tableName,
                              static_cast<std::int32_t>(SchemaRecordLength(schema.get())),
                              schema->indexCount, used)
          : TableHandleOpen(tableName, schema->indexCount, used);
  if (handle == nullptr) return nullptr;  // the reason stays in lastError
  schema->handle = handle.release();
  return schema.release();
}

}  // namespace

TableSchema* TableCreate(std::string_view tableName) {
  return ReadAndBind(tableName, Mode::kCreate);
}

TableSchema* TableOpenUncached(std::string_view tableName) {
  return ReadAndBind(tableName, Mode::kOpen);
}

TableSchema* TableOpen(std::string_view tableName) {
  if (TableCacheEnabled()) return TableCacheOpen(tableName);
  return ReadAndBind(tableName, Mode::kOpen);
}

bool UndoesStatement(Status failure) {
  switch (failure) {
    case status::kOpenFailed:
    case status::kNoMemory:
    case status::kIndexOpenClose:
    case status::kIndexRead:
    case status::kIndexWrite:
      return true;
    case status::kDiskFull:
      return TheStatementJournal().transferFailed();
    default:
      return false;
  }
}

namespace {

// Writes every change of the open table through without closing anything:
// each index file gets its attempt even after a failure, the last failure's
// code is kept, and a bitmap that could not be written back fails as a
// short write does.
Status WriteThrough(TableSchema& schema) {
  IndexLayerState& layer = IndexLayer();
  layer.lastError = status::kOk;
  TableHandle& handle = *schema.handle;
  for (int i = 0; i < handle.indexCount; ++i) {
    IndexFile& file = handle.indexHandles[static_cast<std::size_t>(i)]->file;
    const Status s = RunIndexStep([&] { IndexFileFlush(file); });
    if (s != status::kOk) layer.lastError = s;
  }
  if (DataFlush(handle.dataFiles) != 0 && layer.lastError == status::kOk) {
    layer.lastError = status::kDiskFull;
  }
  return layer.lastError;
}

// Puts the files back as the statement found them and closes the table
// without writing: nothing it holds in memory is used again.
Status Undo(TableSchema* schema, Status failure) {
  static_cast<void>(TheStatementJournal().Rollback());
  if (!TableCacheDrop(schema)) {
    DataRelease(&schema->handle->dataFiles);
    TableHandleFree(schema->handle);
    schema->handle = nullptr;
    SchemaFree(schema);
  }
  IndexLayer().lastError = failure;
  return failure;
}

}  // namespace

Status TableCloseChanged(TableSchema* schema, Status failure) {
  StatementJournal& journal = TheStatementJournal();
  if (schema == nullptr || !journal.active()) return TableClose(schema);
  if (failure != status::kOk && UndoesStatement(failure)) return Undo(schema, failure);
  Status written;
  try {
    written = WriteThrough(*schema);
  } catch (const std::bad_alloc&) {
    written = status::kNoMemory;  // no room to keep the bytes a write-back overwrites
  }
  if (written != status::kOk) return Undo(schema, written);
  return TableClose(schema);
}

Status TableClose(TableSchema* schema) {
  IndexLayerState& layer = IndexLayer();
  if (Status closed; schema != nullptr && TableCacheReturn(schema, &closed)) return closed;
  layer.lastError = status::kSyntax;
  if (schema != nullptr) {
    // TableHandleClose resets lastError to 0, to an index-file code, or to 3
    // when the data files could not be written back.
    layer.lastError = TableHandleClose(TableHandlePtr(schema->handle));
    schema->handle = nullptr;
    SchemaFree(schema);
  }
  return layer.lastError;
}

}  // namespace velm
