#include "statements/drop.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/env.h"
#include "common/file.h"
#include "common/page_alloc.h"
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

// Index records a schema can hold, and the block they are read into.
constexpr std::size_t kIndexBlockBytes = sizeof(IndexDef) * kMaxIndexes;

// "<table>.ix<n>" for n = 0..9.
TableFileName IndexFileName(std::string_view tableName, int number) {
  const char ending[] = {'.', 'i', 'x', static_cast<char>('0' + number)};
  return TableFileName(tableName, std::string_view(ending, sizeof ending));
}

bool ReadExactly(const File& file, std::span<std::byte> bytes) {
  return file.Read(bytes) == static_cast<std::int64_t>(bytes.size());
}

}  // namespace

int ExecDropIndex(std::string_view statement) {
  TokenList tokens(Tokenize(statement));
  if (tokens == nullptr) return status::kNoMemory;
  const Token* drop = tokens.get();
  const Token* index = drop->next;
  if (!TokenIs(drop, "drop") || !TokenIs(index, "index") || index->next == nullptr) {
    return status::kSyntax;
  }
  const Token* numberToken = index->next;
  const std::int64_t number = LeadingNumber(numberToken->view());
  if (number > 9) return status::kSyntax;
  const Token* on = numberToken->next;
  if (!TokenIs(on, "on") || on->next == nullptr) return status::kSyntax;
  const std::string_view tableName = on->next->view();

  TableFileName schemaPath(tableName, ".scm");
  if (!schemaPath.ok()) return status::kNoMemory;

  // Read the schema file as it is: header, column records, index records.
  std::byte header[kSchemaHeaderBytes];
  PageBlock columns;
  PageBlock indexes;
  {
    File file = File::Open(schemaPath.str(), kOpenRead);
    if (!file.is_open()) return status::Exception(1);
    if (!ReadExactly(file, header)) return status::Exception(2);
    const std::int16_t columnCount = static_cast<std::int16_t>(
        std::to_integer<unsigned>(header[0]) | (std::to_integer<unsigned>(header[1]) << 8));
    const std::int16_t indexCount = static_cast<std::int16_t>(
        std::to_integer<unsigned>(header[2]) | (std::to_integer<unsigned>(header[3]) << 8));
    // A header whose counts cannot describe a schema is a schema that
    // cannot be read; more than ten index records would not fit the block.
    if (columnCount <= 0 || indexCount > kMaxIndexes) return status::Exception(2);
    columns = PageBlock(sizeof(ColumnDef) * static_cast<std::size_t>(columnCount));
    if (!columns.ok()) return status::kNoMemory;
    if (!ReadExactly(file, columns.span())) return status::Exception(2);
    indexes = PageBlock(kIndexBlockBytes);
    if (!indexes.ok()) return status::kNoMemory;
    if (indexCount > 0 && !ReadExactly(file, indexes.span().first(sizeof(IndexDef) * indexCount))) {
      return status::Exception(2);
    }
  }
  std::int16_t indexCount = static_cast<std::int16_t>(std::to_integer<unsigned>(header[2]) |
                                                      (std::to_integer<unsigned>(header[3]) << 8));
  if (indexCount <= 0 || number != indexCount - 1) return status::Exception(3);

  TableFileName indexPath = IndexFileName(tableName, static_cast<int>(number));
  if (!indexPath.ok()) return status::kNoMemory;
  --indexCount;
  header[2] = static_cast<std::byte>(indexCount & 0xFF);
  header[3] = static_cast<std::byte>((indexCount >> 8) & 0xFF);

  {
    File file = File::Open(schemaPath.str(), kOpenReadWrite | kOpenCreate | kOpenTruncate);
    if (!file.is_open()) return status::Exception(4);
    std::span<const std::byte> remaining = indexes.span().first(sizeof(IndexDef) * indexCount);
    if (file.Write(header) != static_cast<std::int64_t>(sizeof header) ||
        file.Write(columns.span()) != static_cast<std::int64_t>(columns.size()) ||
        file.Write(remaining) != static_cast<std::int64_t>(remaining.size())) {
      return status::Exception(5);
    }
    // A failed close may have lost buffered bytes: the file is not written.
    if (file.Close() != 0) return status::Exception(5);
  }
  (void)CurrentEnv().Remove(indexPath.str());
  return status::kOk;
}

int ExecDropTable(std::string_view statement) {
  TokenList tokens(Tokenize(statement));
  if (tokens == nullptr) return status::kNoMemory;
  const Token* drop = tokens.get();
  const Token* table = drop->next;
  if (!TokenIs(drop, "drop") || !TokenIs(table, "table") || table->next == nullptr) {
    return status::kSyntax;
  }
  const std::string_view tableName = table->next->view();
  // One block holds each file name in turn (every ending has four bytes),
  // so that once it is obtained nothing can fail half-way through.
  PageBlock name(tableName.size() + 5);
  if (!name.ok()) return status::kNoMemory;
  std::memcpy(name.chars(), tableName.data(), tableName.size());
  char* ending = name.chars() + tableName.size();
  auto removeWithEnding = [&](std::string_view text) {
    std::memcpy(ending, text.data(), text.size());
    (void)CurrentEnv().Remove(std::string(name.chars(), tableName.size() + text.size()));
  };
  for (char digit = '0'; digit <= '9'; ++digit) {
    const char indexEnding[] = {'.', 'i', 'x', digit};
    removeWithEnding(std::string_view(indexEnding, sizeof indexEnding));
  }
  removeWithEnding(".dat");
  removeWithEnding(".bmp");
  return status::kOk;
}

int RunDropIndex(std::string_view statement) {
  static constexpr DetailMessage kDetails[] = {
      {status::Exception(1), stmt_msg::kScmNotOpened},
      {status::Exception(2), stmt_msg::kScmReadFailed},
      {status::Exception(3), stmt_msg::kWrongIndexNumber},
      {status::Exception(4), stmt_msg::kScmRewriteOpenFailed},
      {status::Exception(5), stmt_msg::kScmRewriteWriteFailed},
  };
  return FinishRun(ExecDropIndex(statement), statement,
                   {stmt_msg::kIndexDropped, stmt_msg::kIndexDropFailedLine}, kDetails);
}

int RunDropTable(std::string_view statement) {
  return FinishRun(ExecDropTable(statement), statement,
                   {stmt_msg::kTableDropped, stmt_msg::kTableDropFailedLine}, {});
}

}  // namespace velm
