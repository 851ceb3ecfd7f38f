// CREATE TABLE: parses the column list, writes the table's schema file and
// has the storage layer create the empty data, bitmap and index files.
//
//   create table NAME ( COLUMN TYPE ( LENGTH ) [, COLUMN TYPE ( LENGTH )]... ) [anything]
//
// TYPE is "char", "bin" (width = LENGTH, read by its leading digits and
// taken modulo 65536 as a signed 16-bit value; must be > 0), "time" or
// "date" (width 6, any single LENGTH token).  Type words are lower case
// only; the other words ignore case.  Column names have 1 to 39 bytes and
// differ byte for byte.  An existing schema file is overwritten.
#pragma once

#include <string_view>

namespace velm {

// Returns 0, 2 (no memory), 4 (syntax), 201 (schema file not created),
// 202 (schema file not written) or 203 (table files not created).  Nothing
// is removed again on failure.
[[nodiscard]] int ExecCreateTable(std::string_view statement);

}  // namespace velm
