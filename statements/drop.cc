#include "statements/drop.h"

#include <cstring>
#include <string>

#include "common/env.h"
#include "common/page_alloc.h"
#include "common/status.h"
#include "driver/tokenizer.h"
#include "statements/index_target.h"
#include "statements/messages.h"
#include "statements/runner_report.h"
#include "statements/runners.h"
#include "statements/stored_schema.h"
#include "statements/table_name.h"
#include "storage/schema.h"
#include "storage/table_file_name.h"
#include "table/table_cache.h"
#include "table/table_lock.h"

namespace velm {

int ExecDropIndex(std::string_view statement) {
  // The table's schema and index files are about to change.
  TableCacheCloseAll();
  TokenList tokens(Tokenize(statement));
  if (tokens == nullptr) return status::kNoMemory;
  const Token* drop = tokens.get();
  if (!TokenIs(drop, "drop")) return status::kSyntax;
  IndexTarget target;
  if (const Status s = ParseIndexTarget(drop->next, &target); s != status::kOk) return s;
  if (target.table->next != nullptr) return status::kSyntax;
  const int number = target.number;
  const std::string_view tableName = target.table->view();
  if (const Status s = LockTable(tableName, LockMode::kExclusive); s != status::kOk) return s;

  TableFileName schemaPath = SchemaFileName(tableName);
  if (!schemaPath.ok()) return status::kNoMemory;

  SchemaPtr schema;
  if (const Status s = ReadStoredSchema(schemaPath.str(), &schema); s != status::kOk) return s;
  if (schema->indexCount <= 0 || number != schema->indexCount - 1) return status::Exception(3);

  TableFileName indexPath = IndexFileName(tableName, number);
  if (!indexPath.ok()) return status::kNoMemory;
  SchemaDropLastIndex(schema.get());
  if (const Status s =
          WriteStoredSchema(schemaPath.str(), *schema, status::Exception(4), status::Exception(5));
      s != status::kOk) {
    return s;
  }
  (void)CurrentEnv().Remove(indexPath.str());
  return status::kOk;
}

int ExecDropTable(std::string_view statement) {
  // The table's files are about to be removed.
  TableCacheCloseAll();
  TokenList tokens(Tokenize(statement));
  if (tokens == nullptr) return status::kNoMemory;
  const Token* drop = tokens.get();
  const Token* table = drop->next;
  if (!TokenIs(drop, "drop") || !TokenIs(table, "table")) return status::kSyntax;
  const Token* nameToken = table->next;
  // Nothing may follow the name: words after it would be part of a name
  // the tokenizer split, or of a statement that was not meant.
  if (!TableNameIsWhole(nameToken) || nameToken->next != nullptr) return status::kSyntax;
  const std::string_view tableName = nameToken->view();
  if (const Status s = LockTable(tableName, LockMode::kExclusive); s != status::kOk) return s;
  // One block holds each file name in turn, so that once it is obtained
  // nothing can fail half-way through.
  TableFileName name(tableName, TableFile::kIndex, 0);
  if (!name.ok()) return status::kNoMemory;
  for (int i = 0; i < kMaxIndexes; ++i) {
    name.Switch(TableFile::kIndex, i);
    (void)CurrentEnv().Remove(name.str());
  }
  name.Switch(TableFile::kData);
  (void)CurrentEnv().Remove(name.str());
  name.Switch(TableFile::kBitmap);
  (void)CurrentEnv().Remove(name.str());
  // The lock file goes last, and its lock with it: a run waiting for the
  // table finds the name gone once it has the lock, and takes the lock of
  // the file the name leads to next.
  name.Switch(TableFile::kJournal);
  (void)CurrentEnv().Remove(name.str());
  TheRunLocks().ReleaseAll();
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
  return FinishRun(CatchNoMemory([statement] { return ExecDropIndex(statement); }), statement,
                   {stmt_msg::kIndexDropped, stmt_msg::kIndexDropFailedLine}, kDetails);
}

int RunDropTable(std::string_view statement) {
  return FinishRun(CatchNoMemory([statement] { return ExecDropTable(statement); }), statement,
                   {stmt_msg::kTableDropped, stmt_msg::kTableDropFailedLine}, {});
}

}  // namespace velm
