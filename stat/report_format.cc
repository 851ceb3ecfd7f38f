/*
 * Builds the report's text lines by appending fixed-width columns to a caller's string. Numbers
 * pass through FormatThousands and are then padded by AppendRight, while ComputeUseRatio supplies
 * the percentage in the table line. Nothing is kept between calls.
 */
#include "stat/report_format.h"

#include "stat/messages.h"

namespace velm {

namespace {

// Records in the largest table, as bitmap bytes; the ratio's denominator.
constexpr std::uint32_t kRatioBitmapBytes = 65535;

void AppendNumber(std::string* out, std::int64_t value, std::size_t width) {
  AppendRight(out, FormatThousands(value), width);
}

}  // namespace

std::string FormatThousands(std::int64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: 1234567 gets one before the 2 and
    // one before the 5, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Integer steps that cut off, not round: 1234 records give 15425, then 23 hundredths, so 0.23. The
// largest table, 524280 records, gives exactly 100.00, and its products still fit in 32 bits.
UseRatio ComputeUseRatio(std::uint32_t recordCount) {
  const std::uint32_t eighths = 100u * recordCount / 8u;
  const std::uint32_t hundredths = 100u * eighths / kRatioBitmapBytes;
  return {hundredths / 100u, hundredths % 100u};
}

void AppendRight(std::string* out, std::string_view text, std::size_t width) {
  // Longer text is never cut; it pushes the following columns to the right.
  if (text.size() < width) out->append(width - text.size(), ' ');
  out->append(text);
}

void AppendLeft(std::string* out, std::string_view text, std::size_t width) {
  out->append(text);
  if (text.size() < width) out->append(width - text.size(), ' ');
}

void AppendTableLine(std::string* out, std::string_view tableName, const TableStats& stats) {
  AppendLeft(out, tableName, 8);
  AppendNumber(out, stats.recordLength, 9);
  AppendNumber(out, stats.recordCount, 14);
  out->append(" (");
  const UseRatio ratio = ComputeUseRatio(stats.recordCount);
  if (ratio.whole < 100) {
    // Two columns for the percent, two digits after the point: " 0.23".
    AppendRight(out, std::to_string(ratio.whole), 2);
    out->push_back('.');
    // Without the zero, 3.05 would read as 3.5.
    if (ratio.fraction < 10) out->push_back('0');
    out->append(std::to_string(ratio.fraction));
  } else {
    // A full table: three columns, at least one digit after the point.
    AppendRight(out, std::to_string(ratio.whole), 3);
    out->push_back('.');
    // "100.0" takes five characters like " 0.23", so the size column stays in line.
    out->append(std::to_string(ratio.fraction));
  }
  out->append("%)");
  AppendNumber(out, stats.dataFileSize, 16);
  out->push_back('\n');
}

void AppendIndexLine(std::string* out, int indexNumber, const IndexStats& index) {
  out->append(stat_msg::kIndexLabel);
  out->append(std::to_string(indexNumber));
  AppendNumber(out, index.keyLength, 11);
  AppendRight(out, " ", 28);
  AppendNumber(out, index.fileSize, 11);
  out->push_back('\n');
}

void AppendTableTotal(std::string* out, std::int64_t tableTotal) {
  // One blank padded to 59 stands for the empty columns.
  AppendRight(out, " ", 59);
  AppendNumber(out, tableTotal, 11);
  out->push_back('\n');
}

void AppendGrandTotal(std::string* out, std::int64_t grandTotal) {
  out->append(stat_msg::kGrandTotalLabel);
  AppendNumber(out, grandTotal, 11);
  out->push_back('\n');
}

}  // namespace velm
