// TableSchema: the one in-memory model of a table's schema file, with its
// one reader (SchemaLoad), one writer (SchemaWriteFile) and one validator
// (SchemaValidate), the column lookup by name and the record length.
//
// "<table>.scm" holds, little-endian and without padding:
//   columnCount (int16, >= 1), indexCount (int16, 0..10),
//   columnCount ColumnDef records of 46 bytes,
//   indexCount IndexDef records of 24 bytes (record i describes index file i).
// The file is exactly 4 + 46 x columnCount + 24 x indexCount bytes long.
// Columns lie back to back in a record: the first at offset 0, every other
// one where the previous ends; the record length is the sum of the lengths.
//
// A TableSchema in memory is a set of separate PageAlloc blocks (the schema,
// both pointer arrays, each record); SchemaAlloc builds it and SchemaFree
// releases it.  A schema that the table layer opened as a table (TableCreate
// / TableOpen, table/table.h) also owns the table's open TableHandle and is
// given back through TableClose; this layer never looks through the handle.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"

namespace velm {

static_assert(std::endian::native == std::endian::little,
              "schema records are kept in memory in their little-endian file form");

// Column type codes.
enum ColumnType : std::int16_t {
  kTypeChar = 0,
  kTypeTime = 1,
  kTypeDate = 2,
  kTypeBin = 3,
};

// The open table of a schema (table/table_handle.h).
struct TableHandle;

inline constexpr int kMaxIndexes = 10;  // index files 0 to 9
inline constexpr int kColumnNameBytes = 40;
inline constexpr int kMaxKeyColumns = 10;

// One column: the 46 bytes of its file record, unchanged.
struct ColumnDef {
  char name[kColumnNameBytes];  // zero-terminated, zero-padded
  std::int16_t type;
  std::int16_t offset;
  std::int16_t length;

