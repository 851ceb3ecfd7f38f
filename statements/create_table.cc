#include "statements/create_table.h"

#include <array>
#include <cstring>
#include <vector>

#include "common/file.h"
#include "common/page_alloc.h"
#include "common/page_object.h"
#include "common/status.h"
#include "driver/tokenizer.h"
#include "statements/messages.h"
#include "statements/runner_report.h"
#include "statements/runners.h"
#include "statements/token_number.h"
#include "storage/schema.h"
#include "storage/table_file_name.h"

namespace velm {
namespace {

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

const TypeWord* FindType(const Token* token) {
  for (const TypeWord& t : kTypeWords) {
    if (TokenEquals(token, t.word)) return &t;
  }
  return nullptr;
}

using ColumnList = std::vector<PagePtr<ColumnDef>>;

// Parses the column list; `token` is the "(" that opens it.
int ParseColumns(const Token* token, ColumnList* columns) {
  std::int16_t nextOffset = 0;
  for (;;) {
    if (TokenEquals(token, ")")) return status::kOk;
    const Token* name = token->next;
    if (name == nullptr) return status::kSyntax;
    PagePtr<ColumnDef> column = PageNew<ColumnDef>();
    if (column == nullptr) return status::kNoMemory;
    if (name->length >= static_cast<std::size_t>(kColumnNameBytes)) return status::kSyntax;
    for (const auto& other : *columns) {
      if (name->view() == other->nameView()) return status::kSyntax;
    }
    std::memcpy(column->name, name->text, name->length);

    const Token* typeToken = name->next;
    const TypeWord* type = FindType(typeToken);
    if (type == nullptr) return status::kSyntax;
    const Token* open = typeToken->next;
    if (!TokenEquals(open, "(") || open->next == nullptr) return status::kSyntax;
    const Token* length = open->next;
    std::int16_t width = type->fixedWidth != 0 ? type->fixedWidth : LeadingNumber16(length->view());
    if (width <= 0) return status::kSyntax;
    const Token* close = length->next;
    if (!TokenEquals(close, ")") || close->next == nullptr) return status::kSyntax;

    column->type = type->type;
    column->offset = nextOffset;
    column->length = width;
    nextOffset = static_cast<std::int16_t>(nextOffset + width);  // 16-bit, as stored
    columns->push_back(std::move(column));

    token = close->next;
    if (!TokenEquals(token, ",") && !TokenEquals(token, ")")) return status::kSyntax;
  }
}

// Writes the schema file: header (columnCount, no indexes) and the columns.
int WriteSchema(const std::string& path, const ColumnList& columns) {
  PageBlock image(SchemaFileBytes(static_cast<std::int64_t>(columns.size()), 0));
  if (!image.ok()) return status::kNoMemory;
  File file = File::Open(path, kOpenReadWrite | kOpenCreate | kOpenTruncate);
  if (!file.is_open()) return status::Exception(1);
  const auto columnCount = static_cast<std::uint16_t>(columns.size());
  image.data()[0] = static_cast<std::byte>(columnCount & 0xFF);
  image.data()[1] = static_cast<std::byte>(columnCount >> 8);
  std::byte* out = image.data() + kSchemaHeaderBytes;
  for (const auto& column : columns) {
    std::memcpy(out, column.get(), sizeof(ColumnDef));
    out += sizeof(ColumnDef);
  }
  if (file.Write(image.span()) != static_cast<std::int64_t>(image.size())) {
    return status::Exception(2);
  }
  // A failed close may have lost buffered bytes: the file is not written.
  if (file.Close() != 0) return status::Exception(2);
  return status::kOk;
}

}  // namespace

int ExecCreateTable(std::string_view statement) {
  TokenList tokens(Tokenize(statement));
  if (tokens == nullptr) return status::kNoMemory;
  const Token* create = tokens.get();
  const Token* table = create->next;
  if (!TokenIs(create, "create") || !TokenIs(table, "table") || table->next == nullptr) {
    return status::kSyntax;
  }
  const Token* name = table->next;
  TableFileName schemaPath = SchemaFileName(name->view());
  if (!schemaPath.ok()) return status::kNoMemory;
  const Token* open = name->next;
  if (!TokenEquals(open, "(")) return status::kSyntax;

  ColumnList columns;
  if (int s = ParseColumns(open, &columns); s != status::kOk) return s;
  if (int s = WriteSchema(schemaPath.str(), columns); s != status::kOk) return s;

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
  return FinishRun(ExecCreateTable(statement), statement,
                   {stmt_msg::kTableCreated, stmt_msg::kTableCreateFailedLine}, kDetails);
}

}  // namespace velm
