// A table by name: its schema read from "<table>.scm" together with the open
// TableHandle of its data, bitmap and index files (TableSchema::handle).
//
// TableCreate and TableOpen return such an open schema or nullptr; a failure
// of the table handle leaves its code in IndexLayer().lastError.  Every open
// schema is given back through TableClose, which closes the files and
// releases the schema; OpenTable does that on every path.
#pragma once

#include <memory>
#include <string_view>

#include "common/status.h"
#include "storage/schema.h"
#include "table/table_handle.h"

namespace velm {

// Reads the schema of a table whose schema file exists and creates its data,
// bitmap and index files.  nullptr on failure; a failure of the table handle
// leaves its code in lastError (index layer).
[[nodiscard]] TableSchema* TableCreate(std::string_view tableName);

// Reads the schema and opens the table's existing files.  As TableCreate.
// With the table cache on (table_cache.h), the table may come from the
// cache, unchanged since this process last wrote it through.
[[nodiscard]] TableSchema* TableOpen(std::string_view tableName);

// TableOpen without the cache: always reads and opens the files.
[[nodiscard]] TableSchema* TableOpenUncached(std::string_view tableName);

// Closes the table's files and releases the schema -- or, for a table of the
// cache, writes every change through and gives the table back to the cache,
// with the same result.  Returns lastError: 0, 100 + failure kind when an
// index file failed to close, 3 when the bitmap could not be written back,
// or 4 when schema is nullptr.
[[nodiscard]] Status TableClose(TableSchema* schema);

// Owner of an open table for callers that must close it on every path.
struct TableCloser {
  void operator()(TableSchema* schema) const { (void)TableClose(schema); }
};
using OpenTable = std::unique_ptr<TableSchema, TableCloser>;

}  // namespace velm
