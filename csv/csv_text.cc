/*
 * Quotes fields for output and splits CSV text back into fields, byte by byte. Each Next takes one
 * record, moving pos_ past every separator it consumes. nextLine_ counts the line feeds passed,
 * quoted ones included, and recordLine_ keeps its value from the record's start.
 */
#include "csv/csv_text.h"

#include <cstring>

namespace velm {

void AppendCsvField(std::string_view field, bool quote, std::string* out) {
  if (!quote && field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out->append(field);
    return;
  }
  out->push_back('"');
  std::size_t start = 0;
  for (std::size_t q = field.find('"'); q != std::string_view::npos; q = field.find('"', q + 1)) {
    // Each piece ends with the quote found, and the push doubles it: a"b goes out as a" then "
    // then b.
    out->append(field.substr(start, q + 1 - start));
    out->push_back('"');
    start = q + 1;
  }
  out->append(field.substr(start));
  out->push_back('"');
}

CsvReader::Result CsvReader::Next(std::vector<std::string>* fields) {
  count_ = 0;
  if (pos_ >= text_.size()) return Result::kEnd;
  recordLine_ = nextLine_;
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    // Growing the vector may move its strings, so the reference is taken afterwards.
    if (count_ == fields->size()) fields->emplace_back();
    std::string& field = (*fields)[count_++];
    field.clear();
    const int number = static_cast<int>(count_);
    bool recordEnds = false;
    if (pos_ < size && data[pos_] == '"') {
      ++pos_;
      for (;;) {
        const void* found = std::memchr(data + pos_, '"', size - pos_);
        if (found == nullptr) {
          badField_ = number;
          return Result::kBadQuote;
        }
        const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        const std::string_view piece(data + pos_, q - pos_);
        for (char c : piece) nextLine_ += c == '\n';
        field.append(piece);
        pos_ = q + 1;
        // A quote right after a quote is data: "a""b" gives a"b.
        if (pos_ < size && data[pos_] == '"') {
          field.push_back('"');
          ++pos_;
          continue;
        }
        break;
      }
      // After the closing quote: a comma, a line end or the end of the text.
      if (pos_ == size) {
        recordEnds = true;
      } else if (data[pos_] == ',') {
        ++pos_;
      } else if (data[pos_] == '\n') {
        ++pos_;
        recordEnds = true;
      } else if (data[pos_] == '\r' && pos_ + 1 < size && data[pos_ + 1] == '\n') {
        pos_ += 2;
        recordEnds = true;
      } else {
        badField_ = number;
        return Result::kBadQuote;
      }
    } else {
      std::size_t end = pos_;
      while (end < size && data[end] != ',' && data[end] != '\n' && data[end] != '"') ++end;
      if (end < size && data[end] == '"') {
        badField_ = number;
        return Result::kBadQuote;
      }
      std::size_t fieldEnd = end;
      if (end < size && data[end] == '\n') {
        recordEnds = true;
        // The CR is dropped only before a line feed and only from this field; for an empty field
        // the byte before belongs to the separator.
        if (fieldEnd > pos_ && data[fieldEnd - 1] == '\r') --fieldEnd;
      } else if (end == size) {
        recordEnds = true;
      }
      field.assign(data + pos_, fieldEnd - pos_);
      pos_ = end < size ? end + 1 : size;  // past the comma or the line feed
    }
    if (recordEnds) {
      // At least one byte was consumed, so pos_ - 1 is valid; a record ended by the end of the
      // text adds no line.
      if (data[pos_ - 1] == '\n') ++nextLine_;
      return Result::kRecord;
    }
  }
}

}  // namespace velm
