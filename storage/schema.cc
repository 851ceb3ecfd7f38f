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
  schema->columns = AllocBlock<ColumnDef*>(sizeof(ColumnDef*) * std::max<int>(columnCount, 0));
  if (schema->columns == nullptr) return nullptr;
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

std::uint32_t SchemaRecordLength(const TableSchema* schema) {
  std::uint32_t length = 0;
  for (int i = 0; i < schema->columnCount; ++i) {
    length += static_cast<std::uint32_t>(schema->columns[i]->length);
  }
  return length;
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

TableSchema* SchemaReadFile(const std::string& schemaPath, bool readOnly) {
  SchemaPtr schema;
  {
    File file = File::Open(schemaPath, readOnly ? kOpenRead : kOpenReadWrite);
    if (!file.is_open()) return nullptr;
    // A table is opened for every statement, so the schema is read in as
    // few transfers as possible: one for any schema of up to 4096 bytes.  A
    // read that stops short of the buffer has met the end of the file and
    // so also gives the file's length.
    std::array<std::byte, 4096> head;
    const std::int64_t got = file.Read(head);
    if (got < static_cast<std::int64_t>(kSchemaHeaderBytes)) return nullptr;
    const auto columnCount = static_cast<std::int16_t>(LoadU16(&head[0]));
    const auto indexCount = static_cast<std::int16_t>(LoadU16(&head[2]));
    if (columnCount < 1 || indexCount > kMaxIndexes || indexCount < 0) return nullptr;
    const std::int64_t expected = SchemaFileBytes(columnCount, indexCount);
    const std::int64_t length = got < static_cast<std::int64_t>(head.size()) ? got : file.Length();
    if (length != expected) return nullptr;
    schema.reset(SchemaAlloc(columnCount, indexCount));
    if (schema == nullptr) return nullptr;
    PageBlock records(static_cast<std::size_t>(expected) - kSchemaHeaderBytes);
    if (!records.ok()) return nullptr;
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
    for (int i = 0; i < indexCount; ++i, next += sizeof(IndexDef)) {
      std::memcpy(schema->indexes[i], next, sizeof(IndexDef));
    }
  }
  if (SchemaValidate(schema.get()) != 0) return nullptr;
  return schema.release();
}

TableSchema* SchemaRead(std::string_view tableName) {
  TableFileName path = SchemaFileName(tableName);
  if (!path.ok()) return nullptr;
  return SchemaReadFile(path.str());
}

}  // namespace velm
