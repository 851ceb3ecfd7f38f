// Row operations with index maintenance.
#include "table/row_ops.h"

#include "common/page_alloc.h"
#include "storage/data_file.h"
#include "table/index_keys.h"
#include "table/table_handle.h"

namespace velm {
namespace {

const DataFilePair& PairOf(const TableSchema& schema) { return schema.handle->dataFiles; }

}  // namespace

Status RowInsert(const TableSchema& schema, std::span<const std::byte> record,
                 std::int32_t* outRecordNumber) {
  const DataFilePair& pair = PairOf(schema);
  const Status stored = DataInsertRecord(pair, record, outRecordNumber);
  if (stored != status::kOk || schema.indexCount == 0) return stored;
  const Status keys = IndexAddKeys(schema, record, *outRecordNumber);
  if (keys != status::kOk) {
    // The record goes back to the free records; every index is as before.
    static_cast<void>(DataFreeRecord(pair, *outRecordNumber));
  }
  return keys;
}

Status RowUpdate(const TableSchema& schema, std::span<const std::byte> newRecord,
                 std::int32_t recordNumber) {
  const DataFilePair& pair = PairOf(schema);
  if (schema.indexCount == 0) return DataRewriteRecord(pair, newRecord, recordNumber);

  PageBlock old(DataRecordLength(pair));
  if (!old.ok()) return status::kNoMemory;
  const Status read = DataReadRecord(pair, recordNumber, old.span());
  if (read != status::kOk) return read;
  const Status removed = IndexRemoveKeys(schema, old.span(), recordNumber);
  if (removed != status::kOk) return removed;
  const Status added = IndexAddKeys(schema, newRecord, recordNumber);
  if (added != status::kOk) {
    // Put the old keys back so that the indexes describe the unchanged row.
    static_cast<void>(IndexAddKeys(schema, old.span(), recordNumber));
    return added;
  }
  const Status rewritten = DataRewriteRecord(pair, newRecord, recordNumber);
  if (rewritten != status::kOk) {
    // The record still holds the old row: give the indexes its keys back.
    static_cast<void>(IndexRemoveKeys(schema, newRecord, recordNumber));
    static_cast<void>(IndexAddKeys(schema, old.span(), recordNumber));
  }
  return rewritten;
}

Status RowDelete(const TableSchema& schema, std::span<const std::byte> record,
                 std::int32_t recordNumber) {
  const Status freed = DataFreeRecord(PairOf(schema), recordNumber);
  if (freed != status::kOk || schema.indexCount == 0) return freed;
  return IndexRemoveKeys(schema, record, recordNumber);
}

}  // namespace velm
