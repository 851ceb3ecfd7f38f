// Equality joins through hash tables: the same rows in the same order as the
// nested loop, for two and three tables, further conditions, "or", fields of
// every type; one hash table per entry and fetch; and the nested loop again
// when memory is short.
#include "query/hash_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/page_alloc.h"
#include "common/run_options.h"
#include "query/cursor.h"
#include "query/query_state.h"
#include "tests/query/query_fixture.h"

namespace velm {
namespace {

using testing::CreateTable;
using testing::FetchAll;
using testing::Fetched;
using testing::MakeTable;
using testing::Row;
using testing::ScopedTempDir;
using testing::ShowRow;
using V = std::vector<std::string>;

class HashJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Options();
    // a: the outer table of most joins.  bn is a bin(3) field.
    CreateTable("a", {{"k", kTypeChar, 2}, {"x", kTypeChar, 3}, {"bn", kTypeBin, 3}}, {},
                {{"1", "p", "p"},
                 {"2", "q", "q"},
                 {"1", "r", "pq"},
                 {"3", "", ""},
                 {"2", "p", "xyz"},
                 {"9", "zz", "zz"}});
    // b: record 6 is freed again; bn is a bin(4) field (record 3 holds a
    // zero byte between two letters), t a time field.
    {
      OpenTable b = MakeTable("b", {{"y", kTypeChar, 3},
                                    {"w", kTypeChar, 3},
                                    {"k", kTypeChar, 2},
                                    {"bn", kTypeBin, 4},
                                    {"t", kTypeTime, 6}});
      ASSERT_NE(b, nullptr);
      const std::vector<std::vector<std::string_view>> rows = {
          {"q", "w0", "1", "p", "p"},       {"p", "w1", "1", "q", "q"},
          {"r", "w2", "2", "pq", "000000"}, {"p", "w3", "2", std::string_view("p\0q", 3), "p"},
          {"", "w4", "3", "", ""},          {"p", "w5", "2", "xyz", "zz"},
          {"x", "w6", "1", "r", "r"},       {"q", "w7", "2", "zz", "q"},
      };
      for (const auto& values : rows) {
        std::int32_t number = -1;
        ASSERT_EQ(RowInsert(*b, Row(*b, values), &number), 0);
      }
      ASSERT_EQ(RowDelete(*b, Row(*b, rows[6]), 6), 0);
    }
    CreateTable("c", {{"w", kTypeChar, 3}, {"n", kTypeChar, 2}}, {},
                {{"w3", "c0"}, {"w1", "c1"}, {"w3", "c2"}, {"w7", "c3"}, {"", "c4"}});
    CreateTable("e", {{"y", kTypeChar, 3}}, {}, {});
    CreateTable("d", {{"k", kTypeChar, 2}, {"p", kTypeChar, 2}}, {},
                {{"1", "z"}, {"2", ""}, {"2", "2"}});
  }
  void TearDown() override {
    AllocFailureSwitch::Disarm();
    CursorReset();
    SetRunOptions(saved_);
  }

  void SetHashJoin(bool on, std::size_t memory = kDefaultHashJoinMemory) {
    RunOptions options = saved_;
    options.hashJoin = on;
    options.hashJoinMemory = memory;
    SetRunOptions(options);
  }

  // Fetches every row of the query with the hash join on or off.
  Fetched Fetch(const std::string& text, bool on, std::size_t memory = kDefaultHashJoinMemory) {
    SetHashJoin(on, memory);
    return FetchAll(text);
  }

  RunOptions saved_;
  ScopedTempDir dir_;
};

