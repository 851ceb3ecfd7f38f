// The query that UPDATE and DELETE run over their table to find the rows
// to change: the query text they build from the statement, its opening with
// the checks that keep them from acting on rows outside their condition,
// and its closing, which reports a table that could not be closed cleanly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/page_alloc.h"
#include "common/status.h"
#include "query/rdb.h"
#include "query/sql.h"

namespace velm {

// A query text built piece by piece in one PageAlloc block of fixed
// capacity.  Appends beyond the capacity are refused.
class QueryText {
 public:
  // capacity: the longest text that will be built.
  explicit QueryText(std::size_t capacity) : block_(capacity + 1) {}

  bool ok() const { return block_.ok(); }
  // REQUIRES: ok().  Returns false, appending nothing, when the text would
  // not fit.
  [[nodiscard]] bool Append(std::string_view part);
  std::string_view view() const { return {block_.chars(), used_}; }
  std::size_t size() const { return used_; }

 private:
  PageBlock block_;
  std::size_t used_ = 0;
};

// The open query of an UPDATE or DELETE.  Members are released in reverse
// order: the compiled query before its RDB.
struct ChangeQuery {
  RdbPtr rdb;
  SqlPtr sql;
};

// Opens and compiles `text`.  `whereOffset` is the offset in the text of
// the "where" keyword the caller wrote before the statement's condition, or
// npos when the statement has no condition.  Returns 0, 201 (the query did
// not open), 4 (the query's WHERE is not exactly the statement's condition:
// the query reader would stop early in it, or would find a WHERE clause
// elsewhere than where the caller put it) or 202 (the condition does not
// compile).
[[nodiscard]] Status OpenChangeQuery(std::string_view text, std::size_t whereOffset,
                                     ChangeQuery* query);

// Ends the fetch, frees the compiled query and closes the RDB.  Returns 0,
// or the status of closing the changed table (its index files are written
// back then) when that fails.  `failure` is the statement's result so far:
// one that undoes the statement (UndoesStatement, table.h) rolls the table's
// files back instead of writing them through.  A statement undone, by that
// failure or by a failed close, changed no row: *count is then set to 0.
[[nodiscard]] Status CloseChangeQuery(ChangeQuery* query, Status failure, std::int32_t* count);

}  // namespace velm
