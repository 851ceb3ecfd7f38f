#include "csv/csv_import.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "csv/csv_report.h"
#include "csv/csv_text.h"
#include "csv/messages.h"
#include "storage/data_file.h"
#include "table/index_lookup.h"
#include "table/row_ops.h"
#include "table/table_handle.h"

namespace velm {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class Importer {
 public:
  Importer(const TableSchema& schema, Encoding encoding, ImportProblem* problem)
      : schema_(schema), utf8_(encoding == Encoding::kUtf8), problem_(problem) {}

  Status Run(std::string_view text, long* stored) {
    if (utf8_ && text.starts_with(kUtf8ByteOrderMark))
      text.remove_prefix(kUtf8ByteOrderMark.size());
    CsvReader reader(text);
    std::vector<std::string> fields;
    CsvReader::Result read = reader.Next(&fields);
    if (read == CsvReader::Result::kEnd) return Refuse(status::kSyntax, 1, 0, csv_msg::kNoHeader);
    if (read == CsvReader::Result::kBadQuote) {
      return Refuse(status::kSyntax, reader.line(), reader.badField(), csv_msg::kBadQuote);
    }
    if (const Status s = TakeHeader(fields, reader); s != status::kOk) return s;

    const std::size_t recordLength = std::max<std::size_t>(
        DataRecordLength(schema_.handle->dataFiles), SchemaRecordLength(&schema_));
    std::vector<std::byte> record(recordLength);
    while ((read = reader.Next(&fields)) == CsvReader::Result::kRecord) {
      if (reader.fieldCount() != targets_.size()) {
        const int field = static_cast<int>(std::min(reader.fieldCount(), targets_.size()) + 1);
        return Refuse(
            status::kSyntax, reader.line(), field,
            FormatMessage(csv_msg::kFieldCount.data(), static_cast<int>(targets_.size())));
      }
      std::fill(record.begin(), record.end(), std::byte{0});
      for (std::size_t i = 0; i < targets_.size(); ++i) {
        std::string_view value = fields[i];
        if (utf8_ && !IsAscii(value)) {
          if (!Utf8ToCp932(value, &converted_)) {
            return Refuse(status::kSyntax, reader.line(), static_cast<int>(i + 1),
                          std::string(csv_msg::kNotCp932));
          }
          value = converted_;
        }
        const ColumnDef& column = *schema_.columns[targets_[i]];
        if (value.size() > static_cast<std::size_t>(column.length)) {
          return Refuse(
              status::Exception(4), reader.line(), static_cast<int>(i + 1),
              FormatMessage(csv_msg::kTooLong.data(), std::string(column.nameView()).c_str(),
                            static_cast<int>(column.length)));
        }
        if (!value.empty()) std::memcpy(record.data() + column.offset, value.data(), value.size());
      }
      std::int32_t number = 0;
      const Status s = RowInsert(schema_, record, &number);
      if (s == status::kDuplicateKey) return RefuseDuplicate(record, reader.line());
      if (s != status::kOk) return Refuse(s, reader.line(), 0, std::string(csv_msg::kNotStored));
      ++*stored;
    }
    if (read == CsvReader::Result::kBadQuote) {
      return Refuse(status::kSyntax, reader.line(), reader.badField(), csv_msg::kBadQuote);
    }
    return status::kOk;
  }

 private:
  Status Refuse(Status code, long line, int field, std::string_view detail) {
    problem_->line = line;
    problem_->field = field;
    problem_->detail.assign(detail);
    return code;
  }

  // Maps the header's fields to columns.
  Status TakeHeader(const std::vector<std::string>& fields, const CsvReader& reader) {
    for (std::size_t i = 0; i < reader.fieldCount(); ++i) {
      std::string name = fields[i];
      if (utf8_ && !Utf8ToCp932(fields[i], &name)) {
        return Refuse(status::kSyntax, 1, static_cast<int>(i + 1), csv_msg::kNotCp932);
      }
      const int column = ColumnNumber(schema_, name);
      if (column < 0) {
        return Refuse(status::Exception(2), 1, static_cast<int>(i + 1),
                      FormatMessage(csv_msg::kUnknownColumn.data(), name.c_str()));
      }
      if (std::find(targets_.begin(), targets_.end(), column) != targets_.end()) {
        return Refuse(status::kSyntax, 1, static_cast<int>(i + 1),
                      FormatMessage(csv_msg::kColumnTwice.data(), name.c_str()));
      }
      targets_.push_back(column);
    }
    for (int n = 0; n < schema_.indexCount; ++n) {
      const IndexDef& index = *schema_.indexes[n];
      for (int k = 0; k < index.keyCount; ++k) {
        const int column = index.keyColumns[k];
        if (std::find(targets_.begin(), targets_.end(), column) == targets_.end()) {
          const std::string name(schema_.columns[column]->nameView());
          return Refuse(status::Exception(3), 1, 0,
                        FormatMessage(csv_msg::kKeyColumnMissing.data(), name.c_str()));
        }
      }
    }
    return status::kOk;
  }

  // A unique index refused the record's key: names the index that holds
  // it and the field of its first key column.
  Status RefuseDuplicate(std::span<const std::byte> record, long line) {
    for (int n = 0; n < schema_.indexCount; ++n) {
      const IndexDef& index = *schema_.indexes[n];
      if (index.duplicatesAllowed != 0 || KeyFindExact(schema_, n, record) != status::kOk) continue;
      const auto at = std::find(targets_.begin(), targets_.end(), index.keyColumns[0]);
      return Refuse(status::kDuplicateKey, line, static_cast<int>(at - targets_.begin() + 1),
                    FormatMessage(csv_msg::kDuplicateKey.data(), n));
    }
    return Refuse(status::kDuplicateKey, line, 0, std::string(csv_msg::kNotStored));
  }

  const TableSchema& schema_;
  const bool utf8_;
  ImportProblem* problem_;
  std::vector<int> targets_;  // the column of each header field
  std::string converted_;
};

}  // namespace

Status ImportRows(const TableSchema& schema, std::string_view text, Encoding encoding,
                  ImportProblem* problem, long* stored) {
  return Importer(schema, encoding, problem).Run(text, stored);
}

}  // namespace velm
