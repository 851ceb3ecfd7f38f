/*
 * Writes a table as CSV text: one line of column names, then one line for each record in use.
 * Everything is appended to the sink's text buffer, and Commit is called only after a record's
 * line end, so it never sees half a record. Running out of records ends the export with kOk; any
 * other failure is returned at once.
 */
#include "csv/csv_export.h"

#include <algorithm>
#include <vector>

#include "csv/csv_text.h"
#include "statements/result_print.h"
#include "storage/data_file.h"
#include "table/table_handle.h"

namespace velm {

Status ExportRows(const TableSchema& schema, CsvSink& sink) {
  const auto columnCount = static_cast<std::size_t>(schema.columnCount);
  std::vector<PrintColumn> columns(columnCount);
  std::size_t widest = 0;
  for (std::size_t i = 0; i < columnCount; ++i) {
    const ColumnDef& column = *schema.columns[i];
    columns[i] = {{}, column.nameView(), column.type, column.length};
    widest = std::max<std::size_t>(widest, static_cast<std::size_t>(column.length));
  }
  // A lone empty field must be quoted, or its record would be an empty line.
  const bool quoteEmpty = columnCount == 1;

  std::string* text = sink.text();
  for (std::size_t i = 0; i < columnCount; ++i) {
    if (i != 0) text->push_back(',');
    AppendCsvField(columns[i].columnName, false, text);
  }
  text->append(kCsvLineEnd);

  const DataFilePair& pair = schema.handle->dataFiles;
  // The record as the data file holds it, zero-filled up to the length the
  // schema gives, should that be longer.
  const std::size_t recordLength =
      std::max<std::size_t>(DataRecordLength(pair), SchemaRecordLength(&schema));
  std::vector<std::byte> record(recordLength);
  // Sized for the widest column, so one buffer serves every field.
  std::vector<char> fieldBuffer(widest + 1);
  std::int32_t number = 0;
  for (;;) {
    Status s = DataNextInUse(pair, number, &number);
    if (s == status::kNotFound) return status::kOk;
    if (s != status::kOk) return s;
    s = DataReadRecord(pair, number, record);
    if (s != status::kOk) return s;
    // Fields lie back to back in column order: lengths 4, 10 and 2 start at 0, 4 and 14.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < columnCount; ++i) {
      const auto width = static_cast<std::size_t>(columns[i].length);
      const std::string_view field =
          FieldText(columns[i], std::span(record).subspan(offset, width), fieldBuffer);
      if (i != 0) text->push_back(',');
      // With two columns, an empty pair still leaves a comma on the line, so only a single column
      // needs the quotes.
      AppendCsvField(field, quoteEmpty && field.empty(), text);
      offset += width;
    }
    text->append(kCsvLineEnd);
    sink.Commit();
    // The next search starts past this record: after record 7 it is given 8.
    ++number;
  }
}

}  // namespace velm
