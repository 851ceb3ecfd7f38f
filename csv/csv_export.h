// Export: writes a table as CSV text -- a header record of the column
// names, then one record per row in record order, each field as SELECT
// prints it (statements/result_print.h): a char field up to its first zero
// byte, any other field at its full width with bytes outside 0x20..0x7E as
// ".".  Text is CP932, as the table holds it; the sink converts it.
#pragma once

#include <string_view>

#include "common/status.h"
#include "csv/csv_sink.h"
#include "storage/schema.h"

namespace velm {

// Writes the header and every row of the open table to `sink` (without
// finishing it).  Returns 0, or the code of a failed read of the data files
// (1, 2, 5).
// REQUIRES: schema.handle is open.
[[nodiscard]] Status ExportRows(const TableSchema& schema, CsvSink& sink);

}  // namespace velm
