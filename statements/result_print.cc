/*
 * Turns result columns and packed rows into delimited text on standard output. PrintHeader writes
 * names and types; PrintRow cuts a row into fields by the column widths and passes each through
 * FieldText before writing it. Both take the delimiter from the driver's state at each call and
 * end their line themselves.
 */
#include "statements/result_print.h"

#include <cstdio>
#include <cstring>

#include "driver/driver_state.h"

namespace velm {
namespace {

constexpr int kNameKindMask = 3;
constexpr int kNameQualified = 1;
constexpr int kNameColumnOnly = 2;
constexpr int kShowTypes = 4;

void Write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void WriteType(const PrintColumn& column) {
  const char* word = column.type == 0 ? "char" : column.type == 3 ? "binary" : "Unknown type";
  std::printf("%s(%d)", word, column.length);
}

void WriteName(const PrintColumn& column, int nameKind) {
  if (nameKind == kNameQualified) {
    Write(column.tableName);
    Write(".");
    Write(column.columnName);
  } else if (nameKind == kNameColumnOnly) {
    Write(column.columnName);
  }
}

}  // namespace

// With mode 5, delimiter ";" and the columns t.a (type 0, length 4) and t.b (type 3, length 2) the
// line is "t.a;char(4);t.b;binary(2)"; mode 4 gives "char(4);binary(2)".
void PrintHeader(std::span<const PrintColumn> columns, int mode) {
  const std::string_view delimiter = Driver().delimiter;
  const int nameKind = mode & kNameKindMask;
  const bool types = (mode & kShowTypes) != 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const bool last = i + 1 == columns.size();
    WriteName(columns[i], nameKind);
    if (!last) {
      // Every column but the last: the name and the delimiter, then the
      // type and the delimiter again.  Without names (mode 4) only the type
      // part is written.
      if (nameKind == kNameQualified || nameKind == kNameColumnOnly) Write(delimiter);
      if (types) {
        WriteType(columns[i]);
        Write(delimiter);
      }
    } else if (types) {
      if (mode != kShowTypes) Write(delimiter);
      WriteType(columns[i]);
    }
  }
  Write("\n");
}

std::string_view FieldText(const PrintColumn& column, std::span<const std::byte> field,
                           std::span<char> buffer) {
  const std::size_t width = static_cast<std::size_t>(column.length);
  const char* bytes = reinterpret_cast<const char*>(field.data());
  // A value that fills its column has no zero byte, so the scan must be bounded by the width.
  if (column.type == 0) return {bytes, strnlen(bytes, width)};
  char* text = buffer.data();
  for (std::size_t k = 0; k < width; ++k) {
    const auto byte = static_cast<unsigned char>(bytes[k]);
    // The bytes 41 00 7F come out as "A..".
    text[k] = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
  }
  return {text, width};
}

void PrintRow(std::span<const PrintColumn> columns, std::span<const std::byte> row,
              std::span<char> fieldBuffer) {
  const std::string_view delimiter = Driver().delimiter;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::size_t width = static_cast<std::size_t>(columns[i].length);
    // Each field is written before the next one is formed, since that may reuse fieldBuffer.
    Write(FieldText(columns[i], row.subspan(offset, width), fieldBuffer));
    if (i + 1 != columns.size()) Write(delimiter);
    // The step is the column's width, not the printed length: after a 4-byte char field that
    // prints as "ab" the next field starts at offset 4.
    offset += width;
  }
  Write("\n");
}

}  // namespace velm
