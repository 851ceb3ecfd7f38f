// OR mode: grouping at "or", the merge of the groups' combinations by their
// record numbers, each combination once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/cursor.h"
#include "tests/query/query_fixture.h"

namespace velm {
namespace {

using testing::CreateTable;
using testing::FetchAll;
using testing::Rows;
using testing::ScopedTempDir;
using V = std::vector<std::string>;

class UnionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records 0 to 9 (id the record number): a is "1" in records 2 and 5;
    // b is "2" in 5 and 7 and "9" in 0; c is "3" in 1 and 7.  b is indexed,
    // so its key order differs from the record order.
    std::vector<std::vector<std::string_view>> rows;
    static const char* ids[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    for (int r = 0; r < 10; ++r) {
      rows.push_back({ids[r], (r == 2 || r == 5) ? "1" : "0",
                      (r == 5 || r == 7) ? "2" : (r == 0 ? "9" : "0"),
                      (r == 1 || r == 7) ? "3" : "0"});
    }
    CreateTable(
        "u", {{"id", kTypeChar, 2}, {"a", kTypeChar, 1}, {"b", kTypeChar, 1}, {"c", kTypeChar, 1}},
        {{1, {2}}}, rows);
    CreateTable("x", {{"v", kTypeChar, 2}}, {{1, {0}}}, {{"q"}, {"p"}});
    CreateTable("y", {{"v", kTypeChar, 2}}, {}, {{"p"}, {"q"}, {"r"}});
  }
  void TearDown() override { CursorReset(); }

  ScopedTempDir dir_;
};

TEST_F(UnionTest, OneTableInRecordOrderEachRowOnce) {
  struct Case {
    std::string where;
    V ids;
  } cases[] = {
      {R"(a = "1" or b = "2")", {"2", "5", "7"}},
      // "and" binds closer than "or".
      {R"(a = "1" and b = "2" or c = "3")", {"1", "5", "7"}},
      {R"(a = "1" or b = "2" and c = "3")", {"2", "5", "7"}},
      {R"(c = "3" or a = "1" or b = "2")", {"1", "2", "5", "7"}},
      // The indexed column is read in record order under "or" ...
      {R"(a = "1" or b > "1")", {"0", "2", "5", "7"}},
      {R"(b > "1" or b > "1")", {"0", "5", "7"}},
      {R"(a = "7" or c = "7")", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rows("select id from u where " + c.where), c.ids) << c.where;
  }
  // ... and in key order without it.
  EXPECT_EQ(Rows(R"(select id from u where b > "1")"), (V{"5", "7", "0"}));
}

TEST_F(UnionTest, RecordNumbersOfTheDeliveredCombination) {
  const std::string text = R"(select id from u where b = "2" or a = "1")";
  RdbPtr rdb = RdbOpen(text);
  SqlPtr sql = SqlCompile(*rdb, text);
  std::vector<std::byte> row(static_cast<std::size_t>(RowLength(*rdb)));
  std::vector<int> numbers;
  Status s = CursorFirst(*sql, row);
  for (; s == 0; s = CursorNext(row)) numbers.push_back(CursorRecordNumber(0));
  EXPECT_EQ(s, status::kNotFound);
  EXPECT_EQ(numbers, (std::vector<int>{2, 5, 7}));
  EXPECT_EQ(CursorRecordNumber(0), -1);
  EXPECT_EQ(CursorNext(row), status::kFailed);  // the fetch state is gone
}

TEST_F(UnionTest, TwoTablesMergedByRecordNumbersInTableOrder) {
  // Group 1 pairs equal values; group 2 pairs every x with y's "r".
  EXPECT_EQ(Rows(R"(select x.v, y.v from x, y where x.v = y.v or y.v = "r")"),
            (V{"q|q", "q|r", "p|p", "p|r"}));
  // A pair that both groups hold is delivered once.
  EXPECT_EQ(Rows(R"(select x.v, y.v from x, y where x.v = y.v or x.v = "p")"),
            (V{"q|q", "p|p", "p|q", "p|r"}));
}

}  // namespace
}  // namespace velm
