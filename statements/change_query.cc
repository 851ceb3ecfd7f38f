#include "statements/change_query.h"

#include <cstring>

#include "query/cursor.h"

#include <optional>

#include "query/query_parse.h"
#include "table/table.h"
#include "table/table_lock.h"

namespace velm {

bool QueryText::Append(std::string_view part) {
  if (part.size() > block_.size() - 1 - used_) return false;
  std::memcpy(block_.chars() + used_, part.data(), part.size());
  used_ += part.size();
  return true;
}

Status OpenChangeQuery(std::string_view text, std::size_t whereOffset, ChangeQuery* query) {
  query->rdb = RdbOpen(text);
  if (query->rdb == nullptr) return LastOpenWasBusy() ? status::kTableBusy : status::Exception(1);
  // The query reader looks for "where" anywhere in the text, so a table or
  // column name containing it would move the condition's start; and it
  // stops the condition at any word that reads as a clause keyword.  Either
  // way the query would run on a condition other than the statement's.
  // RdbOpen has read this very text, so reading it again fails only for
  // want of memory.
  const std::optional<ParsedQuery> parsed = QueryParse(text);
  if (!parsed) return status::kNoMemory;
  if (parsed->whereEnd != std::string_view::npos && parsed->whereEnd != text.size()) {
    return status::kSyntax;
  }
  if (text.find("where") != whereOffset) return status::kSyntax;
  query->sql = SqlCompile(*query->rdb, text);
  if (query->sql == nullptr) return status::Exception(2);
  if (whereOffset == std::string_view::npos && query->sql->conditionCount != 0) {
    return status::kSyntax;
  }
  return status::kOk;
}

Status CloseChangeQuery(ChangeQuery* query, Status failure, std::int32_t* count) {
  query->sql.reset();
  if (query->rdb == nullptr) return status::kOk;
  static_cast<void>(CursorRelease(query->rdb.get()));
  // Close the tables here rather than in RdbClose, which cannot report a
  // failure: closing writes back the index blocks the changes left dirty.
  Status closed = status::kOk;
  for (QueryTable& table : query->rdb->tables) {
    if (table.schema == nullptr) continue;
    const Status s = TableCloseChanged(table.schema.release(), failure);
    if (closed == status::kOk) closed = s;
  }
  query->rdb.reset();
  // Every failed close undoes the statement, as does a failure that undoes.
  if (closed != status::kOk || (failure != status::kOk && UndoesStatement(failure))) *count = 0;
  return closed;
}

}  // namespace velm
