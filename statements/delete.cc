/*
 * Deletes rows by running a select over the same table and removing each row it delivers.
 * BuildQuery rewrites the statement as query text, OpenChangeQuery checks and compiles it,
 * DeleteRows loops over the cursor, and CloseChangeQuery closes the table. The last two share the
 * row count: the loop raises it, and the close sets it to 0 when the statement is undone.
 */
#include "statements/delete.h"

#include <new>

#include "common/page_alloc.h"
#include "common/statement_journal.h"
#include "common/status.h"
#include "driver/tokenizer.h"
#include "query/cursor.h"
#include "statements/change_query.h"
#include "statements/messages.h"
#include "statements/runner_report.h"
#include "statements/runners.h"
#include "table/row_ops.h"

namespace velm {
namespace {

int BuildQuery(std::string_view statement, const Token* first, QueryText* text,
               std::size_t* whereOffset) {
  const Token* from = first->next;
  const Token* table = from == nullptr ? nullptr : from->next;
  if (!TokenIs(first, "delete") || !TokenIs(from, "from") || table == nullptr) {
    return status::kSyntax;
  }
  if (!text->Append("select * from ") || !text->Append(table->view()) || !text->Append(" ")) {
    return status::kSyntax;
  }
  *whereOffset = std::string_view::npos;
  const Token* where = table->next;
  if (where != nullptr) {
    if (!TokenIs(where, "where")) return status::kSyntax;
    *whereOffset = text->size();
    // The token points into the statement itself, so the difference is an offset; 5 skips the
    // word. In "delete from t WHERE a = 1" the word is at 14 and rest is 19, giving "select * from
    // t where a = 1" with whereOffset 16.
    const std::size_t rest = static_cast<std::size_t>(where->position - statement.data()) + 5;
    if (!text->Append("where") || !text->Append(statement.substr(rest))) return status::kSyntax;
  }
  return status::kOk;
}

int DeleteRows(const RDB& rdb, SQL_t& sql, std::int32_t* count) {
  const QueryTable& table = rdb.tables[0];
  PageBlock row(static_cast<std::size_t>(RowLength(rdb)) + 1);
  if (!row.ok()) return status::kNoMemory;

  Status fetched = CursorFirst(sql, row.span());
  while (fetched == status::kOk) {
    const int recordNumber = CursorRecordNumber(0);
    if (recordNumber < 0) return status::Exception(3);
    // The keys to remove are built from the record as the table holds it.
    const Status deleted = RowDelete(*table.schema, table.row(), recordNumber);
    if (deleted != status::kOk) return deleted;
    ++*count;
    fetched = CursorResume(sql, row.span());
  }
  // Running out of rows is the normal end, also when none matched.
  return fetched == status::kNotFound ? status::kOk : fetched;
}

}  // namespace

int ExecDelete(std::string_view statement, std::int32_t* count) {
  *count = 0;
  TokenList tokens(Tokenize(statement));
  if (tokens == nullptr) return status::kNoMemory;
  // The rewrite adds only a few bytes: "delete from t" has 13 and becomes "select * from t " with
  // 16, within the capacity of 23.
  QueryText text(statement.size() + 10);
  if (!text.ok()) return status::kNoMemory;
  std::size_t whereOffset = std::string_view::npos;
  if (int s = BuildQuery(statement, tokens.get(), &text, &whereOffset); s != 0) return s;

  // Every file change is journaled until the table is closed: a failed
  // transfer or allocation undoes the statement whole.
  StatementJournalScope journal;
  ChangeQuery query;
  Status result = OpenChangeQuery(text.view(), whereOffset, &query);
  if (result == status::kOk) {
    // Caught here so that the query is still closed below, with a failure code that decides
    // whether the changes are rolled back.
    try {
      result = DeleteRows(*query.rdb, *query.sql, count);
    } catch (const std::bad_alloc&) {
      result = status::kNoMemory;
    }
  }
  // Runs after a failed open too; without an RDB it returns 0. An earlier failure takes precedence
  // over a close error.
  const Status closed = CloseChangeQuery(&query, result, count);
  return result != status::kOk ? result : closed;
}

int RunDelete(std::string_view statement) {
  static constexpr DetailMessage kDetails[] = {
      {status::Exception(1), stmt_msg::kRdbOpenFailed},
      {status::Exception(2), stmt_msg::kSqlNotObtained},
      {status::Exception(3), stmt_msg::kRecordNumberFailed},
  };
  std::int32_t count = 0;
  const int result = CatchNoMemory([&] { return ExecDelete(statement, &count); });
  return FinishCountedRun(result, count, statement,
                          {stmt_msg::kRowsDeleted, stmt_msg::kDeleteFailedLine}, kDetails);
}

}  // namespace velm
