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

// True for a failure that undoes a changing statement whole (see
// TableCloseChanged): a table file that could not be opened, read, written,
// closed or measured (1, 101, 102, 103, and 3 when a transfer failed rather
// than the free-space check refusing a growth), or an allocation that
// failed (2).
[[nodiscard]] bool UndoesStatement(Status failure);

// TableClose for the table an INSERT, UPDATE or DELETE changed while the
// statement journal (statement_journal.h) runs.  When the statement failed
// with `failure` such that UndoesStatement, or writing the changes through
// fails, every change the statement made to the files is undone from the
// journal, and the table is closed without writing and dropped from the
// table cache (its mirrored bytes with it), to be read afresh; the failure's
// code is returned (a failed undo leaves the files as they are, with the
// same code).  Otherwise as TableClose: a failure that does not undo the
// statement leaves the rows changed so far changed.
// REQUIRES: `schema` is the only table the statement wrote.
[[nodiscard]] Status TableCloseChanged(TableSchema* schema, Status failure);

// Undoes every change the running statement made to the files (statement
// journal) and closes the table without writing, as TableCloseChanged does
// for a failure that undoes the statement; for a statement that must not
// keep any of its rows whatever the failure (an import that met a bad
// line).  Returns `failure`.  Outside a journaled statement nothing can be
// undone: the table is closed as TableClose closes it, and TableClose's
// failure, if any, is returned in place of none.
// REQUIRES: `schema` is the only table the statement wrote.
[[nodiscard]] Status TableCloseUndone(TableSchema* schema, Status failure);

// Owner of an open table for callers that must close it on every path.
struct TableCloser {
  void operator()(TableSchema* schema) const { (void)TableClose(schema); }
};
using OpenTable = std::unique_ptr<TableSchema, TableCloser>;

}  // namespace velm
