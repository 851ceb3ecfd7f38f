#include "query/query_parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "query/query_keyword.h"

// Allocation failure for the parser's containers: while armed, every
// operator new from the n-th on throws std::bad_alloc.
namespace {
long failAfter = -1;  // -1: never fail
long allocations = 0;
}  // namespace

// GCC cannot see that this operator new and these deletes pair up.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (failAfter >= 0 && ++allocations >= failAfter) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velm {
namespace {

using V = std::vector<std::string>;
constexpr std::size_t kNpos = std::string_view::npos;

struct Expected {
  V select, from, where, order;
  std::vector<int> descending;
};

void ExpectParse(std::string_view text, const Expected& e) {
  SCOPED_TRACE(std::string(text));
  std::optional<ParsedQuery> q = QueryParse(text);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->selectNames, e.select);
  EXPECT_EQ(q->fromNames, e.from);
  EXPECT_EQ(q->whereTokens, e.where);
  EXPECT_EQ(q->orderNames, e.order);
  EXPECT_EQ(q->descending, e.descending);
}

TEST(KeywordFind, LowerCaseFormFirstThenUpperCase) {
  struct Case {
    std::string text;
    QueryKeyword k;
    std::size_t from;
    std::size_t at;
  } cases[] = {
      {"select * from t", kKeywordFrom, 0, 9},
      {"FROM x from y", kKeywordFrom, 0, 7},  // lower case wins though later
      {"FROM x From y", kKeywordFrom, 0, 0},
      {"From x", kKeywordFrom, 0, kNpos},
      {"datefrom", kKeywordFrom, 0, 4},        // inside a longer word
      {"a = \"where\"", kKeywordWhere, 0, 5},  // inside a quoted value
      {"order by a by", kKeywordBy, 7, 11},
      {"by", kKeywordBy, 1, kNpos},
      {std::string("a\0where", 7), kKeywordWhere, 0, 2},  // past a zero byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeywordFind(c.text, c.from, c.k), c.at) << c.text;
  }
}

TEST(IsKeyword, WholeWordIgnoringCase) {
  struct Case {
    std::string word;
    int k;
    bool mixed;
  } cases[] = {
      {"select", 0, false}, {"FROM", 1, false},    {"Where", 2, true}, {"oRDER", 3, true},
      {"bY", 4, true},      {"BY", 4, false},      {"and", -1, false}, {"desc", -1, false},
      {"b", -1, false},     {"wheres", -1, false}, {"", -1, false},    {"\"where\"", -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsKeyword(c.word), c.k) << c.word;
    EXPECT_EQ(IsMixedCaseKeyword(c.word), c.mixed) << c.word;
  }
}

