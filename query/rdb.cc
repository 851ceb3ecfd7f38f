// RdbOpen / RdbClose / ColumnResolve: the open tables of a query.
#include "query/rdb.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "query/cursor.h"
#include "query/query_parse.h"
#include "storage/data_file.h"
#include "storage/schema.h"

namespace velm {
namespace {

// A zero-terminated copy of `text` in a block of its own.
PageBlock CopyName(std::string_view text) {
  PageBlock block(text.size() + 1);
  if (block.ok()) std::memcpy(block.data(), text.data(), text.size());
  return block;
}

bool OpenTables(RDB& rdb, const std::vector<std::string>& names) {
  if (!rdb.tables.Allocate(names.size())) return false;
  rdb.tableCount = static_cast<int>(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    QueryTable& table = rdb.tables[i];
    // A table name ends at its first zero byte on the file system: one
    // holding a zero byte would name another table's files.
    if (names[i].empty() || names[i].find('\0') != std::string::npos) return false;
    table.name = CopyName(names[i]);
    if (!table.name.ok()) return false;
  }
  // Tables open in FROM order; a failure leaves the ones opened so far to
  // RdbClose, which closes them.
  for (QueryTable& table : rdb.tables) {
    table.schema.reset(TableOpen(table.nameView()));
    if (table.schema == nullptr) return false;
    // A data file whose records are shorter than the schema's columns is
    // read record by record into a buffer that still spans every column;
    // the columns beyond the record read as zero bytes.
    table.rowBuffer = PageBlock(std::max<std::size_t>(
        DataRecordLength(table.schema->handle->dataFiles), SchemaRecordLength(table.schema.get())));
    if (!table.rowBuffer.ok()) return false;
  }
  return true;
}

bool ResolveSelectList(RDB& rdb, const std::vector<std::string>& names) {
  if (names.empty()) {
    std::size_t count = 0;
    for (const QueryTable& table : rdb.tables) count += table.schema->columnCount;
    if (!rdb.resultColumns.Allocate(count)) return false;
    std::size_t at = 0;
    for (int t = 0; t < rdb.tableCount; ++t) {
      for (int c = 0; c < rdb.tables[t].schema->columnCount; ++c) rdb.resultColumns[at++] = {t, c};
    }
  } else {
    if (!rdb.resultColumns.Allocate(names.size())) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::optional<ColumnRef> ref = ColumnResolve(rdb, names[i]);
      if (!ref) return false;
      rdb.resultColumns[i] = *ref;
    }
  }
  rdb.resultCount = static_cast<int>(rdb.resultColumns.size());
  return true;
}

}  // namespace

RdbPtr RdbOpen(std::string_view text) {
  std::optional<ParsedQuery> parsed = QueryParse(text);
  if (!parsed || parsed->fromNames.empty()) return nullptr;
  void* block = PageAlloc(sizeof(RDB));
  if (block == nullptr) return nullptr;
  RdbPtr rdb(new (block) RDB{});
  if (!OpenTables(*rdb, parsed->fromNames)) return nullptr;
  if (!ResolveSelectList(*rdb, parsed->selectNames)) return nullptr;
  return rdb;
}

void RdbClose(RDB* rdb) {
  if (rdb == nullptr) return;
  (void)CursorRelease(rdb);
  rdb->resultColumns.Release();
  // Each QueryTable closes its table, then releases its row buffer and name.
  rdb->tables.Release();
  rdb->~RDB();
  PageFree(rdb);
}

std::optional<ColumnRef> ColumnResolve(const RDB& rdb, std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view tablePart = name.substr(0, dot);
    std::string_view columnPart = name.substr(dot + 1);
    if (columnPart.empty()) return std::nullopt;
    for (int t = 0; t < rdb.tableCount; ++t) {
      if (rdb.tables[t].nameView() != tablePart) continue;
      int c = ColumnNumber(*rdb.tables[t].schema, columnPart);
      if (c < 0) return std::nullopt;
      return ColumnRef{t, c};
    }
    return std::nullopt;
  }
  for (int t = 0; t < rdb.tableCount; ++t) {
    int c = ColumnNumber(*rdb.tables[t].schema, name);
    if (c >= 0) return ColumnRef{t, c};
  }
  return std::nullopt;
}

std::int32_t RowLength(const RDB& rdb) {
  std::int32_t length = 0;
  for (const ColumnRef& ref : rdb.resultColumns) length += rdb.column(ref).length;
  return length;
}

}  // namespace velm