  // The name up to its first zero byte, never beyond the field.
  std::string_view nameView() const { return {name, strnlen(name, kColumnNameBytes)}; }
};
static_assert(sizeof(ColumnDef) == 46);

// One index: the 24 bytes of its file record, unchanged.
struct IndexDef {
  std::int16_t duplicatesAllowed;           // 0: unique index; 1: equal keys allowed
  std::int16_t keyCount;                    // 1..10
  std::int16_t keyColumns[kMaxKeyColumns];  // column numbers; unused ones 0
};
static_assert(sizeof(IndexDef) == 24);

inline constexpr std::size_t kSchemaHeaderBytes = 4;

// Bytes of a schema file with these counts.
constexpr std::int64_t SchemaFileBytes(std::int64_t columnCount, std::int64_t indexCount) {
  return kSchemaHeaderBytes + 46 * columnCount + 24 * indexCount;
}

struct TableSchema {
  std::int16_t columnCount;
  std::int16_t indexCount;
  ColumnDef** columns;  // columnCount pointers
  IndexDef** indexes;   // indexCount pointers; nullptr when indexCount is 0
  TableHandle* handle;  // set by the table layer's TableCreate / TableOpen; else nullptr
};

// Why a schema file could not be read or written.
enum class SchemaFileError { kNone, kNoMemory, kNotOpened, kNotRead, kNotWritten };

// How much of a schema file SchemaLoad checks.
enum class SchemaCheck {
  // The file is exactly SchemaFileBytes long, its counts are in range and
  // the schema passes SchemaValidate: every opening of a table, and TALVOR.
  kFull,
  // Only what is needed to hold the records: at least one column, at most
  // ten indexes, and the file at least as long as its records (bytes after
  // them are ignored).  The records are taken as stored, unchecked, and a
  // negative index count is kept as it is (with no index records), so that
  // CREATE INDEX and DROP INDEX can refuse it as a wrong index number.
  kAsStored,
};

// The one reader of schema files.  Reads the schema file at `schemaPath` (a
// full file name, e.g. "dir/T.scm") into a new schema without handle, or
// returns nullptr and sets *error (when not nullptr): kNotOpened when the
// file cannot be opened, kNotRead when it is short or fails the checks of
// `check`, kNoMemory.  The file is opened read-write, as for a table about
// to be changed, unless `readOnly` (a reader that only reads, and so also
// takes write-protected tables).
[[nodiscard]] TableSchema* SchemaLoad(const std::string& schemaPath, SchemaCheck check,
                                      bool readOnly, SchemaFileError* error = nullptr);

// SchemaLoad with kFull; the reasons of a failure are not told apart.
[[nodiscard]] TableSchema* SchemaReadFile(const std::string& schemaPath, bool readOnly = false);

// SchemaReadFile of tableName + ".scm".
[[nodiscard]] TableSchema* SchemaRead(std::string_view tableName);

// 0 when the schema is consistent, otherwise the first failed rule:
// 1 counts out of range; 2 a bad column (name empty or longer than 40
// bytes, type not 0..3, offset not where the previous column ends, length
// <= 0); 3 duplicatesAllowed not 0/1; 4 keyCount <= 0 (or more than 10);
// 5 a key column of type "bin"; 6 a key column number out of range.
// REQUIRES: schema != nullptr with columnCount/indexCount arrays in place.
[[nodiscard]] int SchemaValidate(const TableSchema* schema);

// The name a new schema image has (the schema path followed by this) until
// it replaces the old schema file.
inline constexpr std::string_view kSchemaNewEnding = ".new";

// The one writer of schema files.  Writes the header and the columnCount
// column and indexCount index records of `schema` in one transfer to a new
// file, which then replaces the file at `schemaPath` (creating it if there
// is none) in one step: a failure at any point leaves the old schema file
// as it was and no new file behind.  Returns kNone, kNoMemory (checked
// before the file is touched), kNotOpened, or kNotWritten when the write
// falls short or the close fails (a failed close may have lost bytes).
// REQUIRES: columnCount >= 0, 0 <= indexCount <= 10 with the arrays in place.
[[nodiscard]] SchemaFileError SchemaWriteFile(const std::string& schemaPath,
                                              const TableSchema& schema);

// An empty schema with both arrays and all records allocated and zeroed, or
// nullptr (nothing left allocated).  The counts are set to the arguments.
// An array for a count of 0 is left out (nullptr).
// REQUIRES: 0 <= columnCount, 0 <= indexCount <= 10.
[[nodiscard]] TableSchema* SchemaAlloc(std::int16_t columnCount, std::int16_t indexCount);

// Releases every block of a schema (not its handle).  nullptr is accepted.
void SchemaFree(TableSchema* schema);

// Adds a zeroed column record at position columnCount and counts it.  False
// (schema unchanged) when memory runs out.  REQUIRES: columnCount >= 0.
[[nodiscard]] bool SchemaAppendColumn(TableSchema* schema);

// Adds a zeroed index record at position indexCount and counts it.  False
// (schema unchanged) when memory runs out.
// REQUIRES: 0 <= indexCount < 10.
[[nodiscard]] bool SchemaAppendIndex(TableSchema* schema);

// Releases the last index record and stops counting it.
// REQUIRES: indexCount >= 1.
void SchemaDropLastIndex(TableSchema* schema);

// Record length of the table: the sum of the column lengths, each taken as
// the unsigned 16-bit value the file holds.
[[nodiscard]] std::uint32_t SchemaRecordLength(const TableSchema* schema);

// The number of the first column whose name equals `name` byte for byte
// (case counts), or -1.
[[nodiscard]] int ColumnNumber(const TableSchema& schema, std::string_view name);

// Owner for callers that must give a schema back on every path.
struct SchemaDeleter {
  void operator()(TableSchema* schema) const { SchemaFree(schema); }
};
using SchemaPtr = std::unique_ptr<TableSchema, SchemaDeleter>;

}  // namespace velm
