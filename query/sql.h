// SQL_t: the compiled query -- its WHERE expression as a list of conditions
// and its ORDER BY list as sort keys -- and the handle with which its rows
// are fetched (cursor.h).
//
// SqlCompile parses the text again and compiles it against an open RDB:
//  - each WHERE group "column operator value [connective]" becomes one
//    Condition.  The operator is one of "=", "<", ">", "<=", ">=", "!=",
//    "matches" (letter case ignored); the connective "and" or "or" (letter
//    case ignored).
//  - for a char column, a value not beginning with a double quote is a column
//    name, compared column against column; every other value must be
//    written in double quotes and is the text between them (possibly empty).
//  - each ORDER BY name must resolve to a column the query delivers; its key
//    is that column's position among the result columns.
//  - the WHERE expression must account for the whole condition the text
//    holds: it must run to the end of the text or stop at the clause keyword
//    where the text's select, from or ORDER BY list is read.  A WHERE that
//    stops at a word only written like a keyword ('where a = "1" and select
//    = "2"', a column named select) or at a stray operator is refused rather
//    than run as the shorter condition.
// Any failure yields nullptr and releases everything built.
//
// An SQL_t refers to its RDB without owning it: free it before (or with) the
// RDB.  SqlFree also drops the fetch state when it is this query's fetch.
// Every block comes from PageAlloc.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/page_alloc.h"
#include "query/page_array.h"
#include "query/rdb.h"

namespace velm {

enum CompareOp : int {
  kOpEqual = 0,         // "="
  kOpLess = 1,          // "<"
  kOpGreater = 2,       // ">"
  kOpLessEqual = 3,     // "<="
  kOpGreaterEqual = 4,  // ">="
  kOpNotEqual = 5,      // "!="
  kOpMatches = 6,       // "matches"
};

// One comparison of the WHERE expression.
struct Condition {
  int op = kOpEqual;
  ColumnRef left;
  PageBlock value;  // zero-terminated: the literal between its quotes, or the column token
  std::size_t valueLength = 0;
  ColumnRef right;     // no column (-1) for a literal value
  int connective = 0;  // 0 "and", 1 "or": how it joins the next condition

  bool IsJoin() const { return right.IsColumn(); }
  std::string_view valueView() const { return {value.chars(), valueLength}; }
};

struct SQL_t {
  RDB* rdb = nullptr;
  int conditionCount = 0;
  PageArray<Condition> conditions;  // in the order written
  int orderCount = 0;
  PageArray<int> orderKeys;   // position of each sort column among the result columns
  PageArray<int> descending;  // 1 = that key sorts in descending order
};

void SqlFree(SQL_t* sql);

struct SqlFreer {
  void operator()(SQL_t* sql) const { SqlFree(sql); }
};
using SqlPtr = std::unique_ptr<SQL_t, SqlFreer>;

// Compiles the text's conditions and sort keys against rdb.
// REQUIRES: text is the text rdb was opened from.
[[nodiscard]] SqlPtr SqlCompile(RDB& rdb, std::string_view text);

// True when the text's WHERE expression (if it has one) runs to the end of
// the text, so a condition that is the whole rest of a statement compiles
// whole.  UPDATE and DELETE build their query text with the condition last
// and refuse the statement when this is false: a condition that stops early
// (at a keyword-like column name, an ORDER BY, a stray operator) must not
// change rows it would exclude.  False also when the text does not parse.
[[nodiscard]] bool WhereReachesEnd(std::string_view text);

}  // namespace velm
