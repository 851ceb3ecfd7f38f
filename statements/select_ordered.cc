// SELECT with ORDER BY: the query engine runs the whole query and writes the
// sorted rows into a response file (SortedQueryRun); the runner then prints
// the header and the rows from the file, stopping after any row when Ctrl-C
// was pressed.  The response file is closed and deleted on every path.
#include "statements/select_ordered.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/page_alloc.h"
#include "common/status.h"
#include "driver/driver_state.h"
#include "driver/report_error.h"
#include "query/page_array.h"
#include "query/query_state.h"
#include "query/result_layout.h"
#include "query/sorted_query.h"
#include "statements/messages.h"
#include "statements/result_print.h"
#include "statements/runner_report.h"
#include "statements/runners.h"
#include "table/table_lock.h"

namespace velm {
namespace {

// Rows are read back from the response file in pieces of about this size.
constexpr std::size_t kPieceBytes = 256 * 1024;

// Reports "message(name)" without a title.
void ReportWithName(std::string_view message, const std::string& name) {
  std::string text;
  text.reserve(message.size() + name.size() + 2);
  text.append(message).append("(").append(name).append(")");
  ReportError(status::kNoTitle, text);
}

// Closes and deletes the response file when the statement ends.
class ResponseFileGuard {
 public:
  explicit ResponseFileGuard(WorkFile& file) : file_(file) {}
  ~ResponseFileGuard() {
    (void)file_.file.Close();
    (void)CurrentEnv().Remove(file_.name);
  }
  ResponseFileGuard(const ResponseFileGuard&) = delete;
  ResponseFileGuard& operator=(const ResponseFileGuard&) = delete;

 private:
  WorkFile& file_;
};

std::string_view DetailFor(Status code) {
  if (code == status::Exception(1)) return stmt_msg::kRdbOpenSyntax;
  if (code == status::Exception(2)) return stmt_msg::kResponseWriteFailed;
  return {};
}

// Prints the layout's rows from the response file.  0, or 1 after a
// reported failure or Ctrl-C.
int PrintResponse(const ResultLayout& layout, const File& response,
                  std::span<const PrintColumn> columns) {
  const std::size_t rowLength = static_cast<std::size_t>(layout.rowLength);
  const std::size_t pieceRows = std::max<std::size_t>(1, kPieceBytes / rowLength);
  PageBlock piece(pieceRows * rowLength + 1);
  if (!piece.ok()) {
    ReportError(status::kNoMemory, stmt_msg::kResponseReadBuffer);
    return 1;
  }
  PageBlock field(rowLength + 1);
  if (!field.ok()) {
    ReportError(status::kNoMemory, stmt_msg::kFieldBuffer);
    return 1;
  }
  const std::span<char> fieldBuffer(field.chars(), field.size());
  std::int64_t left = layout.rowCount;
  bool positioned = response.Seek(0) == 0;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
                                 left, static_cast<std::int64_t>(pieceRows))) *
                             rowLength;
    std::int64_t got = positioned ? response.Read({piece.data(), want}) : -1;
    const std::size_t rows = got > 0 ? static_cast<std::size_t>(got) / rowLength : 0;
    for (std::size_t r = 0; r < rows; ++r) {
      PrintRow(columns, {piece.data() + r * rowLength, rowLength}, fieldBuffer);
      if (TakeInterrupt() == 1) {
        PrintListingInterrupted();
        return 1;
      }
    }
    if (static_cast<std::size_t>(std::max<std::int64_t>(got, 0)) < want) {
      ReportError(status::kNoTitle, stmt_msg::kResponseReadShort);
      return 1;
    }
    left -= static_cast<std::int64_t>(rows);
  }
  return 0;
}

}  // namespace

WorkFile MakeWorkFileName() {
  WorkFile file = CreateWorkFile(WorkFileDirectory());
  if (file.result == WorkFileResult::kNoName) {
    ReportWithName(stmt_msg::kWorkFileNameFailed, file.name);
  } else if (file.result == WorkFileResult::kNotCreated) {
    ReportWithName(stmt_msg::kWorkFileCreateFailed, file.name);
  }
  return file;
}

int RunSelectOrdered(std::string_view statement) {
  WorkFile response = MakeWorkFileName();
  if (response.result != WorkFileResult::kCreated) return 1;
  ResponseFileGuard guard(response);
  const DriverState& driver = Driver();

  ResultLayoutPtr layout = SortedQueryRun(statement, response.file);
  if (layout == nullptr) {
    if (driver.verbose != 0) PrintProgress(stmt_msg::kSelectFailedLine);
    if (LastOpenWasBusy()) return ReportTableBusy(statement);
    const Status code = QueryEngine().queryError;
    ReportError(code, ComposeDetail(DetailFor(code), statement));
    return 1;
  }

  PageArray<PrintColumn> columns;
  if (!columns.Allocate(static_cast<std::size_t>(layout->columnCount))) {
    ReportError(status::kNoMemory, stmt_msg::kFieldBuffer);
    return 1;
  }
  for (int i = 0; i < layout->columnCount; ++i) {
    const ResultColumn& c = layout->columns[i];
    columns[i] = {c.tableNameView(), c.columnNameView(), c.type, c.length};
  }
  if (driver.displayMode > 0) PrintHeader(columns.span(), driver.displayMode);
  if (driver.displayMode >= 0) {
    if (int r = PrintResponse(*layout, response.file, columns.span()); r != 0) return r;
  }
  if (driver.verbose != 0) PrintProgressCount(layout->rowCount, stmt_msg::kSelectDone);
  return 0;
}

}  // namespace velm