TEST_F(HashJoinTest, SameRowsInTheSameOrderAsTheNestedLoop) {
  struct Case {
    std::string text;
    int hashed;  // entries read from a hash table
  } cases[] = {
      {"select a.x, b.w from a, b where a.x = b.y", 1},
      // A literal places b first: a is the inner table.
      {R"(select a.x, b.w from a, b where b.w != "w1" and a.x = b.y)", 1},
      {R"(select a.k, b.w from a, b where a.k = "1" and a.x = b.y)", 1},
      // Further conditions on the inner entry: a join that is no equality, a
      // literal that drives the inner entry.
      {"select a.k, b.w from a, b where a.x = b.y and a.k < b.w", 1},
      {R"(select a.k, b.w from a, b where a.k != "3" and b.w > "w1" and a.x = b.y)", 1},
      // Two key columns.
      {"select a.x, b.w from a, b where a.x = b.y and b.k = a.k", 1},
      // Three tables in a chain, written both ways round.
      {"select a.x, b.w, c.n from a, b, c where a.x = b.y and b.w = c.w", 2},
      {"select c.n, b.w, a.x from c, b, a where c.w = b.w and b.y = a.x", 2},
      // Char fields against bin and time fields, either one inside.
      {"select a.k, b.w from a, b where b.y = a.bn", 1},
      {"select a.k, b.w from b, a where b.y = a.bn", 1},
      {"select a.k, b.w from a, b where a.x = b.t", 1},
      {"select a.x, b.w from b, a where a.x = b.t", 1},
      // "or": the group with the join reads b from a hash table.
      {R"(select a.k, b.w from a, b where a.x = b.y or a.k = "9")", 1},
      {R"(select a.k, b.w, c.n from a, b, c where a.x = b.y and b.w = c.w or c.n = "c4")", 2},
      // Nothing for the outer rows, or nothing inside.
      {R"(select a.x, b.w from a, b where a.k = "7" and a.x = b.y)", -1},
      {"select a.x from a, e where a.x = e.y", -1},
      // A driving pattern that does not compile ends the fetch with 4.
      {R"(select a.k, b.w from a, b where a.k != "3" and b.w matches "[" and a.x = b.y)", -1},
      // "matches" on the inner entry: an empty pattern stands for the one
      // compiled last, so the records the scan tests count.  For the second
      // row of a with k 2, d's record 1 (empty pattern) is tested after
      // record 0 has compiled "z" and does not match; a hash table would
      // give it after record 2 had compiled "2" for the first row.
      {R"(select a.k, d.p from a, d where a.k = "2" and d.p < "zz" and d.k matches d.p and a.k = d.k)",
       0},
      {"select a.x, b.w from a, b where a.x = b.y and b.w matches a.k", 0},
      // No equality between two tables: the nested loop.
      {"select a.x, b.y from a, b where a.x < b.y", 0},
      {"select a.x, b.y from a, b where a.x > a.k and b.y < b.w", 0},
  };
  for (const Case& c : cases) {
    const Fetched nested = Fetch(c.text, false);
    const Fetched hashed = Fetch(c.text, true);
    EXPECT_EQ(hashed.rows, nested.rows) << c.text;
    EXPECT_EQ(hashed.end, nested.end) << c.text;
    EXPECT_EQ(hashed.hashJoins, c.hashed) << c.text;
    EXPECT_EQ(nested.hashJoins, c.hashed < 0 ? -1 : 0) << c.text;
  }
  EXPECT_EQ(
      Fetch(
          R"(select a.k, d.p from a, d where a.k = "2" and d.p < "zz" and d.k matches d.p and a.k = d.k)",
          true)
          .rows,
      (V{"2|2", "2|2"}));
}

// The rows of a join of char against bin fields, by the comparison's rules:
// the bin field is followed by zero bytes up to its width, the char field's
// text ends at its first zero byte.
TEST_F(HashJoinTest, CharAgainstBinKeysCompareAsTheFieldsDo) {
  // b inside: "p" equals the bin field p\0\0\0, not p\0q\0; "" equals the
  // field of zero bytes; the freed record 6 is never met.
  EXPECT_EQ(Fetch("select a.x, b.w from a, b where a.x = b.bn", true).rows,
            (V{"p|w0", "q|w1", "|w4", "p|w0", "zz|w7"}));
  // a inside: b's bin field is taken as text up to its first zero byte, so
  // p\0q\0 gives p.
  EXPECT_EQ(Fetch("select a.x, b.w from b, a where a.x = b.bn", true).rows,
            (V{"p|w0", "p|w0", "q|w1", "p|w3", "p|w3", "|w4", "zz|w7"}));
}

TEST_F(HashJoinTest, EachEntryBuildsItsTableOncePerFetch) {
  // One outer row or five: the fetch allocates the same blocks.
  long allocations[2];
  int i = 0;
  for (const char* k : {R"(a.k = "3")", R"(a.k != "3")"}) {
    const std::string text = std::string("select a.x, b.w from a, b where ") + k + " and a.x = b.y";
    SetHashJoin(true);
    RdbPtr rdb = RdbOpen(text);
    SqlPtr sql = SqlCompile(*rdb, text);
    std::vector<std::byte> row(static_cast<std::size_t>(RowLength(*rdb)));
    AllocFailureSwitch::Arm(0);  // counts, never fails
    Status s = CursorFirst(*sql, row);
    EXPECT_EQ(CursorHashJoins(), 1) << text;
    while (s == status::kOk) s = CursorNext(row);
    EXPECT_EQ(s, status::kNotFound);
    allocations[i++] = AllocFailureSwitch::count();
  }
  EXPECT_EQ(allocations[0], allocations[1]);
}

TEST_F(HashJoinTest, TheNestedLoopTakesOverWhenMemoryIsShort) {
  const std::string text = "select a.x, b.w, c.n from a, b, c where a.x = b.y and b.w = c.w";
  const Fetched nested = Fetch(text, false);
  ASSERT_FALSE(nested.rows.empty());

  // Room for no table, then for b's alone.
  Fetched none = Fetch(text, true, 0);
  EXPECT_EQ(none.rows, nested.rows);
  EXPECT_EQ(none.hashJoins, 0);
  SetHashJoin(true);
  std::size_t bOnly = 0;
  {
    RdbPtr rdb = RdbOpen(text);
    SqlPtr sql = SqlCompile(*rdb, text);
    std::vector<std::byte> row(static_cast<std::size_t>(RowLength(*rdb)));
    ASSERT_EQ(CursorFirst(*sql, row), 0);
    ASSERT_EQ(CursorHashJoins(), 2);
    const PlanEntry& b = QueryEngine().fetch.plan[1];
    ASSERT_EQ(b.table, 1);
    bOnly = b.hash.table.bytes();
    EXPECT_EQ(QueryEngine().fetch.hashJoinBytes,
              bOnly + QueryEngine().fetch.plan[2].hash.table.bytes());
  }
  Fetched one = Fetch(text, true, bOnly);
  EXPECT_EQ(one.rows, nested.rows);
  EXPECT_EQ(one.hashJoins, 1);

  // Every allocation of the fetch fails in turn: a failure the nested loop
  // would have met too ends the fetch with 2; one while a hash table is
  // built leaves that entry on the nested loop, with the same rows.
  int fellBack = 0;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 1000);
    SetHashJoin(true);
    RdbPtr rdb = RdbOpen(text);
    SqlPtr sql = SqlCompile(*rdb, text);
    std::vector<std::byte> row(static_cast<std::size_t>(RowLength(*rdb)));
    AllocFailureSwitch::Arm(n);
    V rows;
    int hashed = -1;
    Status s = CursorFirst(*sql, row);
    if (s == status::kOk) hashed = CursorHashJoins();
    while (s == status::kOk) {
      rows.push_back(ShowRow(*rdb, row));
      s = CursorNext(row);
    }
    const bool reached = AllocFailureSwitch::count() >= n;
    AllocFailureSwitch::Disarm();
    if (s == status::kNoMemory) {
      EXPECT_TRUE(std::equal(rows.begin(), rows.end(), nested.rows.begin())) << n;
      continue;
    }
    EXPECT_EQ(s, status::kNotFound) << n;
    EXPECT_EQ(rows, nested.rows) << n;
    if (hashed < 2) ++fellBack;
    if (!reached) break;
  }
  EXPECT_GT(fellBack, 0);
}

}  // namespace
}  // namespace velm
