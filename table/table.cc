// TableCreate / TableOpen / TableClose: a table by name, as an open schema
// that owns the table's handle.
#include "table/table.h"

#include <array>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "common/statement_journal.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "storage/data_file.h"
#include "storage/schema.h"
#include "storage/table_file_name.h"
#include "table/debug_checks.h"
#include "table/table_cache.h"
#include "table/table_handle.h"
#include "table/table_lock.h"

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
  // A statement under the journal changes the table: it waits for every
  // other run to leave it.  Any other use shares it with other readers.
  const LockMode mode = TheStatementJournal().active() ? LockMode::kExclusive : LockMode::kShared;
  LockHold hold;
  const Status locked = LockTable(tableName, mode, &hold);
  NoteOpenBusy(locked == status::kTableBusy);
  if (locked != status::kOk) {
    IndexLayer().lastError = locked;
    return nullptr;
  }
  TableSchema* schema =
      TableCacheEnabled() ? TableCacheOpen(tableName, hold) : ReadAndBind(tableName, Mode::kOpen);
  if (schema != nullptr && mode == LockMode::kExclusive) {
    AttachStatementJournal(hold.fd, *schema);
    DebugCheckBeforeStatement(*schema);
  }
  return schema;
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

// The descriptors and names of a table's files, to reach the files after
// the descriptors were closed.
class ClosedFiles {
 public:
  void Note(const TableSchema& schema) {
    const TableHandle& handle = *schema.handle;
    try {
      table_.assign(handle.name());
    } catch (const std::bad_alloc&) {
      return;  // without the name the files cannot be reached again
    }
    files_[count_++] = {handle.dataFiles.bitmapDescriptor, TableFile::kBitmap, 0};
    files_[count_++] = {handle.dataFiles.dataDescriptor, TableFile::kData, 0};
    for (int i = 0; i < handle.indexCount; ++i) {
      files_[count_++] = {handle.indexHandles[static_cast<std::size_t>(i)]->file.descriptor.fd(),
                          TableFile::kIndex, i};
    }
  }

  // Opens every noted file again, undoes the statement through the new
  // descriptors and closes them.  A file that does not open is left.
  void Undo() {
    if (count_ == 0) return;
    TableFileName name(table_, TableFile::kData);
    std::array<std::pair<int, int>, 2 + kMaxIndexes> moves{};
    Env& env = CurrentEnv();
    for (std::size_t i = 0; i < count_; ++i) {
      int reopened = -1;
      if (name.ok()) {
        name.Switch(files_[i].kind, files_[i].number);
        reopened = env.Open(name.str(), kOpenReadWrite);
      }
      moves[i] = {files_[i].descriptor, reopened};
    }
    StatementJournal& journal = TheStatementJournal();
    journal.Redirect(std::span(moves).first(count_));
    static_cast<void>(journal.Rollback());
    for (std::size_t i = 0; i < count_; ++i) {
      if (moves[i].second >= 0) static_cast<void>(env.Close(moves[i].second));
    }
  }

 private:
  struct Noted {
    int descriptor;
    TableFile kind;
    int number;
  };
  std::string table_;
  std::array<Noted, 2 + kMaxIndexes> files_{};
  std::size_t count_ = 0;
};

}  // namespace

Status TableCloseChanged(TableSchema* schema, Status failure) {
  StatementJournal& journal = TheStatementJournal();
  if (schema == nullptr || !journal.active()) return TableClose(schema);
  if (failure != status::kOk && UndoesStatement(failure)) return Undo(schema, failure);
  // A kept table is written through and stays open; should that fail, the
  // cache undoes the statement before it drops the table.
  if (Status closed; TableCacheReturn(schema, &closed)) return closed;
  Status written;
  try {
    written = TableWriteThrough(*schema);
  } catch (const std::bad_alloc&) {
    written = status::kNoMemory;  // no room to keep the bytes a write-back overwrites
  }
  if (written != status::kOk) return Undo(schema, written);
  // Everything is written: closing writes nothing more, but a close may
  // still fail, and then the descriptors are gone.  The table's files are
  // opened again by name to undo the statement through them.
  ClosedFiles files;
  files.Note(*schema);
  const Status closed = TableClose(schema);
  if (closed != status::kOk) files.Undo();
  return closed;
}

Status TableCloseUndone(TableSchema* schema, Status failure) {
  if (schema == nullptr || !TheStatementJournal().active()) {
    const Status closed = TableClose(schema);
    return failure != status::kOk ? failure : closed;
  }
  return Undo(schema, failure);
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
