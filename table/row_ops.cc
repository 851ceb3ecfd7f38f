// Row operations with index maintenance.
#include "table/row_ops.h"

#include <array>
#include <span>

#include "common/page_alloc.h"
#include "index/block_cache.h"
#include "storage/data_file.h"
#include "table/index_keys.h"
#include "table/table_handle.h"

namespace velm {
namespace {

const DataFilePair& PairOf(const TableSchema& schema) { return schema.handle->dataFiles; }

static_assert(kMaxIndexes <= kMaxOtherGrowths);

// The blocks one new key may need in every index file: a split at every
// level and a new root level, (height + 1) blocks of 1024 bytes each.
std::span<const FileGrowth> IndexGrowths(const TableSchema& schema,
                                         std::array<FileGrowth, kMaxIndexes>& files) {
  const auto count = static_cast<std::size_t>(schema.indexCount);
  for (std::size_t i = 0; i < count; ++i) {
    const IndexFile& file = schema.handle->indexHandles[i]->file;
    files[i] = IndexFileGrowth(file.descriptor.fd(),
                               static_cast<std::uint32_t>(file.header.height + 1) * kNodeSize);
  }
  return std::span(files).first(count);
}

// Checks, before a row's keys change, that every index file can grow by the
// blocks one new key may need there.  A full disk is then refused before
// anything is written, with the same cluster count as the data files.
Status IndexSpaceCheck(const TableSchema& schema) {
  std::array<FileGrowth, kMaxIndexes> files;
  return DiskSpaceCheckFiles(IndexGrowths(schema, files));
}

}  // namespace

Status RowInsert(const TableSchema& schema, std::span<const std::byte> record,
                 std::int32_t* outRecordNumber) {
  const DataFilePair& pair = PairOf(schema);
  std::array<FileGrowth, kMaxIndexes> files;
  std::span<const FileGrowth> indexGrowths;
  if (schema.indexCount != 0) {
    indexGrowths = IndexGrowths(schema, files);
    if (const Status s = DiskSpaceCheckFiles(indexGrowths); s != status::kOk) return s;
  }
  // A growth of the data files must leave the index files their room.
  const Status stored = DataInsertRecord(pair, record, outRecordNumber, indexGrowths);
  if (stored != status::kOk || schema.indexCount == 0) return stored;
  const Status keys = IndexAddKeys(schema, record, *outRecordNumber);
  if (keys != status::kOk) {
    // The record goes back to the free records; every index is as before.
    static_cast<void>(DataFreeRecord(pair, *outRecordNumber));
  }
  return keys;
}

Status RowAppend(const TableSchema& schema, std::span<const std::byte> records,
                 std::size_t* outStored) {
  *outStored = 0;
  const DataFilePair& pair = PairOf(schema);
  const std::size_t length = DataRecordLength(pair);
  if (length == 0) return status::kNotOpen;
  const std::size_t count = records.size() / length;
  std::array<FileGrowth, kMaxIndexes> files;
  std::span<const FileGrowth> indexGrowths;
  if (schema.indexCount != 0) indexGrowths = IndexGrowths(schema, files);
  std::int32_t first = 0;
  if (const Status s = DataAppendRecords(pair, records, &first, indexGrowths); s != status::kOk) {
    return s;
  }
  if (schema.indexCount == 0) {
    *outStored = count;
    return status::kOk;
  }
  for (std::size_t i = 0; i < count; ++i) {
    Status keys = IndexSpaceCheck(schema);
    if (keys == status::kOk) {
      keys = IndexAddKeys(schema, records.subspan(i * length, length),
                          first + static_cast<std::int32_t>(i));
    }
    if (keys != status::kOk) {
      // This record and the later ones go back to the free records.
      for (std::size_t k = i; k < count; ++k) {
        static_cast<void>(DataFreeRecord(pair, first + static_cast<std::int32_t>(k)));
      }
      return keys;
    }
    ++*outStored;
  }
  return status::kOk;
}

Status RowUpdate(const TableSchema& schema, std::span<const std::byte> newRecord,
                 std::int32_t recordNumber) {
  const DataFilePair& pair = PairOf(schema);
  if (schema.indexCount == 0) return DataRewriteRecord(pair, newRecord, recordNumber);

  if (const Status s = IndexSpaceCheck(schema); s != status::kOk) return s;
  PageBlock old(DataRecordLength(pair));
  if (!old.ok()) return status::kNoMemory;
  const Status read = DataReadRecord(pair, recordNumber, old.span());
  if (read != status::kOk) return read;
  // An index whose entry would come back exactly where it is is left alone
  // throughout, in the undo steps as well: there removing and adding the
  // entry again would leave it as it is, too.
  KeptIndexes kept;
  const Status removed = IndexRemoveChangedKeys(schema, old.span(), newRecord, recordNumber, &kept);
  if (removed != status::kOk) return removed;
  const Status added = IndexAddKeys(schema, newRecord, recordNumber, &kept);
  if (added != status::kOk) {
    // Put the old keys back so that the indexes describe the unchanged row.
    static_cast<void>(IndexAddKeys(schema, old.span(), recordNumber, &kept));
    return added;
  }
  const Status rewritten = DataRewriteRecord(pair, newRecord, recordNumber);
  if (rewritten != status::kOk) {
    // The record still holds the old row: give the indexes its keys back.
    static_cast<void>(IndexRemoveKeys(schema, newRecord, recordNumber, &kept));
    static_cast<void>(IndexAddKeys(schema, old.span(), recordNumber, &kept));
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
