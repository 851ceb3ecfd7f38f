// The join planner: entry order, driving conditions and candidate indexes.
#include "query/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/query/query_fixture.h"

namespace velm {
namespace {

using testing::CreateTable;
using testing::ScopedTempDir;

// One entry as the test states it: table, index, and its conditions as
// positions in the compiled condition list.
struct Entry {
  int table;
  int index;
  std::vector<int> conditions;
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  os << "{table " << e.table << ", index " << e.index << ", conditions";
  for (int c : e.conditions) os << ' ' << c;
  return os << '}';
}

// a: k, x, z (index 0 on x, index 1 on k, index 2 on k), b: x, y, w (index
// 0 on y), c: y (no index).
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateTable("a", {{"k", kTypeChar, 2}, {"x", kTypeChar, 2}, {"z", kTypeChar, 2}},
                {{1, {1}}, {1, {0, 2}}, {0, {0}}}, {});
    CreateTable("b", {{"x", kTypeChar, 2}, {"y", kTypeChar, 2}, {"w", kTypeChar, 2}}, {{1, {1}}},
                {});
    CreateTable("c", {{"y", kTypeChar, 2}}, {}, {});
  }

  std::vector<Entry> PlanOf(const std::string& text) {
    std::vector<Entry> entries;
    RdbPtr rdb = RdbOpen(text);
    EXPECT_NE(rdb, nullptr) << text;
    if (rdb == nullptr) return entries;
    SqlPtr sql = SqlCompile(*rdb, text);
    EXPECT_NE(sql, nullptr) << text;
    if (sql == nullptr) return entries;
    Plan plan;
    EXPECT_EQ(PlanBuild(*rdb, sql->conditions.span(), &plan), 0);
    for (const PlanEntry& e : plan) {
      Entry shown{e.table, e.index, {}};
      EXPECT_EQ(e.restart, 1);
      EXPECT_EQ(e.recordNumber, -1);
      for (int i = 0; i < e.conditionCount; ++i) {
        shown.conditions.push_back(static_cast<int>(e.conditions[i] - sql->conditions.data()));
      }
      entries.push_back(shown);
    }
    return entries;
  }

  ScopedTempDir dir_;
};

TEST_F(PlanTest, SingleTable) {
  struct Case {
    std::string where;
    std::vector<Entry> plan;
  } cases[] = {
      {"", {{0, -1, {}}}},
      // The indexed condition drives, whatever the order written.
      {R"(z = "1" and x = "2")", {{0, 0, {1, 0}}}},
      // Two indexed conditions: the first written drives; the lowest index
      // number among those on the same first key column is chosen.
      {R"(k = "1" and x = "2")", {{0, 1, {0, 1}}}},
      {R"(z = "1" and k = "3")", {{0, 1, {1, 0}}}},
      // A column against a column of the same table.
      {R"(z = k)", {{0, -1, {0}}}},
  };
  for (const Case& c : cases) {
    std::string text = "select * from a" + (c.where.empty() ? "" : " where " + c.where);
    EXPECT_EQ(PlanOf(text), c.plan) << text;
  }
}

TEST_F(PlanTest, JoinOrder) {
  struct Case {
    std::string text;
    std::vector<Entry> plan;
  } cases[] = {
      // No conditions: table-number order, no index.
      {"select * from a, b, c", {{0, -1, {}}, {1, -1, {}}, {2, -1, {}}}},
      // Indexed literal first, then the join reaches b through its index on y.
      {R"(select * from a, b where a.k = "1" and a.x = b.y)", {{0, 1, {0}}, {1, 0, {1}}}},
      // A join alone: the smaller table number outside, by the index on its
      // own column, the other inside with the condition.
      {R"(select * from a, b where a.x = b.y)", {{0, 0, {}}, {1, 0, {0}}}},
      {R"(select * from a, b where b.y = a.z)", {{0, -1, {}}, {1, 0, {0}}}},
      // Skipped in strict mode until a placed table reaches it.
      {R"(select * from a, b, c where a.k = "1" and b.x = c.y and a.z = b.w)",
       {{0, 1, {0}}, {1, -1, {2}}, {2, -1, {1}}}},
      // Unindexed literals place their tables in the order written; a join
      // of two placed tables goes to the later entry of the two.
      {R"(select * from c, b where y = "1" and b.x = "2" and c.y < b.y)",
       {{0, -1, {0}}, {1, -1, {1, 2}}}},
      // The right table placed, the left not: the left gets the entry, by
      // its own column's index.
      {R"(select * from a, b where b.y = "1" and a.k > b.w)", {{1, 0, {0}}, {0, 1, {1}}}},
      // An unconstrained table comes last.
      {R"(select * from c, a, b where b.y = "1")", {{2, 0, {0}}, {0, -1, {}}, {1, -1, {}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(PlanOf(c.text), c.plan) << c.text;
}

}  // namespace
}  // namespace velm
