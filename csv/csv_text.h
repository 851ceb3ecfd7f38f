// CSV text as RFC 4180 has it: records of fields separated by commas, each
// record ending with a line end; a field holding a comma, a double quote, a
// carriage return or a line feed is written between double quotes, with
// every double quote inside doubled.
//
// The functions work on bytes: a comma, a double quote, CR and LF never
// occur inside a CP932 or UTF-8 multibyte character (CP932 trail bytes are
// 0x40 and above), so the text may be in either encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// The line end written after every record.
inline constexpr std::string_view kCsvLineEnd = "\r\n";

// Appends `field` to `out`, between double quotes when it needs them or
// when `quote` is set (an empty field that is a whole record must be
// quoted, or the record would read as an empty line).
void AppendCsvField(std::string_view field, bool quote, std::string* out);

// Reads the records of a CSV text one after another.  A record ends with
// CR LF, with LF, or with the end of the text; a text that ends with a line
// end has no empty record after it.  A CR that is not followed by LF is
// part of its field.  Inside double quotes every byte is data, line ends
// included, and "" stands for one double quote.
class CsvReader {
 public:
  enum class Result { kRecord, kEnd, kBadQuote };

  // REQUIRES: `text` stays valid while the reader is used.
  explicit CsvReader(std::string_view text) : text_(text) {}

  // Reads the next record into *fields (the vector and its strings are
  // reused, so that their room is kept from one record to the next; only
  // the first fieldCount() are the record's).  kBadQuote for a double quote
  // inside a field that does not begin with one, bytes after a closing
  // quote other than a comma or a line end, or a quote that is never
  // closed: badField() then gives the field's number (from 1).
  [[nodiscard]] Result Next(std::vector<std::string>* fields);

  // The fields of the last record read.
  std::size_t fieldCount() const { return count_; }
  // The line (from 1) on which the last record began.
  long line() const { return recordLine_; }
  // The field (from 1) of the last kBadQuote.
  int badField() const { return badField_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  long nextLine_ = 1;
  long recordLine_ = 0;
  std::size_t count_ = 0;
  int badField_ = 0;
};

}  // namespace velm
