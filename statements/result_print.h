// Printing of query results on standard output: the optional header line
// and one line per delivered row, in the display mode and with the delimiter
// of the driver's settings (driver/driver_state.h).
//
// A delivered row is the concatenation of its result columns' fields, each
// exactly its column's width, in result order.  Both SELECT runners print
// through these functions: the unordered one with the columns of its open
// query, the ordered one with the columns of its result layout.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velm {

// What the printer needs of one result column.  The views must stay valid
// while the rows are printed.
struct PrintColumn {
  std::string_view tableName;   // the table's name as written in the FROM list
  std::string_view columnName;  // the column's name
  int type;                     // 0 char, 1 time, 2 date, 3 bin
  int length;                   // width of the field in bytes
};

// Writes the header line.  `mode` is a display mode above 0: its two lowest
// bits choose the names (1 table.column, 2 column only, 0 none) and the bit
// of value 4 adds each column's type word ("char(N)", "binary(N)", or
// "Unknown type(N)" for time and date).  Entries are separated by the
// delimiter; the line ends with "\n".
// REQUIRES: mode > 0.
void PrintHeader(std::span<const PrintColumn> columns, int mode);

// The text one field prints as: a char field up to its first zero byte;
// any other field at its full width with every byte outside 0x20..0x7E shown
// as ".".  The result points into `field` or into `buffer`.
// REQUIRES: field.size() >= column.length; buffer.size() >= column.length.
[[nodiscard]] std::string_view FieldText(const PrintColumn& column,
                                         std::span<const std::byte> field, std::span<char> buffer);

// Writes one delivered row and its line end: every field as FieldText gives
// it, separated by the delimiter and never padded.
// REQUIRES: row.size() >= the sum of the columns' widths; fieldBuffer.size()
// > the widest column's width.
void PrintRow(std::span<const PrintColumn> columns, std::span<const std::byte> row,
              std::span<char> fieldBuffer);

}  // namespace velm
