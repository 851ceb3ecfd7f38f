// RdbOpen, ColumnResolve, SqlCompile, ResultLayoutBuild and the check that a
// WHERE expression accounts for the whole condition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/page_alloc.h"
#include "query/query_state.h"
#include "query/result_layout.h"
#include "tests/query/query_fixture.h"

namespace velm {
namespace {

using testing::CreateTable;
using testing::ScopedTempDir;

// a: k char(4), x char(6), t time(6); b: k char(4), y char(6);
// "dir/c" (a name with a path and a dot): k char(4).
class QueryOpenTest : public ::testing::Test {
 protected:
  // The tables get no rows and no indexes: these tests only open, resolve and compile, and never
  // fetch a row.
  void SetUp() override {
    CreateTable("a", {{"k", kTypeChar, 4}, {"x", kTypeChar, 6}, {"t", kTypeTime, 6}}, {}, {});
    CreateTable("b", {{"k", kTypeChar, 4}, {"y", kTypeChar, 6}}, {}, {});
    // The dot in the directory name gives "d.ir/c.k" two dots, so splitting table from column at
    // the first dot would yield the wrong names.
    std::filesystem::create_directory("d.ir");
    CreateTable("d.ir/c", {{"k", kTypeChar, 4}}, {}, {});
  }
  // Runs even when a failed ASSERT leaves a test early, so an armed failure cannot carry over into
  // the next test.
  void TearDown() override { AllocFailureSwitch::Disarm(); }

  ScopedTempDir dir_;
};

TEST_F(QueryOpenTest, StarSelectsEveryColumnOfEveryTableInOrder) {
  RdbPtr rdb = RdbOpen("select * from a, b");
  ASSERT_NE(rdb, nullptr);
  EXPECT_EQ(rdb->tableCount, 2);
  ASSERT_EQ(rdb->resultCount, 5);
  // Each pair is table number, then column number, both from 0: the three columns of a come first,
  // then the two of b.
  std::vector<ColumnRef> expected = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}};
  EXPECT_EQ(std::vector<ColumnRef>(rdb->resultColumns.begin(), rdb->resultColumns.end()), expected);
  // Field lengths add up without padding: 4 + 6 + 6 = 16 for a and 4 + 6 = 10 for b.
  EXPECT_EQ(RowLength(*rdb), 16 + 10);
  EXPECT_EQ(rdb->tables[0].rowBuffer.size(), 16u);
}

