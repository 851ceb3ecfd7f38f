#include "statements/insert.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/page_alloc.h"
#include "common/page_object.h"
#include "common/statement_journal.h"
#include "common/status.h"
#include "driver/tokenizer.h"
#include "statements/messages.h"
#include "statements/runner_report.h"
#include "statements/runners.h"
#include "statements/table_name.h"
#include "storage/data_file.h"
#include "storage/schema.h"
#include "storage/table_file_name.h"
#include "table/row_ops.h"
#include "table/table.h"
#include "table/table_lock.h"

namespace velm {
namespace {

// One element of the target column list and of the value list, each in its
// own block.
struct TargetColumn {
  int column;
};
struct Value {
  std::string_view text;  // points into the token list; empty for ""
};

using TargetList = std::vector<PagePtr<TargetColumn>>;
using ValueList = std::vector<PagePtr<Value>>;

// Reads "( COLUMN [, COLUMN]... )"; *token is the "(" and is left on the
// token after the closing ")".
int ParseColumns(const TableSchema& schema, const Token** token, TargetList* targets) {
  const Token* current = *token;
  while (!TokenEquals(current, ")")) {
    const Token* name = current->next;
    if (name == nullptr) return status::kSyntax;
    const int column = ColumnNumber(schema, name->view());
    if (column < 0) return status::Exception(2);
    PagePtr<TargetColumn> target = PageNew<TargetColumn>(column);
    if (target == nullptr) return status::kNoMemory;
    targets->push_back(std::move(target));
    current = name->next;
    if (!TokenEquals(current, ",") && !TokenEquals(current, ")")) return status::kSyntax;
  }
  *token = current->next;
  return status::kOk;
}

// Reads "( "VALUE" [, "VALUE"]... )"; `current` is the "(".  Nothing may
// follow the closing ")".
int ParseValues(const Token* current, ValueList* values) {
  while (!TokenEquals(current, ")")) {
    const Token* open = current->next;
    if (!TokenEquals(open, "\"")) return status::kSyntax;
    const Token* text = open->next;
    if (text == nullptr) return status::kSyntax;
    const Token* close = text;
    std::string_view value;
    if (!TokenEquals(text, "\"")) {
      value = text->view();
      close = text->next;
      if (!TokenEquals(close, "\"")) return status::kSyntax;
    }
    PagePtr<Value> element = PageNew<Value>(value);
    if (element == nullptr) return status::kNoMemory;
    values->push_back(std::move(element));
    current = close->next;
    if (!TokenEquals(current, ",") && !TokenEquals(current, ")")) return status::kSyntax;
  }
  return current->next == nullptr ? status::kOk : status::kSyntax;
}

bool IsTarget(const TargetList& targets, int column) {
  return std::any_of(targets.begin(), targets.end(),
                     [column](const auto& target) { return target->column == column; });
}

int InsertInto(const TableSchema& schema, const Token* afterName) {
  TargetList targets;
  const Token* current = afterName;
  if (TokenEquals(current, "(")) {
    if (int s = ParseColumns(schema, &current, &targets); s != status::kOk) return s;
  } else {
    for (int column = 0; column < schema.columnCount; ++column) {
      PagePtr<TargetColumn> target = PageNew<TargetColumn>(column);
      if (target == nullptr) return status::kNoMemory;
      targets.push_back(std::move(target));
    }
  }
  if (!TokenIs(current, "values")) return status::kSyntax;

  ValueList values;
  if (TokenEquals(current->next, "(")) {
    if (int s = ParseValues(current->next, &values); s != status::kOk) return s;
  }
  if (values.size() != targets.size()) return status::kSyntax;

  for (int n = 0; n < schema.indexCount; ++n) {
    const IndexDef& index = *schema.indexes[n];
    for (int k = 0; k < index.keyCount; ++k) {
      if (!IsTarget(targets, index.keyColumns[k])) return status::Exception(3);
    }
  }

  // The record has the data file's length; should the schema describe a
  // longer record, the image still covers every column.
  const std::size_t recordLength = DataRecordLength(schema.handle->dataFiles);
  PageBlock record(std::max<std::size_t>(recordLength, SchemaRecordLength(&schema)));
  if (!record.ok()) return status::kNoMemory;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const ColumnDef& column = *schema.columns[targets[i]->column];
    const std::string_view value = values[i]->text;
    if (value.size() > static_cast<std::size_t>(column.length)) return status::Exception(4);
    if (!value.empty()) std::memcpy(record.data() + column.offset, value.data(), value.size());
  }

  std::int32_t recordNumber = 0;
  return RowInsert(schema, record.span(), &recordNumber);
}

}  // namespace

int ExecInsert(std::string_view statement) {
  TokenList tokens(Tokenize(statement));
  if (tokens == nullptr) return status::kNoMemory;
  const Token* insert = tokens.get();
  const Token* into = insert->next;
  if (!TokenIs(insert, "insert") || !TokenIs(into, "into") || into->next == nullptr) {
    return status::kSyntax;
  }
  const Token* name = into->next;
  if (!TableNameIsWhole(name)) return status::kSyntax;
  PageBlock tableName(name->length + 1);
  if (!tableName.ok()) return status::kNoMemory;
  std::memcpy(tableName.chars(), name->text, name->length);

  // Every file change is journaled until the table is closed: a failed
  // transfer or allocation undoes the statement whole.
  StatementJournalScope journal;
  TableSchema* schema = TableOpen(std::string_view(tableName.chars(), name->length));
  if (schema == nullptr) return LastOpenWasBusy() ? status::kTableBusy : status::Exception(1);
  int result;
  try {
    result = InsertInto(*schema, name->next);
  } catch (const std::bad_alloc&) {
    result = status::kNoMemory;
  }
  // Closing writes the index files' headers and changed blocks: when that
  // fails after the row was stored, the statement has failed too.
  const Status closed = TableCloseChanged(schema, result);
  return result != status::kOk ? result : closed;
}

int RunInsert(std::string_view statement) {
  static constexpr DetailMessage kDetails[] = {
      {status::Exception(1), stmt_msg::kTableNotOpened},
      {status::Exception(2), stmt_msg::kColumnNotInTable},
      {status::Exception(3), stmt_msg::kKeyColumnWithoutValue},
  };
  return FinishRun(CatchNoMemory([statement] { return ExecInsert(statement); }), statement,
                   {stmt_msg::kRowInserted, stmt_msg::kRowInsertFailedLine}, kDetails);
}

}  // namespace velm