TEST(QueryParse, ListsOfWellFormedTexts) {
  struct Case {
    std::string text;
    Expected e;
  } cases[] = {
      {"select * from t", {{}, {"t"}, {}, {}, {}}},
      {"SELECT * FROM t", {{}, {"t"}, {}, {}, {}}},
      // Mixed-case keywords are not found at all; the caller refuses the
      // empty from list.
      {"Select * From t", {{}, {}, {}, {}, {}}},
      {"select a , , b from t", {{"a", "b"}, {"t"}, {}, {}, {}}},
      {"select a,b,,c\tfrom\nt1 ,t2", {{"a", "b", "c"}, {"t1", "t2"}, {}, {}, {}}},
      {"select *, a from t", {{"*", "a"}, {"t"}, {}, {}, {}}},
      {"select t.a from dir/t", {{"t.a"}, {"dir/t"}, {}, {}, {}}},
      // The texts that UPDATE builds put the from list first.
      {"from t select a,b where a = \"1\"", {{"a", "b"}, {"t"}, {"a", "=", "\"1\""}, {}, {}}},
      {"from t select * ", {{}, {"t"}, {}, {}, {}}},
      // The first entry is not tested against the keywords.
      {"select Where from t", {{"Where"}, {"t"}, {}, {}, {}}},
      // ORDER BY and its descending markers.
      {"select * from t order by a desc, b", {{}, {"t"}, {}, {"a", "b"}, {1, 0}}},
      {"select * from t order by a D", {{}, {"t"}, {}, {"a"}, {1}}},
      {"select * from t order by a de,b Desc ,c DESC", {{}, {"t"}, {}, {"a", "b", "c"}, {1, 1, 1}}},
      {"select * from t order x by y", {{}, {"t"}, {}, {"y"}, {0}}},
      {"select * from t ORDER BY a", {{}, {"t"}, {}, {"a"}, {0}}},
      {"select * from t order by desc", {{}, {"t"}, {}, {"desc"}, {0}}},
      // WHERE expressions.
      {"select * from t where a = \"x y\" and b=\"z\"",
       {{}, {"t"}, {"a", "=", "\"x y\"", "and", "b", "=", "\"z\""}, {}, {}}},
      {"select * from t where", {{}, {"t"}, {}, {}, {}}},
      {"select * from t where   ", {{}, {"t"}, {}, {}, {}}},
      {"select * from t where a = \"1\" or", {{}, {"t"}, {"a", "=", "\"1\"", "or"}, {}, {}}},
      {"select * from t where a<=\"1\"", {{}, {"t"}, {"a", "<=", "\"1\""}, {}, {}}},
      {"select * from t where a!=b", {{}, {"t"}, {"a", "!=", "b"}, {}, {}}},
      {"select * from t where a = b=c", {{}, {"t"}, {"a", "=", "b=c"}, {}, {}}},
      {"select * from t where a matches \"x*\"", {{}, {"t"}, {"a", "matches", "\"x*\""}, {}, {}}},
      {"select * from t where a = \"\"", {{}, {"t"}, {"a", "=", "\"\""}, {}, {}}},
      {"select * from t where a = \"select\"", {{}, {"t"}, {"a", "=", "\"select\""}, {}, {}}},
      {"select * from t where a = \"Where\"", {{}, {"t"}, {"a", "=", "\"Where\""}, {}, {}}},
      {"select * from t where a = \"1\" order by a desc",
       {{}, {"t"}, {"a", "=", "\"1\""}, {"a"}, {1}}},
      {"SELECT a FROM t WHERE a = \"1\" ORDER BY a",
       {{"a"}, {"t"}, {"a", "=", "\"1\""}, {"a"}, {0}}},
      // A single quote is an ordinary character.
      {"select * from t where a = 'x'", {{}, {"t"}, {"a", "=", "'x'"}, {}, {}}},
      // A zero byte does not end the text.
      {std::string("select a from t\0u", 17), {{"a"}, {std::string("t\0u", 3)}, {}, {}, {}}},
      // A double-byte character stays whole.
      {"select \x95\x5C from t", {{"\x95\x5C"}, {"t"}, {}, {}, {}}},
  };
  for (const Case& c : cases) ExpectParse(c.text, c.e);
}

TEST(QueryParse, RefusesMalformedLists) {
  const std::string texts[] = {
      "select a, from t",
      "select a b from t",
      "select a,",
      "select from t",  // "from" is the first select entry, then "t" follows it
      "select * from t order by a asc",
      "select * from t order by a descending",
      "select * from t order by a desc desc",
      "select * from t order by a,",
      "select * from t order by",
      "select * from t order a",
      "select * from border",  // "order" inside a name, no "by" after it
      "select datefrom from t",
      "select from from t",  // the from list is read from the first "from"
      "select * from t where a",
      "select * from t where a =",
      "select * from t where a = \"1",
      "select * from t where a = \"1\" and b",
      "select * from t where a = select",
      "select * from t, where a = \"1\"",
      "select a, select from t",
      "select * from t x",
  };
  for (const std::string& t : texts) EXPECT_FALSE(QueryParse(t).has_value()) << t;
}

// A list that ends at a keyword the search cannot find ("Where", "From",
// "Order", ...) would lose what follows it; such a text is refused.
TEST(QueryParse, RefusesListsEndingAtMixedCaseKeyword) {
  const std::string texts[] = {
      "select * from t Where a = \"1\"",
      "SELECT * FROM t Where a = \"1\"",
      "select * from t where a = \"1\" Order by a",
      "select * from t order by a Where b = \"1\"",
      "select a From t",
      "from t Select a",
      "select * from t where a = \"1\" and By = \"2\"",
      "select * from t where a = \"1\" or wHERE",
      "select * from t Where a = \"1\" or b = \"where\"",
  };
  for (const std::string& t : texts) EXPECT_FALSE(QueryParse(t).has_value()) << t;
}

