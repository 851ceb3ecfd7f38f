// The line formats of the TALVOR report.
//
// Numbers are shown with FormatThousands and right-aligned in fixed
// columns; a field that is wider than its column is never cut, it pushes the
// rest of the line to the right.  Column widths count bytes, so a table name
// in Shift-JIS takes one column per byte.
//
// The use ratio is the share of the largest possible table (65535 bitmap
// bytes x 8 = 524,280 records) that is in use, in hundredths of a percent,
// computed in unsigned 32-bit integers and truncated at each step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stat/table_stats.h"

namespace velm {

// The decimal digits of `value` with a comma before every group of three
// counted from the right, never before the first character: 0 -> "0",
// 999 -> "999", 1234 -> "1,234", 1234567 -> "1,234,567".
std::string FormatThousands(std::int64_t value);

struct UseRatio {
  std::uint32_t whole = 0;     // percent
  std::uint32_t fraction = 0;  // hundredths of a percent, 0..99
};

// REQUIRES: recordCount <= 524,280 (the largest bitmap holds no more).
UseRatio ComputeUseRatio(std::uint32_t recordCount);

// Appends `text` right-aligned (AppendRight) or left-aligned (AppendLeft) in
// `width` columns, padded with spaces, never cut.
void AppendRight(std::string* out, std::string_view text, std::size_t width);
void AppendLeft(std::string* out, std::string_view text, std::size_t width);

// Each of these appends one whole line, ending in "\n".
// REQUIRES: out != nullptr.
void AppendTableLine(std::string* out, std::string_view tableName, const TableStats& stats);
void AppendIndexLine(std::string* out, int indexNumber, const IndexStats& index);
void AppendTableTotal(std::string* out, std::int64_t tableTotal);
void AppendGrandTotal(std::string* out, std::int64_t grandTotal);

}  // namespace velm
