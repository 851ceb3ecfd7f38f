/*
 * Turns CSV text into stored rows in one pass, with one Importer serving a single ImportRows call.
 * Run reads the header first, and TakeHeader turns it into targets_, the column numbers by field
 * position, on which the field count check, the copy loop and the duplicate report then rely. Data
 * records are laid side by side in batch_, with their starting lines in lines_ at the same index,
 * and Store hands them to RowAppend. Refusals pass through Refuse, which fills in the problem,
 * while an interrupt returns its status alone.
 */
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

// The cast matters where char is signed: a byte such as 0xE3 would be negative there and pass for
// ASCII.
bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class Importer {
 public:
  Importer(const TableSchema& schema, Encoding encoding, bool (*interrupted)(),
           ImportProblem* problem)
      : schema_(schema),
        utf8_(encoding == Encoding::kUtf8),
        interrupted_(interrupted),
        problem_(problem),
        toCp932_(TextConverter::Direction::kUtf8ToCp932) {}

  Status Run(std::string_view text, long* stored) {
    // The mark must go before the reader is built, or its three bytes would become part of the
    // first column name.
    if (utf8_ && text.starts_with(kUtf8ByteOrderMark)) {
      text.remove_prefix(kUtf8ByteOrderMark.size());
    }
    if (utf8_ && !toCp932_.ok()) return Refuse(status::kFailed, 0, 0, csv_msg::kNoConverter);
    CsvReader reader(text);
    std::vector<std::string> fields;
    CsvReader::Result read = reader.Next(&fields);
    if (read == CsvReader::Result::kEnd) return Refuse(status::kSyntax, 1, 0, csv_msg::kNoHeader);
    if (read == CsvReader::Result::kBadQuote) {
      return Refuse(status::kSyntax, reader.line(), reader.badField(), csv_msg::kBadQuote);
    }
    if (const Status s = TakeHeader(fields, reader); s != status::kOk) return s;

    // Records are built in place in a batch and stored a batch at a time.
    length_ = DataRecordLength(schema_.handle->dataFiles);
    // The copy below writes at column.offset inside a slot of length_ bytes, so file records
    // shorter than the schema's are refused before a slot is filled.
    if (length_ < SchemaRecordLength(&schema_)) {
      return Refuse(status::Exception(1), 0, 0, csv_msg::kRecordLength);
    }
    batch_.resize(kBatchRecords * length_);
    lines_.resize(kBatchRecords);
    // Records gathered but not yet stored are dropped when a later one is refused: if the 5000th
    // has a bad field, *stored is 4096 and the 903 records before it in the batch never reach
    // RowAppend.
    std::size_t filled = 0;
    while ((read = reader.Next(&fields)) == CsvReader::Result::kRecord) {
      if (reader.fieldCount() != targets_.size()) {
        // Points at the first missing or first surplus field: under a header of 3, a record of 2
        // fields gives 3 and a record of 5 gives 4.
        const int field = static_cast<int>(std::min(reader.fieldCount(), targets_.size()) + 1);
        return Refuse(
            status::kSyntax, reader.line(), field,
            FormatMessage(csv_msg::kFieldCount.data(), static_cast<int>(targets_.size())));
      }
      std::byte* record = batch_.data() + filled * length_;
      // A slot still holds a record of the previous batch, whose bytes would otherwise show behind
      // short values and in columns that the header leaves out.
      std::fill_n(record, length_, std::byte{0});
      for (std::size_t i = 0; i < targets_.size(); ++i) {
        std::string_view value = fields[i];
        if (utf8_ && !IsAscii(value)) {
          if (!ToCp932(value, &converted_)) {
            return Refuse(status::kSyntax, reader.line(), static_cast<int>(i + 1),
                          csv_msg::kNotCp932);
          }
          // The view is good only until the next conversion refills converted_, so the value is
          // copied into the record within this turn of the loop.
          value = converted_;
        }
        const ColumnDef& column = *schema_.columns[targets_[i]];
        // Measured after conversion, since the column holds CP932 bytes: ten kana take 30 bytes in
        // UTF-8 but 20 here, and fit a column of 20. A value of exactly the column's length is
        // accepted, with no zero byte after it.
        if (value.size() > static_cast<std::size_t>(column.length)) {
          return Refuse(
              status::Exception(4), reader.line(), static_cast<int>(i + 1),
              FormatMessage(csv_msg::kTooLong.data(), std::string(column.nameView()).c_str(),
                            static_cast<int>(column.length)));
        }
        if (!value.empty()) std::memcpy(record + column.offset, value.data(), value.size());
      }
      lines_[filled++] = reader.line();
      if (filled == kBatchRecords) {
        if (const Status s = Store(filled, stored); s != status::kOk) return s;
        filled = 0;
      }
    }
    if (read == CsvReader::Result::kRecord || read == CsvReader::Result::kEnd) {
      // Also reached with filled at 0, after a header alone or a multiple of 4096 records, so the
      // interrupt is asked about at least once in an import that gets this far.
      return Store(filled, stored);
    }
    return Refuse(status::kSyntax, reader.line(), reader.badField(), csv_msg::kBadQuote);
  }

 private:
  // Records built and stored together: a few hundred kilobytes for a
  // typical record, few enough for the caches.
  static constexpr std::size_t kBatchRecords = 4096;

  // Stores the first `count` records of the batch.
  Status Store(std::size_t count, long* stored) {
    if (interrupted_()) return kImportInterrupted;
    // The count of records stored doubles as the index of the refused one: when done is 10, the
    // record at 10 * length_ failed and lines_[10] is its line. It is added to *stored before the
    // status is examined, so rows stored ahead of a failure are counted.
    std::size_t done = 0;
    const Status s = RowAppend(schema_, std::span(batch_).first(count * length_), &done);
    *stored += static_cast<long>(done);
    if (s == status::kOk) return s;
    if (s == status::kDuplicateKey) {
      return RefuseDuplicate(std::span(batch_).subspan(done * length_, length_), lines_[done]);
    }
    return Refuse(s, done < count ? lines_[done] : 0, 0, csv_msg::kNotStored);
  }

  Status Refuse(Status code, long line, int field, std::string_view detail) {
    problem_->line = line;
    problem_->field = field;
    // Copied, because detail often views a FormatMessage result that is gone once the caller's
    // statement ends.
    problem_->detail.assign(detail);
    return code;
  }

  // Replaces *out by the CP932 form of `text`; false when a character has
  // none.
  bool ToCp932(std::string_view text, std::string* out) {
    out->clear();
    if (toCp932_.Convert(text, out, true)) return true;
    toCp932_.Reset();
    return false;
  }

  // Maps the header's fields to columns.
  Status TakeHeader(const std::vector<std::string>& fields, const CsvReader& reader) {
    for (std::size_t i = 0; i < reader.fieldCount(); ++i) {
      std::string name = fields[i];
      // Converts from fields[i] and not from name, because ToCp932 clears its output before it
      // reads the input.
      if (utf8_ && !ToCp932(fields[i], &name)) {
        return Refuse(status::kSyntax, 1, static_cast<int>(i + 1), csv_msg::kNotCp932);
      }
      const int column = ColumnNumber(schema_, name);
      if (column < 0) {
        return Refuse(status::Exception(2), 1, static_cast<int>(i + 1),
                      FormatMessage(csv_msg::kUnknownColumn.data(), name.c_str()));
      }
      // A second field for the same column would be copied over the first: "XY" after "ABCD" would
      // leave "XYCD".
      if (std::find(targets_.begin(), targets_.end(), column) != targets_.end()) {
        return Refuse(status::kSyntax, 1, static_cast<int>(i + 1),
                      FormatMessage(csv_msg::kColumnTwice.data(), name.c_str()));
      }
      targets_.push_back(column);
    }
    // RefuseDuplicate looks up an index's first key column in targets_ and counts on finding it,
    // which this check guarantees.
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
    // The status alone does not say which index refused the key, so each unique index is probed in
    // turn and the first that holds the key is reported.
    for (int n = 0; n < schema_.indexCount; ++n) {
      const IndexDef& index = *schema_.indexes[n];
      if (index.duplicatesAllowed != 0 || KeyFindExact(schema_, n, record) != status::kOk) continue;
      // The position in targets_ is the field's position in the record: with targets_ {1, 0} and
      // first key column 0, field 2 is reported.
      const auto at = std::find(targets_.begin(), targets_.end(), index.keyColumns[0]);
      return Refuse(status::kDuplicateKey, line, static_cast<int>(at - targets_.begin() + 1),
                    FormatMessage(csv_msg::kDuplicateKey.data(), n));
    }
    return Refuse(status::kDuplicateKey, line, 0, std::string(csv_msg::kNotStored));
  }

  const TableSchema& schema_;
  const bool utf8_;
  bool (*const interrupted_)();
  ImportProblem* problem_;
  std::vector<int> targets_;  // the column of each header field
  std::size_t length_ = 0;    // of the data file's records
  std::vector<std::byte> batch_;
  std::vector<long> lines_;  // where each record of the batch began
  // Built under either encoding, but checked and used only when utf8_ is set.
  TextConverter toCp932_;
  std::string converted_;
};

}  // namespace

Status ImportRows(const TableSchema& schema, std::string_view text, Encoding encoding,
                  bool (*interrupted)(), ImportProblem* problem, long* stored) {
  return Importer(schema, encoding, interrupted, problem).Run(text, stored);
}

}  // namespace velm
