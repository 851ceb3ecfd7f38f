// DROP INDEX and DROP TABLE: both work on the table's files directly and
// never open the table through the storage layer.
//
//   drop index NUMBER on TABLE [anything]
//     Removes the table's highest-numbered index: NUMBER (leading digits,
//     0 to 9) must be indexCount - 1.  The schema file is rewritten without
//     that index record, then the index file "TABLE.ixNUMBER" is deleted.
//
//   drop table TABLE [anything]
//     Deletes TABLE.ix0 .. TABLE.ix9, TABLE.dat and TABLE.bmp, whichever
//     exist.  The schema file TABLE.scm is kept.
//
// Words are compared ignoring case.
#pragma once

#include <string_view>

namespace velm {

// Returns 0, 2 (no memory), 4 (syntax), 201 (schema file not opened), 202
// (schema file not read), 203 (not the last index), 204 (schema file not
// reopened for writing) or 205 (schema file not rewritten).  Failures up to
// 203 change nothing; the index file is deleted only after the schema file
// was written completely.
[[nodiscard]] int ExecDropIndex(std::string_view statement);

// Returns 0, 2 or 4.  Files that are missing or cannot be deleted are
// passed over.
[[nodiscard]] int ExecDropTable(std::string_view statement);

}  // namespace velm