TEST_F(QueryOpenTest, ColumnNamesResolveExactlyAndToTheFirstTable) {
  RdbPtr rdb = RdbOpen("select k from a, b, d.ir/c");
  ASSERT_NE(rdb, nullptr);
  // k exists in all three tables and goes to the first, while y is found in b because a has none.
  // A qualifier limits the search to its table, so "a.y" fails although b has a y. "K" and "A.k"
  // show that case counts; "x2", "kk" and "ir/c.k" show that a partial match of a column or table
  // name is not enough.
  struct Case {
    const char* name;
    std::optional<ColumnRef> expected;
  } cases[] = {
      {"k", ColumnRef{0, 0}}, {"b.k", ColumnRef{1, 0}},      {"y", ColumnRef{1, 1}},
      {"a.y", std::nullopt},  {"d.ir/c.k", ColumnRef{2, 0}}, {"K", std::nullopt},
      {"A.k", std::nullopt},  {"b.", std::nullopt},          {"", std::nullopt},
      {"x2", std::nullopt},   {"ir/c.k", std::nullopt},      {"kk", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ColumnResolve(*rdb, c.name), c.expected) << c.name;
}

TEST_F(QueryOpenTest, OpenFailures) {
  // The causes differ: a missing table, also as the second one after a has been found; mixed-case
  // keywords, which leave the from list empty; a select name that resolves to no column; a list
  // ending in a comma; and a quote that is never closed.
  for (const char* text :
       {"select * from nosuch", "select * from a, nosuch", "Select * From a", "select q from a",
        "select a. from a", "select k, from a", R"(select * from a where k = ")"}) {
    EXPECT_EQ(RdbOpen(text), nullptr) << text;
  }
}

TEST_F(QueryOpenTest, OpenReleasesEverythingWhenMemoryRunsOut) {
  // Every allocation of the open in turn fails; the open gives nothing and
  // leaves the tables closed, so a normal open still works afterwards.
  for (long n = 1;; ++n) {
    AllocFailureSwitch::Arm(n);
    RdbPtr rdb = RdbOpen("select b.y, k from a, b");
    AllocFailureSwitch::Disarm();
    // The first n beyond the number of allocations the open makes lets it succeed, which ends the
    // loop; by then each earlier allocation has failed once.
    if (rdb != nullptr) break;
    // Bounds the loop, which would otherwise run forever if the open kept failing.
    ASSERT_LT(n, 200);
  }
  EXPECT_NE(RdbOpen("select b.y, k from a, b"), nullptr);
}

TEST_F(QueryOpenTest, CompiledConditions) {
  const std::string text =
      R"(select * from a, b where k = "1" and x MATCHES "a b" Or y <= k and t != "" AND )";
  RdbPtr rdb = RdbOpen(text);
  ASSERT_NE(rdb, nullptr);
  SqlPtr sql = SqlCompile(*rdb, text);
  ASSERT_NE(sql, nullptr);
  ASSERT_EQ(sql->conditionCount, 4);
  struct Expected {
    int op;
    ColumnRef left;
    // A literal is held without its quotes; a column operand keeps its name as written.
    std::string_view value;
    ColumnRef right;
    // The word that follows the condition, 1 for "or" and 0 for "and": "Or" stands after the
    // second condition, so that one holds the 1, not the third. The closing "AND" adds no fifth
    // condition.
    int connective;
  } expected[] = {
      {kOpEqual, {0, 0}, "1", {}, 0},
      {kOpMatches, {0, 1}, "a b", {}, 1},
      {kOpLessEqual, {1, 1}, "k", {0, 0}, 0},
      {kOpNotEqual, {0, 2}, "", {}, 0},
  };
  for (int i = 0; i < 4; ++i) {
    const Condition& c = sql->conditions[i];
    EXPECT_EQ(c.op, expected[i].op) << i;
    EXPECT_EQ(c.left, expected[i].left) << i;
    EXPECT_EQ(c.valueView(), expected[i].value) << i;
    EXPECT_EQ(c.right, expected[i].right) << i;
    EXPECT_EQ(c.connective, expected[i].connective) << i;
  }
}

TEST_F(QueryOpenTest, RefusedConditionsAndSortKeys) {
  // All of these texts open, as the ASSERT in the loop demands, so each refusal comes from
  // SqlCompile and not from RdbOpen.
  const char* refused[] = {
      R"(select * from a where t = 5)",                // time value not quoted
      R"(select * from a where t = k)",                // never a column for a time column
      R"(select * from a where k = nosuch)",           // char value that names no column
      R"(select * from a where k => "1")",             // unknown operator
      R"(select * from a where k = "1" xor x = "2")",  // unknown connective
      R"(select * from a where q = "1")",              // unknown column
      R"(select k from a order by x)",                 // sort column not delivered
      R"(select k from a order by q)",
      // The WHERE stops before the whole condition was read.
      R"(select * from a where k = "1" and select = "2")",
      R"(select * from a where k = "1" and by = "2")",
      R"(select * from a where = "1")",
      R"(select * from a where k = "1" and order = "2" order by k)",
      R"(select * from a where k = "1" and order matches "2" order by k)",
      R"(select * from a where k = "1" and order="2" order by k)",
  };
  for (const char* text : refused) {
    RdbPtr rdb = RdbOpen(text);
    ASSERT_NE(rdb, nullptr) << text;
    EXPECT_EQ(SqlCompile(*rdb, text), nullptr) << text;
  }
  // Clauses may come in another order, a column may be compared with itself, an empty WHERE is no
  // condition, and words between "order" and "by" are passed over.
  const char* accepted[] = {
      R"(select * from a order by x desc, k)",
      R"(select k, x from a where x = "1" order by x)",
      R"(select k where k = "1" from a)",
      R"(from a select k,x where k = k)",
      R"(select * from a where)",
      R"(select * from a where k = "1" order x by k)",
      R"(select * from a where k = "1" ORDER   BY k)",
  };
  for (const char* text : accepted) {
    RdbPtr rdb = RdbOpen(text);
    ASSERT_NE(rdb, nullptr) << text;
    EXPECT_NE(SqlCompile(*rdb, text), nullptr) << text;
  }
}

TEST_F(QueryOpenTest, CompileReleasesEverythingWhenMemoryRunsOut) {
  const std::string text = R"(select x, k from a, b where x = y and k > "1" order by k desc)";
  // Opened before the switch is armed, so that n counts the allocations of the compile alone.
  RdbPtr rdb = RdbOpen(text);
  ASSERT_NE(rdb, nullptr);
  long n = 1;
  for (;; ++n) {
    AllocFailureSwitch::Arm(n);
    SqlPtr sql = SqlCompile(*rdb, text);
    AllocFailureSwitch::Disarm();
    if (sql != nullptr) break;
    ASSERT_LT(n, 100);
  }
  EXPECT_GT(n, 5);  // the record, the conditions, two values, the sort arrays
}

// Positions count from 0 in the select list: y is 0, a.k is 1, x is 2, so "x desc, k, b.y D" gives
// 2, 1, 0. Keys match by resolved column and not by spelling: "k" finds "a.k" and "b.y" finds "y".
TEST_F(QueryOpenTest, SortKeysArePositionsAmongResultColumns) {
  const std::string text = "select y, a.k, x from a, b order by x desc, k, b.y D";
  RdbPtr rdb = RdbOpen(text);
  ASSERT_NE(rdb, nullptr);
  SqlPtr sql = SqlCompile(*rdb, text);
  ASSERT_NE(sql, nullptr);
  ASSERT_EQ(sql->orderCount, 3);
  EXPECT_EQ(std::vector<int>(sql->orderKeys.begin(), sql->orderKeys.end()),
            (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(std::vector<int>(sql->descending.begin(), sql->descending.end()),
            (std::vector<int>{1, 0, 1}));
}

// A text without WHERE counts as whole, and so do trailing blanks or a trailing connective. Even a
// valid ORDER BY after the condition gives false, since the WHERE then stops short of the end of
// the text.
TEST_F(QueryOpenTest, WhereReachesEndOnlyWhenTheConditionIsReadWhole) {
  struct Case {
    const char* text;
    bool whole;
  } cases[] = {
      {R"(select * from a where k = "1" and x = "2")", true},
      {R"(select * from a where k = "1" and)", true},
      {R"(select * from a where k = "1"   )", true},
      {R"(select * from a)", true},
      {R"(select * from a where)", true},
      {R"(from a select k,x where k = "1")", true},
      {R"(select * from a where k = "1" and select = "2")", false},
      {R"(select * from a where k = "1" and FROM = "2")", false},
      {R"(select * from a where k = "1" order by k)", false},
      {R"(select * from a where = "1")", false},
      {R"(select * from a where k = "1)", false},  // does not parse
  };
  for (const Case& c : cases) EXPECT_EQ(WhereReachesEnd(c.text), c.whole) << c.text;
}

TEST_F(QueryOpenTest, ResultLayoutDescribesTheDeliveredRow) {
  RdbPtr rdb = RdbOpen("select d.ir/c.k, t from a, d.ir/c");
  ASSERT_NE(rdb, nullptr);
  // A stale error code, so that the zero expected below proves the build resets it.
  QueryEngine().queryError = 77;
  ResultLayoutPtr layout = ResultLayoutBuild(*rdb);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(QueryEngine().queryError, 0);
  EXPECT_EQ(layout->rowCount, 0);
  // 4 bytes of k plus 6 of t; only the selected columns count, not the whole rows of the tables.
  EXPECT_EQ(layout->rowLength, 10);
  ASSERT_EQ(layout->columnCount, 2);
  // Columns follow the select list, so d.ir/c comes first although a is the first table in the
  // from list.
  EXPECT_EQ(layout->columns[0].tableNameView(), "d.ir/c");
  EXPECT_EQ(layout->columns[0].columnNameView(), "k");
  EXPECT_EQ(layout->columns[0].type, kTypeChar);
  EXPECT_EQ(layout->columns[0].length, 4);
  EXPECT_EQ(layout->columns[1].tableNameView(), "a");
  EXPECT_EQ(layout->columns[1].columnNameView(), "t");
  EXPECT_EQ(layout->columns[1].type, kTypeTime);
  EXPECT_EQ(layout->columns[1].length, 6);

  // The first allocation succeeds and the second fails, so the build breaks off when it is already
  // partly done.
  AllocFailureSwitch::Arm(2);
  EXPECT_EQ(ResultLayoutBuild(*rdb), nullptr);
  AllocFailureSwitch::Disarm();
  // The successful build left 0 here, so this code can only come from the failed one.
  EXPECT_EQ(QueryEngine().queryError, status::kNoMemory);
}

}  // namespace
}  // namespace velm
