#include "storage/schema.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "common/file.h"
#include "common/page_alloc.h"
#include "storage/descriptor_io.h"
#include "storage/table_file_name.h"

namespace velm {
namespace {

template <typename T>
T* AllocBlock(std::size_t bytes = sizeof(T)) {
  void* block = PageAlloc(bytes);
  return block == nullptr ? nullptr : static_cast<T*>(block);
}

}  // namespace

TableSchema* SchemaAlloc(std::int16_t columnCount, std::int16_t indexCount) {
  void* block = PageAlloc(sizeof(TableSchema));
  if (block == nullptr) return nullptr;
  SchemaPtr schema(new (block) TableSchema{0, 0, nullptr, nullptr, nullptr});
  // Counts grow as the blocks arrive, so that SchemaFree of a partly built
  // schema releases exactly what was obtained.
  if (columnCount != 0) {
    schema->columns = AllocBlock<ColumnDef*>(sizeof(ColumnDef*) * std::max<int>(columnCount, 0));
    if (schema->columns == nullptr) return nullptr;
  }
  if (indexCount != 0) {
    schema->indexes = AllocBlock<IndexDef*>(sizeof(IndexDef*) * std::max<int>(indexCount, 0));
    if (schema->indexes == nullptr) return nullptr;
  }
  for (int i = 0; i < columnCount; ++i) {
    schema->columns[i] = AllocBlock<ColumnDef>();
    if (schema->columns[i] == nullptr) return nullptr;
    schema->columnCount = static_cast<std::int16_t>(i + 1);
  }
  for (int i = 0; i < indexCount; ++i) {
    schema->indexes[i] = AllocBlock<IndexDef>();
    if (schema->indexes[i] == nullptr) return nullptr;
    schema->indexCount = static_cast<std::int16_t>(i + 1);
  }
  schema->columnCount = columnCount;
  schema->indexCount = indexCount;
  return schema.release();
}

void SchemaFree(TableSchema* schema) {
  if (schema == nullptr) return;
  if (schema->columns != nullptr) {
    for (int i = 0; i < schema->columnCount; ++i) PageFree(schema->columns[i]);
  }
  if (schema->indexes != nullptr) {
    for (int i = 0; i < schema->indexCount; ++i) PageFree(schema->indexes[i]);
  }
  PageFree(schema->columns);
  PageFree(schema->indexes);
  PageFree(schema);
}

namespace {

// Replaces `*records`, an array of `count` record pointers, by one of
// count + 1 that ends in a new zeroed record.  False (nothing changed) when
// memory runs out.
template <typename Record>
bool AppendRecord(Record*** records, int count) {
  std::unique_ptr<Record, PageDeleter> record(AllocBlock<Record>());
  if (record == nullptr) return false;
  auto* grown = AllocBlock<Record*>(sizeof(Record*) * static_cast<std::size_t>(count + 1));
  if (grown == nullptr) return false;
  std::copy_n(*records, count, grown);
  grown[count] = record.release();
  PageFree(*records);
  *records = grown;
  return true;
}

}  // namespace

bool SchemaAppendColumn(TableSchema* schema) {
  if (!AppendRecord(&schema->columns, schema->columnCount)) return false;
  ++schema->columnCount;
  return true;
}

bool SchemaAppendIndex(TableSchema* schema) {
  if (!AppendRecord(&schema->indexes, schema->indexCount)) return false;
  ++schema->indexCount;
  return true;
}

void SchemaDropLastIndex(TableSchema* schema) {
  --schema->indexCount;
  PageFree(schema->indexes[schema->indexCount]);
  schema->indexes[schema->indexCount] = nullptr;
}

std::uint32_t SchemaRecordLength(const TableSchema* schema) {
  std::uint32_t length = 0;
  for (int i = 0; i < schema->columnCount; ++i) {
    length += static_cast<std::uint16_t>(schema->columns[i]->length);
  }
  return length;
}

int ColumnNumber(const TableSchema& schema, std::string_view name) {
  for (int i = 0; i < schema.columnCount; ++i) {
    if (schema.columns[i]->nameView() == name) return i;
  }
  return -1;
}

int SchemaValidate(const TableSchema* schema) {
  if (schema->columnCount <= 0 || schema->indexCount > kMaxIndexes || schema->indexCount < 0) {
    return 1;
  }
  int runningSum = 0;
  for (int i = 0; i < schema->columnCount; ++i) {
    const ColumnDef& column = *schema->columns[i];
    // The name is counted up to its first zero byte and may have at most
    // 40 bytes: a name that fills its whole field is still ended by the
    // low byte of a type 0 that follows it.  Only that byte is looked at
    // beyond the field; readers of names stop at the field's end anyway.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&column);
    const void* end = std::memchr(bytes, 0, kColumnNameBytes + 1);
    if (end == nullptr || end == bytes) return 2;
    if (column.type < kTypeChar || column.type > kTypeBin) return 2;
    if (column.offset != runningSum || column.length <= 0) return 2;
    runningSum = column.offset + column.length;
  }
  for (int i = 0; i < schema->indexCount; ++i) {
    const IndexDef& index = *schema->indexes[i];
    if (index.duplicatesAllowed != 0 && index.duplicatesAllowed != 1) return 3;
    // A record holds at most ten key columns.
    if (index.keyCount <= 0 || index.keyCount > kMaxKeyColumns) return 4;
    for (int k = 0; k < index.keyCount; ++k) {
      int column = index.keyColumns[k];
      if (column >= schema->columnCount || column < 0) return 6;
      int type = schema->columns[column]->type;
      if (type < kTypeChar || type > kTypeDate) return 5;
    }
  }
  return 0;
}

TableSchema* SchemaLoad(const std::string& schemaPath, SchemaCheck check, bool readOnly,
                        SchemaFileError* error) {
  SchemaFileError ignored;
  SchemaFileError& why = error != nullptr ? *error : ignored;
  why = SchemaFileError::kNotRead;
  const bool full = check == SchemaCheck::kFull;
  SchemaPtr schema;
  {
    File file = File::Open(schemaPath, readOnly ? kOpenRead : kOpenReadWrite);
    if (!file.is_open()) {
      why = SchemaFileError::kNotOpened;
      return nullptr;
    }
    // A table is opened for every statement, so the schema is read in as
    // few transfers as possible: one for any schema of up to 4096 bytes.  A
    // read that stops short of the buffer has met the end of the file and
    // so also gives the file's length.
    std::array<std::byte, 4096> head;
    const std::int64_t got = file.Read(head);
    if (got < static_cast<std::int64_t>(kSchemaHeaderBytes)) return nullptr;
    const auto columnCount = static_cast<std::int16_t>(LoadU16(&head[0]));
    const auto indexCount = static_cast<std::int16_t>(LoadU16(&head[2]));
    if (columnCount < 1 || indexCount > kMaxIndexes || (full && indexCount < 0)) return nullptr;
    const std::int16_t storedIndexes = std::max<std::int16_t>(indexCount, 0);
    const std::int64_t expected = SchemaFileBytes(columnCount, storedIndexes);
    const std::int64_t length = got < static_cast<std::int64_t>(head.size()) ? got : file.Length();
    if (full ? length != expected : length < expected) return nullptr;
    schema.reset(SchemaAlloc(columnCount, storedIndexes));
    if (schema == nullptr) {
      why = SchemaFileError::kNoMemory;
      return nullptr;
    }
    PageBlock records(static_cast<std::size_t>(expected) - kSchemaHeaderBytes);
    if (!records.ok()) {
      why = SchemaFileError::kNoMemory;
      return nullptr;
    }
    const std::size_t inHead =
        static_cast<std::size_t>(std::min(got, expected)) - kSchemaHeaderBytes;
    std::copy_n(head.begin() + kSchemaHeaderBytes, inHead, records.data());
    const auto rest = records.span().subspan(inHead);
    if (!rest.empty() && file.Read(rest) != static_cast<std::int64_t>(rest.size())) {
      return nullptr;
    }
    const std::byte* next = records.data();
    for (int i = 0; i < columnCount; ++i, next += sizeof(ColumnDef)) {
      std::memcpy(schema->columns[i], next, sizeof(ColumnDef));
    }
    for (int i = 0; i < storedIndexes; ++i, next += sizeof(IndexDef)) {
      std::memcpy(schema->indexes[i], next, sizeof(IndexDef));
    }
    // No index records are held for a negative count, so SchemaFree
    // releases none.
    schema->indexCount = indexCount;
  }
  if (full && SchemaValidate(schema.get()) != 0) return nullptr;
  why = SchemaFileError::kNone;
  return schema.release();
}

TableSchema* SchemaReadFile(const std::string& schemaPath, bool readOnly) {
  return SchemaLoad(schemaPath, SchemaCheck::kFull, readOnly);
}

SchemaFileError SchemaWriteFile(const std::string& schemaPath, const TableSchema& schema) {
  const auto bytes =
      static_cast<std::size_t>(SchemaFileBytes(schema.columnCount, schema.indexCount));
  // The file is written in one transfer from one image: on the stack for
  // any schema of up to 4096 bytes, else in a block of its own.
  std::array<std::byte, 4096> small;
  PageBlock large;
  std::span<std::byte> image(small.data(), std::min(bytes, small.size()));
  if (bytes > small.size()) {
    large = PageBlock(bytes);
    if (!large.ok()) return SchemaFileError::kNoMemory;
    image = large.span();
  }
  StoreU16(&image[0], static_cast<std::uint16_t>(schema.columnCount));
  StoreU16(&image[2], static_cast<std::uint16_t>(schema.indexCount));
  std::byte* out = image.data() + kSchemaHeaderBytes;
  for (int i = 0; i < schema.columnCount; ++i, out += sizeof(ColumnDef)) {
    std::memcpy(out, schema.columns[i], sizeof(ColumnDef));
  }
  for (int i = 0; i < schema.indexCount; ++i, out += sizeof(IndexDef)) {
    std::memcpy(out, schema.indexes[i], sizeof(IndexDef));
  }

  // An existing file must be one this run may write (a write-protected
  // schema is refused as not opened), but it is not written in place: the new image
  // goes to a file of its own that then takes the schema's name in one
  // step, so that a write that fails half-way leaves the old schema whole.
  if (CurrentEnv().Exists(schemaPath) && !File::Open(schemaPath, kOpenReadWrite).is_open()) {
    return SchemaFileError::kNotOpened;
  }
  const std::string newPath = schemaPath + std::string(kSchemaNewEnding);
  File file = File::Open(newPath, kOpenReadWrite | kOpenCreate | kOpenTruncate);
  if (!file.is_open()) return SchemaFileError::kNotOpened;
  // A failed close may have lost buffered bytes: the file is not written.
  if (file.Write(image) != static_cast<std::int64_t>(image.size()) || file.Close() != 0 ||
      !CurrentEnv().Rename(newPath, schemaPath)) {
    static_cast<void>(file.Close());
    static_cast<void>(CurrentEnv().Remove(newPath));
    return SchemaFileError::kNotWritten;
  }
  return SchemaFileError::kNone;
}

TableSchema* SchemaRead(std::string_view tableName) {
  TableFileName path = SchemaFileName(tableName);
  if (!path.ok()) return nullptr;
  return SchemaReadFile(path.str());
}

}  // namespace velm
