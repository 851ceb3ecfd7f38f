// SqlCompile / SqlFree: the conditions and sort keys of a query.
#include "query/sql.h"

#include <cstring>
#include <new>

#include "query/cursor.h"
#include "query/query_keyword.h"
#include "query/query_parse.h"
#include "query/query_state.h"

namespace velm {
namespace {

bool EqualsIgnoringCase(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

int OperatorCode(std::string_view token) {
  static constexpr std::string_view kTokens[] = {"=", "<", ">", "<=", ">=", "!=", "matches"};
  for (int code = 0; code < 7; ++code) {
    if (EqualsIgnoringCase(token, kTokens[code])) return code;
  }
  return -1;
}

bool CopyValue(Condition& condition, std::string_view text) {
  condition.value = PageBlock(text.size() + 1);
  if (!condition.value.ok()) return false;
  std::memcpy(condition.value.data(), text.data(), text.size());
  condition.valueLength = text.size();
  return true;
}

bool CompileCondition(const RDB& rdb, const std::vector<std::string>& tokens, std::size_t first,
                      Condition& condition) {
  std::optional<ColumnRef> left = ColumnResolve(rdb, tokens[first]);
  if (!left) return false;
  condition.left = *left;
  condition.op = OperatorCode(tokens[first + 1]);
  if (condition.op < 0) return false;
  std::string_view value = tokens[first + 2];
  if (rdb.column(condition.left).type == kTypeChar && !value.starts_with('"')) {
    std::optional<ColumnRef> right = ColumnResolve(rdb, value);
    if (!right) return false;
    condition.right = *right;
    if (!CopyValue(condition, value)) return false;
  } else {
    if (value.size() < 2 || !value.starts_with('"') || !value.ends_with('"')) return false;
    if (!CopyValue(condition, value.substr(1, value.size() - 2))) return false;
  }
  condition.connective = 0;
  if (first + 3 < tokens.size()) {
    std::string_view connective = tokens[first + 3];
    if (EqualsIgnoringCase(connective, "and")) {
      condition.connective = 0;
    } else if (EqualsIgnoringCase(connective, "or")) {
      condition.connective = 1;
    } else {
      return false;
    }
  }
  return true;
}

// True when an operator follows `at` after blanks: the word before it is
// then a column of a comparison, not a clause keyword.
bool OperatorFollows(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  if (at < text.size() && std::string_view("=<>!").find(text[at]) != std::string_view::npos) {
    return true;
  }
  std::string_view rest = text.substr(at);
  return rest.size() >= 7 && EqualsIgnoringCase(rest.substr(0, 7), "matches") &&
         (rest.size() == 7 || rest[7] == ' ' || rest[7] == '\t' || rest[7] == '\n' ||
          rest[7] == '\r');
}

// The WHERE expression accounts for the whole condition when it runs to the
// end of the text or stops at the keyword where another list of the text is
// actually read; any other stop cut the condition short.  A column named
// "order" followed by its operator is no ORDER BY clause, even though the
// ORDER BY list is then read from the "by" after it.
bool WhereStopsAtClause(std::string_view text, const ParsedQuery& parsed) {
  std::size_t end = parsed.whereEnd;
  if (end == std::string_view::npos || end == text.size()) return true;
  if (end == parsed.orderStart) return !OperatorFollows(text, end + 5);
  return end == KeywordFind(text, 0, kKeywordFrom) || end == KeywordFind(text, 0, kKeywordSelect);
}

}  // namespace

void SqlFree(SQL_t* sql) {
  if (sql == nullptr) return;
  // A fetch of this query refers to its conditions: it ends with them.
  if (QueryEngine().fetch.sql == sql) CursorReset();
  sql->~SQL_t();
  PageFree(sql);
}

SqlPtr SqlCompile(RDB& rdb, std::string_view text) {
  std::optional<ParsedQuery> parsed = QueryParse(text);
  if (!parsed || !WhereStopsAtClause(text, *parsed)) return nullptr;
  void* block = PageAlloc(sizeof(SQL_t));
  if (block == nullptr) return nullptr;
  SqlPtr sql(new (block) SQL_t{});
  sql->rdb = &rdb;

  const std::vector<std::string>& tokens = parsed->whereTokens;
  std::size_t conditionCount = (tokens.size() + 1) / 4;
  if (!sql->conditions.Allocate(conditionCount)) return nullptr;
  sql->conditionCount = static_cast<int>(conditionCount);
  for (std::size_t j = 0; j < conditionCount; ++j) {
    if (!CompileCondition(rdb, tokens, 4 * j, sql->conditions[j])) return nullptr;
  }

  std::size_t orderCount = parsed->orderNames.size();
  if (!sql->orderKeys.Allocate(orderCount) || !sql->descending.Allocate(orderCount)) {
    return nullptr;
  }
  sql->orderCount = static_cast<int>(orderCount);
  for (std::size_t i = 0; i < orderCount; ++i) {
    std::optional<ColumnRef> ref = ColumnResolve(rdb, parsed->orderNames[i]);
    if (!ref) return nullptr;
    int key = -1;
    for (int r = 0; r < rdb.resultCount; ++r) {
      if (rdb.resultColumns[r] == *ref) {
        key = r;
        break;
      }
    }
    if (key < 0) return nullptr;
    sql->orderKeys[i] = key;
    sql->descending[i] = parsed->descending[i];
  }
  return sql;
}

bool WhereReachesEnd(std::string_view text) {
  std::optional<ParsedQuery> parsed = QueryParse(text);
  if (!parsed) return false;
  return parsed->whereEnd == std::string_view::npos || parsed->whereEnd == text.size();
}

}  // namespace velm
