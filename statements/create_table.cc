/*
 * Turns the text of a CREATE TABLE into a schema in memory, and that into files. The column list
 * is parsed to its end before the table is locked and its schema written, so a syntax error
 * replaces no file. Then the schema file is written, and after it the table's other files are
 * created. RunCreateTable pairs the resulting code with its message.
 */
#include "statements/create_table.h"

#include <array>
#include <cstring>

#include "common/status.h"
#include "driver/tokenizer.h"
#include "statements/messages.h"
#include "statements/runner_report.h"
#include "statements/runners.h"
#include "statements/stored_schema.h"
#include "statements/table_name.h"
#include "statements/token_number.h"
#include "storage/schema.h"
#include "storage/table_file_name.h"
#include "table/table.h"
#include "table/table_cache.h"
#include "table/table_lock.h"

namespace velm {
namespace {

// One type word with the type code stored for it. A nonzero fixedWidth overrides the LENGTH in the
// statement: "date(20)" still gives a 6-byte column.
struct TypeWord {
  std::string_view word;
  std::int16_t type;
  std::int16_t fixedWidth;  // 0: the declared width
};

constexpr std::array<TypeWord, 4> kTypeWords = {{
    {"char", kTypeChar, 0},
    {"time", kTypeTime, 6},
    {"date", kTypeDate, 6},
    {"bin", kTypeBin, 0},
}};

// The match is exact, so "CHAR" finds nothing and becomes a syntax error, while "create" and
// "table" go through TokenIs, which ignores case.
const TypeWord* FindType(const Token* token) {
  for (const TypeWord& t : kTypeWords) {
    if (TokenEquals(token, t.word)) return &t;
  }
  return nullptr;
}

// Parses the column list into `schema`, one column after another; `token`
// is the "(" that opens it.  Nothing may follow the ")" that closes it.
int ParseColumns(const Token* token, TableSchema* schema) {
  std::int16_t nextOffset = 0;
  for (;;) {
    if (TokenEquals(token, ")")) return token->next == nullptr ? status::kOk : status::kSyntax;
    const Token* name = token->next;
    if (name == nullptr || !NameIsStorable(name->view())) return status::kSyntax;
    // The column joins the schema before it is fully checked. On a later error the caller's
    // SchemaPtr discards the whole schema, so nothing has to be taken back here.
    if (!SchemaAppendColumn(schema)) return status::kNoMemory;
    ColumnDef* column = schema->columns[schema->columnCount - 1];
    if (name->length >= static_cast<std::size_t>(kColumnNameBytes)) return status::kSyntax;
    std::memcpy(column->name, name->text, name->length);
    // A name that an earlier column has already is found there first.
    if (ColumnNumber(*schema, name->view()) != schema->columnCount - 1) return status::kSyntax;

    const Token* typeToken = name->next;
    const TypeWord* type = FindType(typeToken);
    if (type == nullptr) return status::kSyntax;
    const Token* open = typeToken->next;
    if (!TokenEquals(open, "(") || open->next == nullptr) return status::kSyntax;
    const Token* length = open->next;
    std::int16_t width = type->fixedWidth != 0 ? type->fixedWidth : LeadingNumber16(length->view());
    // LeadingNumber16 wraps to signed 16 bits: 65546 comes out as 10 and is accepted, 40000 comes
    // out as -25536 and is refused here, as is 0.
    if (width <= 0) return status::kSyntax;
    const Token* close = length->next;
    // A token must follow the ")", because the step below moves on to it and expects "," before
    // another column or the ")" that ends the list.
    if (!TokenEquals(close, ")") || close->next == nullptr) return status::kSyntax;

    column->type = type->type;
    column->offset = nextOffset;
    column->length = width;
    nextOffset = static_cast<std::int16_t>(nextOffset + width);  // 16-bit, as stored

    token = close->next;
    if (!TokenEquals(token, ",") && !TokenEquals(token, ")")) return status::kSyntax;
  }
}

}  // namespace

int ExecCreateTable(std::string_view statement) {
  // The files of a table of that name are about to be replaced.
  TableCacheCloseAll();
  TokenList tokens(Tokenize(statement));
  if (tokens == nullptr) return status::kNoMemory;
  const Token* create = tokens.get();
  const Token* table = create->next;
  if (!TokenIs(create, "create") || !TokenIs(table, "table") || table->next == nullptr) {
    return status::kSyntax;
  }
  const Token* name = table->next;
  if (!TableNameIsWhole(name)) return status::kSyntax;
  TableFileName schemaPath = SchemaFileName(name->view());
  if (!schemaPath.ok()) return status::kNoMemory;
  const Token* open = name->next;
  if (!TokenEquals(open, "(")) return status::kSyntax;

  SchemaPtr schema(SchemaAlloc(0, 0));
  if (schema == nullptr) return status::kNoMemory;
  if (int s = ParseColumns(open, schema.get()); s != status::kOk) return s;
  if (const Status s = LockTable(name->view(), LockMode::kExclusive); s != status::kOk) return s;
  if (const Status s =
          WriteStoredSchema(schemaPath.str(), *schema, status::Exception(1), status::Exception(2));
      s != status::kOk) {
    return s;
  }

  // Only the name is passed, not the schema built above, so the schema file has to be in place by
  // now. If this fails, that file stays behind.
  TableSchema* created = TableCreate(name->view());
  if (created == nullptr) return status::Exception(3);
  (void)TableClose(created);
  return status::kOk;
}

int RunCreateTable(std::string_view statement) {
  static constexpr DetailMessage kDetails[] = {
      {status::Exception(1), stmt_msg::kScmNotCreated},
      {status::Exception(2), stmt_msg::kScmWriteFailed},
      {status::Exception(3), stmt_msg::kTableNotCreated},
  };
  return FinishRun(CatchNoMemory([statement] { return ExecCreateTable(statement); }), statement,
                   {stmt_msg::kTableCreated, stmt_msg::kTableCreateFailedLine}, kDetails);
}

}  // namespace velm
