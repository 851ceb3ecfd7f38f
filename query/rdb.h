// RDB: the open database of one query -- the tables its FROM list names,
// opened in that order, and the result columns its select list resolves to.
//
// RdbOpen parses the query text (QueryParse), opens every FROM table with
// TableOpen, gives each a row buffer of one record (the row scan keeps the
// table's current row there), and resolves the select list: "*" is every
// column of the first table in column order, then of the second, and so on;
// otherwise each entry through ColumnResolve.  A table named twice is opened
// twice, as two table numbers, but every column name resolves to the first.
//
// Column names (ColumnResolve): an optional table part before the last dot
// must equal a FROM name exactly (a name with a directory path is matched
// whole); the column part must equal a column name exactly.  Without a table
// part the tables are tried in FROM order.  Letter case counts everywhere;
// names never match by their beginning only.
//
// RdbClose first drops the fetch state of the row scan if it belongs to this
// RDB (CursorRelease), then closes every table and releases every block.
// Every block comes from PageAlloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/page_alloc.h"
#include "query/page_array.h"
#include "storage/schema.h"
#include "table/table.h"
#include "table/table_handle.h"

namespace velm {

// A column of a query: a table number of the RDB and a column number in that
// table's schema.  table == -1 stands for no column.
struct ColumnRef {
  int table = -1;
  int column = -1;

  bool IsColumn() const { return table >= 0; }
  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

struct QueryTable {
  PageBlock name;       // the FROM name as written, zero-terminated
  OpenTable schema;     // from TableOpen; closed with the RDB
  PageBlock rowBuffer;  // one record: the table's current row during a fetch

  std::string_view nameView() const { return {name.chars(), name.size() - 1}; }
  const ColumnDef& column(int c) const { return *schema->columns[c]; }
  std::span<std::byte> row() const { return rowBuffer.span(); }
};

struct RDB {
  int tableCount = 0;
  PageArray<QueryTable> tables;  // in FROM order
  int resultCount = 0;
  PageArray<ColumnRef> resultColumns;

  const ColumnDef& column(ColumnRef ref) const { return tables[ref.table].column(ref.column); }
};

void RdbClose(RDB* rdb);

struct RdbCloser {
  void operator()(RDB* rdb) const { RdbClose(rdb); }
};
using RdbPtr = std::unique_ptr<RDB, RdbCloser>;

// Opens the query's tables and resolves its select list.  nullptr when the
// text does not parse, names no table or an empty table name, a table does
// not open (TableOpen's code stays in the index layer's lastError), a column
// of the select list does not resolve, or memory runs out.
// REQUIRES: no other RDB of the same tables is open when rows are changed.
[[nodiscard]] RdbPtr RdbOpen(std::string_view text);

// The column the name stands for, or std::nullopt.
[[nodiscard]] std::optional<ColumnRef> ColumnResolve(const RDB& rdb, std::string_view name);

// Bytes of one delivered row: the sum of the result columns' lengths.
[[nodiscard]] std::int32_t RowLength(const RDB& rdb);

}  // namespace velm
