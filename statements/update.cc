/*
 * Rewrites the selected rows of one table by turning the statement into a query and walking its
 * result. ExecUpdate tokenizes the statement, BuildQuery translates it and collects the quoted
 * values on the way, and UpdateRows runs the cursor and stores each changed record. Values and
 * result columns are paired purely by position, so their counts must be compared before the first
 * row is touched. Token positions are used as pointers into the statement text, which therefore
 * has to stay in place until the query text is built.
 */
#include "statements/update.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/page_alloc.h"
#include "common/page_object.h"
#include "common/statement_journal.h"
#include "common/status.h"
#include "driver/tokenizer.h"
#include "query/cursor.h"
#include "statements/change_query.h"
#include "statements/messages.h"
#include "statements/runner_report.h"
#include "statements/runners.h"
#include "storage/data_file.h"
#include "storage/schema.h"
#include "table/row_ops.h"

namespace velm {
namespace {

// One value of the statement, an own copy of the bytes between its quotes.
struct Value {
  PageBlock bytes;
  // Bytes between the quotes, possibly 0; the block is requested one byte larger, so an empty
  // value still asks for memory.
  std::size_t length;
};
using ValueList = std::vector<PagePtr<Value>>;

// Reads "( "VALUE" [, "VALUE"]... )"; *token is the "(" and is left on the
// token after the closing ")".
int ParseValues(const Token** token, ValueList* values) {
  const Token* current = *token;
  // At the top of each round the current token is the "(" or a ",", so a quote must follow: both
  // an empty list "()" and a trailing comma fail as syntax.
  while (!TokenEquals(current, ")")) {
    const Token* open = current->next;
    if (!TokenEquals(open, "\"") || open->next == nullptr) return status::kSyntax;
    const char* start = open->position + 1;
    const Token* close = open->next;
    while (close != nullptr && !TokenEquals(close, "\"")) close = close->next;
    if (close == nullptr) return status::kSyntax;
    // Measured in the statement text rather than summed over tokens, so blanks and punctuation
    // inside the quotes survive: "a, b" gives length 4.
    const std::size_t length = static_cast<std::size_t>(close->position - start);
    PagePtr<Value> value = PageNew<Value>(PageBlock(length + 1), length);
    if (value == nullptr || !value->bytes.ok()) return status::kNoMemory;
    std::memcpy(value->bytes.data(), start, length);
    values->push_back(std::move(value));
    current = close->next;
    if (!TokenEquals(current, ",") && !TokenEquals(current, ")")) return status::kSyntax;
  }
  *token = current->next;
  return status::kOk;
}

// Builds the query text; *values receives the statement's values and
// *whereOffset the offset of "where" in the text (npos without condition).
int BuildQuery(std::string_view statement, const Token* first, QueryText* text, ValueList* values,
               std::size_t* whereOffset) {
  const Token* table = first->next;
  if (!TokenIs(first, "update") || table == nullptr) return status::kSyntax;
  if (!text->Append("from ") || !text->Append(table->view()) || !text->Append(" ")) {
    return status::kSyntax;
  }
  const Token* set = table->next;
  if (!TokenIs(set, "set")) return status::kSyntax;
  if (!text->Append("select ")) return status::kSyntax;

  const Token* current = set->next;
  if (current == nullptr) return status::kSyntax;
  if (TokenEquals(current, "*")) {
    if (!text->Append("* ")) return status::kSyntax;
    current = current->next;
    if (!TokenEquals(current, "=")) return status::kSyntax;
  } else {
    while (current != nullptr && !TokenEquals(current, "=")) {
      if (!text->Append(current->view())) return status::kSyntax;
      current = current->next;
    }
    if (current == nullptr) return status::kSyntax;
    if (!text->Append(" ")) return status::kSyntax;
  }
  current = current->next;  // after the "="

  // Without a list the values stay empty and the token must be "where" or the end; the count check
  // in ExecUpdate then refuses the statement if the query has result columns.
  if (TokenEquals(current, "(")) {
    if (int s = ParseValues(&current, values); s != status::kOk) return s;
  }
  *whereOffset = std::string_view::npos;
  if (current != nullptr) {
    if (!TokenIs(current, "where")) return status::kSyntax;
    *whereOffset = text->size();
    // The 5 skips the word "where" in whatever case it was written. For update t set a=("1") where
    // b=2 the word stands at 21, so " b=2" is copied from 26, while *whereOffset is 16, its place
    // in "from t select a where b=2".
    const std::size_t rest = static_cast<std::size_t>(current->position - statement.data()) + 5;
    if (!text->Append("where") || !text->Append(statement.substr(rest))) return status::kSyntax;
  }
  return status::kOk;
}

// Requires one value per result column, since values[i] is read unchecked. *count grows only after
// a successful RowUpdate.
int UpdateRows(const RDB& rdb, SQL_t& sql, const ValueList& values, std::int32_t* count) {
  const QueryTable& table = rdb.tables[0];
  const TableSchema& schema = *table.schema;
  PageBlock row(static_cast<std::size_t>(RowLength(rdb)) + 1);
  // The record image: the table's current row with the values put in.  It
  // covers every column even should the data file's records be shorter.
  PageBlock record(std::max<std::size_t>(table.rowBuffer.size(), SchemaRecordLength(&schema)));
  if (!row.ok() || !record.ok()) return status::kNoMemory;

  // Failures inside the loop break instead of returning, so that IndexUseOn is still reached.
  IndexUseOff();
  Status fetched = CursorFirst(sql, row.span());
  while (fetched == status::kOk) {
    const int recordNumber = CursorRecordNumber(0);
    if (recordNumber < 0) {
      fetched = status::Exception(3);
      break;
    }
    // Starts afresh from the table's own row buffer each time, so columns outside the select list
    // keep this row's contents.
    std::memcpy(record.data(), table.rowBuffer.data(), table.rowBuffer.size());
    for (int i = 0; i < rdb.resultCount; ++i) {
      const ColumnDef& column = rdb.column(rdb.resultColumns[i]);
      const std::size_t width = static_cast<std::size_t>(column.length);
      // With width 5, "abc" copies 3 bytes and clears 2; "abcdefg" copies 5 and clears none.
      const std::size_t n = std::min(values[i]->length, width);
      std::byte* field = record.data() + column.offset;
      std::memcpy(field, values[i]->bytes.data(), n);
      std::memset(field + n, 0, width - n);
    }
    fetched = RowUpdate(schema, record.span(), recordNumber);
    if (fetched != status::kOk) break;
    ++*count;
    fetched = CursorNext(row.span());
  }
  IndexUseOn();
  // Running out of rows is the normal end, so a condition that matches nothing succeeds with a
  // count of 0.
  return fetched == status::kNotFound ? status::kOk : fetched;
}

}  // namespace

int ExecUpdate(std::string_view statement, std::int32_t* count) {
  *count = 0;
  TokenList tokens(Tokenize(statement));
  if (tokens == nullptr) return status::kNoMemory;
  // The query text never needs more than the statement and the words it
  // gains ("from", "select" and blanks) beyond those it drops.
  QueryText text(statement.size() + 16);
  if (!text.ok()) return status::kNoMemory;
  ValueList values;
  std::size_t whereOffset = std::string_view::npos;
  if (int s = BuildQuery(statement, tokens.get(), &text, &values, &whereOffset); s != 0) return s;

  // Every file change is journaled until the table is closed: a failed
  // transfer or allocation undoes the statement whole.
  StatementJournalScope journal;
  // Declared after the journal and therefore destroyed before it.
  ChangeQuery query;
  Status result = OpenChangeQuery(text.view(), whereOffset, &query);
  if (result == status::kOk && static_cast<std::size_t>(query.rdb->resultCount) != values.size()) {
    result = status::kSyntax;
  }
  if (result == status::kOk) {
    try {
      result = UpdateRows(*query.rdb, *query.sql, values, count);
    } catch (const std::bad_alloc&) {
      // The exception skipped the call at the end of UpdateRows; without this one, index use would
      // stay off after the statement.
      IndexUseOn();
      result = status::kNoMemory;
    }
  }
  const Status closed = CloseChangeQuery(&query, result, count);
  // An earlier failure takes precedence over one from closing.
  return result != status::kOk ? result : closed;
}

int RunUpdate(std::string_view statement) {
  static constexpr DetailMessage kDetails[] = {
      {status::Exception(1), stmt_msg::kRdbOpenFailed},
      {status::Exception(2), stmt_msg::kSqlNotObtained},
  };
  // Kept outside the lambda so that rows counted before a failure still reach the final report.
  std::int32_t count = 0;
  const int result = CatchNoMemory([&] { return ExecUpdate(statement, &count); });
  return FinishCountedRun(result, count, statement,
                          {stmt_msg::kRowsUpdated, stmt_msg::kUpdateFailedLine}, kDetails);
}

}  // namespace velm
