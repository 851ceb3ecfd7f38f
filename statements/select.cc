// SELECT without ORDER BY: opens and compiles the query, prints each row as
// the row scan delivers it, and stops after any row when Ctrl-C was pressed.
#include <cstdio>
#include <new>

#include "common/page_alloc.h"
#include "common/status.h"
#include "driver/driver_state.h"
#include "driver/report_error.h"
#include "query/cursor.h"
#include "query/page_array.h"
#include "query/rdb.h"
#include "query/sql.h"
#include "statements/messages.h"
#include "statements/result_print.h"
#include "statements/runner_report.h"
#include "statements/runners.h"
#include "table/table_lock.h"

namespace velm {
namespace {

// Reports `message` and the statement without a title; the runner's
// result for that is 1.
int ReportUntitled(std::string_view message, std::string_view statement) {
  ReportError(status::kNoTitle, ComposeDetail(message, statement));
  return 1;
}

// The printer's view of the result columns of an open query.
bool DescribeColumns(const RDB& rdb, PageArray<PrintColumn>* columns) {
  if (!columns->Allocate(static_cast<std::size_t>(rdb.resultCount))) return false;
  for (int i = 0; i < rdb.resultCount; ++i) {
    const ColumnRef ref = rdb.resultColumns[i];
    const ColumnDef& column = rdb.column(ref);
    (*columns)[i] = {rdb.tables[ref.table].nameView(), column.nameView(), column.type,
                     column.length};
  }
  return true;
}

int PrintRows(SQL_t& sql, std::string_view statement) {
  const DriverState& driver = Driver();
  const RDB& rdb = *sql.rdb;
  const std::size_t rowLength = static_cast<std::size_t>(RowLength(rdb));
  PageBlock row(rowLength + 1);
  if (!row.ok()) {
    ReportError(status::kNoMemory, stmt_msg::kRowReadBuffer);
    return 1;
  }
  // The field buffer and the column descriptions are one allocation as
  // far as the report goes.
  PageBlock field(rowLength + 1);
  PageArray<PrintColumn> columns;
  if (!field.ok() || !DescribeColumns(rdb, &columns)) {
    ReportError(status::kNoMemory, stmt_msg::kFieldBuffer);
    return 1;
  }
  const std::span<char> fieldBuffer(field.chars(), field.size());

  if (driver.displayMode > 0) PrintHeader(columns.span(), driver.displayMode);
  long count = 0;
  Status fetched = CursorFirst(sql, row.span());
  while (fetched == status::kOk) {
    ++count;
    if (driver.displayMode >= 0) PrintRow(columns.span(), row.span(), fieldBuffer);
    if (TakeInterrupt() == 1) {
      PrintListingInterrupted();
      return 1;
    }
    fetched = CursorNext(row.span());
  }
  if (driver.verbose != 0) PrintProgressCount(count, stmt_msg::kSelectDone);
  if (fetched == status::kNotFound) return 0;

  char message[128];
  const int n = std::snprintf(message, sizeof message, "%.*s(%d)",
                              static_cast<int>(stmt_msg::kSearchError.size()),
                              stmt_msg::kSearchError.data(), fetched);
  ReportError(status::kNoTitle, ComposeDetail({message, static_cast<std::size_t>(n)}, statement));
  return fetched;
}

int Select(std::string_view statement) {
  RdbPtr rdb = RdbOpen(statement);
  if (rdb == nullptr) {
    if (LastOpenWasBusy()) return ReportTableBusy(statement);
    return ReportUntitled(stmt_msg::kRdbNotOpenable, statement);
  }
  SqlPtr sql = SqlCompile(*rdb, statement);
  if (sql == nullptr) return ReportUntitled(stmt_msg::kWhereRefused, statement);
  return PrintRows(*sql, statement);
}

}  // namespace

int RunSelect(std::string_view statement) {
  // A std::bad_alloc from a standard container is reported as every other
  // allocation failure of the listing: code 2, and the run ends with 1.
  try {
    return Select(statement);
  } catch (const std::bad_alloc&) {
    ReportError(status::kNoMemory, ComposeDetail({}, statement));
    return 1;
  }
}

}  // namespace velm
