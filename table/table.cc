// TableCreate / TableOpen / TableClose: a table by name, as an open schema
// that owns the table's handle.
#include "table/table.h"

#include <array>
#include <cstdint>

#include "index/index_state.h"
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
