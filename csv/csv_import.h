// Import: appends the records of a CSV text to an open table.  The first
// record is the header: each of its fields names a column of the table
// (byte for byte, as an INSERT column list does; no column twice), and every
// key column of every index must be among them.  Each further record gives
// one row, its fields in the header's order, stored as INSERT stores its
// values: the field's bytes at the column's offset in a zero-filled record,
// no longer than the column.  Records are stored a batch at a time through
// RowAppend (table/row_ops.h), after the last record in use, with their
// keys in every index.  Columns the header leaves out stay zero.
//
// Under the UTF-8 encoding every field is converted to CP932 first; a
// character without a CP932 form refuses its record.  A UTF-8 byte order
// mark at the start of the text is skipped.
//
// The import stops at the first record refused, leaving the rows stored
// before it in the table: the caller journals the import to undo them.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"
#include "common/text_encoding.h"
#include "storage/schema.h"

namespace velm {

// The status ImportRows gives when `interrupted` said so.
inline constexpr Status kImportInterrupted = -2;

// Where and why an import stopped.
struct ImportProblem {
  long line = 0;       // the line on which the refused record begins; 0: none
  int field = 0;       // the field of the record, from 1; 0: none
  std::string detail;  // CP932 text of the reason
};

// Returns 0 when every record is stored, else the failure's status with
// *problem filled in:
//   4    no header, misplaced double quotes, a record whose field count
//        differs from the header's, a column named twice, a character
//        without CP932 form (UTF-8 only);
//   202  a header field that names no column;
//   203  a key column of an index that the header does not name;
//   204  a value longer than its column;
//   11   a unique index holds the key already (the index and its first key
//        column's field are named);
//   2, 3, 6, 101 to 103  as RowInsert gives them.
// kImportInterrupted when `interrupted` (asked before each batch of rows
// is stored) returns true.  *stored counts the rows stored.
// REQUIRES: schema.handle is open; problem, stored != nullptr.
[[nodiscard]] Status ImportRows(const TableSchema& schema, std::string_view text, Encoding encoding,
                                bool (*interrupted)(), ImportProblem* problem, long* stored);

}  // namespace velm
