#include "statements/create_index.h"

#include <cstring>
#include <string>

#include "common/buffered_env.h"
#include "common/env.h"
#include "common/file.h"
#include "common/page_alloc.h"
#include "common/status.h"
#include "driver/tokenizer.h"
#include "index/index_format.h"
#include "index/index_state.h"
#include "statements/index_target.h"
#include "statements/messages.h"
#include "statements/runner_report.h"
#include "statements/runners.h"
#include "statements/stored_schema.h"
#include "storage/data_file.h"
#include "storage/file_mirror.h"
#include "storage/schema.h"
#include "storage/table_file_name.h"
#include "table/index_build.h"
#include "table/table.h"
#include "table/table_cache.h"
#include "table/table_lock.h"

namespace velm {
namespace {

constexpr int kKeyWidthLimit = kMaxKeyLength + 1;  // 100: a key must stay below it

// Reads the key column list into `index`; `current` is the "(" that opens it.
// Nothing may follow the ")" that closes it.
int ParseKeyColumns(const TableSchema& schema, const Token* current, IndexDef* index) {
  int keyWidth = 0;
  while (!TokenEquals(current, ")")) {
    const Token* name = current->next;
    if (name == nullptr) return status::kSyntax;
    const int number = ColumnNumber(schema, name->view());
    if (number < 0) return status::Exception(6);
    const ColumnDef& column = *schema.columns[number];
    if (column.type != kTypeChar && column.type != kTypeTime && column.type != kTypeDate) {
      return status::Exception(5);
    }
    if (index->keyCount == kMaxKeyColumns) return status::Exception(4);
    index->keyColumns[index->keyCount++] = static_cast<std::int16_t>(number);
    current = name->next;
    if (current == nullptr) return status::kSyntax;
    keyWidth += column.length;
    if (keyWidth >= kKeyWidthLimit) return status::Exception(9);
    if (!TokenEquals(current, ",") && !TokenEquals(current, ")")) return status::kSyntax;
  }
  return current->next == nullptr ? status::kOk : status::kSyntax;
}

// A generous guess at the length of the new index file: an entry of the full
// key width for every record place of the data file, in nodes half full.
// The held image takes that room at once; pages of it the build never
// writes are never touched.
std::int64_t IndexFileGuess(const TableSchema& schema, const IndexDef& index,
                            const DataFilePair& dataFiles) {
  const std::int64_t dataLength = CurrentEnv().Length(dataFiles.dataDescriptor);
  const std::int64_t recordLength = DataRecordLength(dataFiles);
  if (dataLength <= 0 || recordLength == 0) return 0;
  int keyWidth = 0;
  for (int i = 0; i < index.keyCount; ++i) {
    keyWidth += schema.columns[static_cast<std::size_t>(index.keyColumns[i])]->length;
  }
  const std::int64_t places = dataLength / recordLength;
  return kIndexHeaderSize + places * (kEntryOverhead + keyWidth) * 2;
}

int BuildIndex(std::string_view statement) {
  TokenList tokens(Tokenize(statement));
  if (tokens == nullptr) return status::kNoMemory;
  const Token* create = tokens.get();
  if (!TokenIs(create, "create")) return status::kSyntax;
  const Token* word = create->next;
  std::int16_t duplicatesAllowed = 1;
  if (TokenIs(word, "unique")) {
    duplicatesAllowed = 0;
    word = word->next;
  }
  IndexTarget target;
  if (const Status s = ParseIndexTarget(word, &target); s != status::kOk) return s;
  const int number = target.number;
  const Token* name = target.table;

  PageBlock tableNameBlock(name->length + 1);
  if (!tableNameBlock.ok()) return status::kNoMemory;
  std::memcpy(tableNameBlock.chars(), name->text, name->length);
  const std::string_view tableName(tableNameBlock.chars(), name->length);
  if (const Status s = LockTable(tableName, LockMode::kExclusive); s != status::kOk) return s;
  TableFileName schemaPath = SchemaFileName(tableName);
  if (!schemaPath.ok()) return status::kNoMemory;

  SchemaPtr schema;
  if (const Status s = ReadStoredSchema(schemaPath.str(), &schema); s != status::kOk) return s;
  if (schema->indexCount != number) return status::Exception(3);

  TableFileName indexPath = IndexFileName(tableName, number);
  if (!indexPath.ok()) return status::kNoMemory;

  if (!SchemaAppendIndex(schema.get())) return status::kNoMemory;
  IndexDef& index = *schema->indexes[number];
  if (!TokenEquals(name->next, "(")) return status::kSyntax;
  if (int s = ParseKeyColumns(*schema, name->next, &index); s != status::kOk) return s;
  index.duplicatesAllowed = duplicatesAllowed;

  PageBlock record(SchemaRecordLength(schema.get()));
  PageBlock keyBuffer(kKeyBufferBytes);
  if (!record.ok() || !keyBuffer.ok()) return status::kNoMemory;

  OpenTable table(TableOpen(tableName));
  if (table == nullptr) return status::Exception(7);
  // Records are read with the data file's length; a schema that describes
  // shorter records gets a buffer that holds them.
  if (const std::size_t dataLength = DataRecordLength(table->handle->dataFiles);
      dataLength > record.size()) {
    record = PageBlock(dataLength);
    if (!record.ok()) return status::kNoMemory;
  }

  // The new index file is built in memory, and the records are read ahead
  // in large chunks: the build's many node reloads and write-backs never
  // reach the file system, and the file receives the same bytes.  The block
  // mirror keeps a file it can hold whole, and lends its blocks to the
  // engine in place; a larger one (or any, with the mirror off) is held
  // here.  Either writes the file when it is closed.
  BufferedEnv buffered(&CurrentEnv());
  ScopedEnv bufferedScope(&buffered);
  const std::int64_t guess = IndexFileGuess(*schema, index, table->handle->dataFiles);
  if (!IndexLayer().mirror.enabled() || guess > static_cast<std::int64_t>(kMirrorBytes)) {
    buffered.HoldNewFile(indexPath.str(), guess);
  }
  buffered.ReadAhead(table->handle->dataFiles.dataDescriptor);
  // The records are read once, in order: copying them into the file mirror
  // as well would gain nothing (the table leaves the cache at the end of
  // the statement), so they come through the read-ahead alone.
  TheFileMirror().Unregister(table->handle->dataFiles.dataDescriptor);

  IndexBuildFile file = IndexBuildOpen(indexPath.str(), duplicatesAllowed);
  if (file == nullptr) return status::Exception(8);

  const Status built =
      IndexBuildFill(*table, index, *file, record.span(),
                     std::span<char, kKeyBufferBytes>(keyBuffer.chars(), kKeyBufferBytes));
  if (built != status::kOk) {
    table.reset();
    static_cast<void>(IndexBuildClose(std::move(file)));
    return built;
  }
  if (const Status s = TableClose(table.release()); s != status::kOk) {
    static_cast<void>(IndexBuildClose(std::move(file)));
    return s;
  }
  if (const Status s = IndexBuildClose(std::move(file)); s != status::kOk) return s;

  return WriteStoredSchema(schemaPath.str(), *schema, status::Exception(10), status::Exception(11));
}

}  // namespace

int ExecCreateIndex(std::string_view statement) {
  // The table is read outside the cache's old view of it and leaves the
  // cache before its new schema is in place.
  TableCacheCloseAll();
  const int result = BuildIndex(statement);
  TableCacheCloseAll();
  return result;
}

int RunCreateIndex(std::string_view statement) {
  static constexpr DetailMessage kDetails[] = {
      {status::Exception(1), stmt_msg::kScmNotOpened},
      {status::Exception(2), stmt_msg::kScmReadFailed},
      {status::Exception(3), stmt_msg::kWrongIndexNumber},
      {status::Exception(4), stmt_msg::kTooManyKeyColumns},
      {status::Exception(5), stmt_msg::kBadKeyColumnType},
      {status::Exception(6), stmt_msg::kKeyColumnNotInTable},
      {status::Exception(7), stmt_msg::kTableNotOpened},
      {status::Exception(8), stmt_msg::kIndexFileNotCreated},
      {status::Exception(9), stmt_msg::kKeyTooLong},
      {status::Exception(10), stmt_msg::kScmRewriteOpenFailed},
      {status::Exception(11), stmt_msg::kScmRewriteWriteFailed},
  };
  return FinishRun(CatchNoMemory([statement] { return ExecCreateIndex(statement); }), statement,
                   {stmt_msg::kIndexCreated, stmt_msg::kIndexCreateFailedLine}, kDetails);
}

}  // namespace velm