TEST(QueryParse, WhereEndAndOrderStart) {
  struct Case {
    std::string text;
    std::size_t whereEnd;  // kNpos: no WHERE clause
    std::size_t orderStart;
  } cases[] = {
      {"select * from t", kNpos, kNpos},
      {"select * from t where a = \"1\"", 29, kNpos},
      {"select * from t where", 21, kNpos},
      {"select * from t where a = \"1\" order by a", 30, 30},
      {"select * from t where a = \"1\" ORDER by a", 30, 30},
      // Stopped early at a keyword-like column name: neither the end nor
      // the ORDER BY.
      {"select * from t where a = \"1\" and select = \"2\"", 34, kNpos},
      {"select * from t where a = \"1\" or by = \"2\" order by a", 33, 42},
      // "where" followed by an operator: no tokens, stopped at the "=".
      {"select * from t where = \"1\"", 22, kNpos},
      {"select * from t order by a", kNpos, 16},
      {"select * from t order x by a", kNpos, 16},
  };
  for (const Case& c : cases) {
    std::optional<ParsedQuery> q = QueryParse(c.text);
    ASSERT_TRUE(q.has_value()) << c.text;
    EXPECT_EQ(q->whereEnd, c.whereEnd) << c.text;
    EXPECT_EQ(q->orderStart, c.orderStart) << c.text;
  }
}

std::string Names(const char* prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += prefix;
    out += std::to_string(i);
  }
  return out;
}

std::string Conditions(int groups, bool trailingConnective) {
  std::string out;
  for (int i = 0; i < groups; ++i) {
    out += (i ? " and " : "") + std::string("c") + std::to_string(i) + " = \"v\"";
  }
  return out + (trailingConnective ? " or" : "");
}

TEST(QueryParse, NinetyNineEntriesAcceptedHundredthRefused) {
  for (int n : {99, 100}) {
    SCOPED_TRACE(n);
    bool ok = n < 100;
    auto select = QueryParse("select " + Names("c", n) + " from t");
    ASSERT_EQ(select.has_value(), ok);
    if (ok) {
      EXPECT_EQ(select->selectNames.size(), 99u);
    }
    auto from = QueryParse("select * from " + Names("t", n));
    ASSERT_EQ(from.has_value(), ok);
    if (ok) {
      EXPECT_EQ(from->fromNames.back(), "t98");
    }
    auto order = QueryParse("select * from t order by " + Names("c", n));
    ASSERT_EQ(order.has_value(), ok);
    if (ok) {
      EXPECT_EQ(order->descending.size(), 99u);
    }
  }
  // 25 groups less the connective is 99 tokens; with it, 100.
  auto where99 = QueryParse("select * from t where " + Conditions(25, false));
  ASSERT_TRUE(where99.has_value());
  EXPECT_EQ(where99->whereTokens.size(), 99u);
  EXPECT_EQ(where99->whereTokens[98], "\"v\"");
  EXPECT_FALSE(QueryParse("select * from t where " + Conditions(25, true)).has_value());
}

TEST(QueryParse, ParsingTwiceGivesTheSameResult) {
  const std::string text = "from t select a,b where a = \"1\" or b > \"2\" order by b desc";
  auto first = QueryParse(text);
  auto second = QueryParse(text);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->whereTokens, second->whereTokens);
  EXPECT_EQ(first->orderNames, second->orderNames);
  EXPECT_EQ(first->descending, (std::vector<int>{1}));
}

// Every allocation of a parse may fail; each failure gives nullopt and
// leaves nothing allocated (the sanitizer build checks for leaks).
TEST(QueryParse, AllocationFailureGivesNoParse) {
  const std::string text = "select a,b from t1,t2 where a = \"1\" and b = \"x y\" order by a desc";
  ASSERT_TRUE(QueryParse(text).has_value());
  int failures = 0;
  for (long n = 1;; ++n) {
    allocations = 0;
    failAfter = n;
    std::optional<ParsedQuery> q = QueryParse(text);
    failAfter = -1;
    if (q.has_value()) {
      EXPECT_EQ(q->whereTokens.size(), 7u);
      break;
    }
    ++failures;
    ASSERT_LT(n, 1000);
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace velm
