// The row scan: nested-loop joins in their delivered order, mirrored join
// operators, field comparisons of every type, "matches", row assembly and
// the fetch state's life.
#include "query/cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/page_alloc.h"
#include "storage/data_file.h"
#include "tests/query/query_fixture.h"

namespace velm {
namespace {

using testing::CreateTable;
using testing::FetchAll;
using testing::Fetched;
using testing::Rows;
using testing::ScopedTempDir;
using V = std::vector<std::string>;

// "ア" and "イ" in Shift-JIS.
constexpr std::string_view kA = "\x83\x41";
constexpr std::string_view kI = "\x83\x43";

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // p: every column type.
    CreateTable("p",
                {{"id", kTypeChar, 2},
                 {"name", kTypeChar, 4},
                 {"t", kTypeTime, 6},
                 {"d", kTypeDate, 6},
                 {"b", kTypeBin, 4}},
                {{1, {1}}},
                {
                    {"1", "ab", "123456", "240101", std::string_view("A\n\xff\0", 4)},
                    {"2", "abc", "1234", "240229", "\x80"},
                    {"3", "ab ", "000000", "231231", "\xff"},
                    {"4", "", "", "", ""},
                    {"5", kA, "235959", "240101", "B"},
                });
    // a, b, c: small tables to join.
    CreateTable("a", {{"k", kTypeChar, 2}, {"x", kTypeChar, 2}}, {{1, {1}}},
                {{"1", "p"}, {"2", "q"}, {"1", "r"}});
    CreateTable("b", {{"y", kTypeChar, 2}, {"w", kTypeChar, 3}}, {{1, {0}}},
                {{"q", "b0"}, {"p", "b1"}, {"r", "b2"}, {"p", "b3"}});
    CreateTable("c", {{"w", kTypeChar, 3}, {"n", kTypeChar, 2}}, {},
                {{"b3", "c0"}, {"b1", "c1"}, {"b3", "c2"}});
    // s: two columns of one table compared with each other.
    CreateTable("s", {{"u", kTypeChar, 2}, {"v", kTypeChar, 2}}, {},
                {{"a", "b"}, {"b", "b"}, {"c", "b"}});
  }
  void TearDown() override {
    AllocFailureSwitch::Disarm();
    CursorReset();
  }

  ScopedTempDir dir_;
};

TEST_F(CursorTest, FieldComparisonsOfEveryType) {
  struct Case {
    std::string where;
    V ids;
  } cases[] = {
      // char: text up to the first zero byte, unsigned bytes, a proper
      // beginning is smaller, a trailing blank counts.
      {R"(name = "ab")", {"1"}},
      {R"(name < "abc")", {"1", "3", "4"}},
      {R"(name > "ab")", {"2", "3", "5"}},
      {R"(name != "ab")", {"2", "3", "4", "5"}},
      {R"(name = "")", {"4"}},
      {R"(name >= ")" + std::string(kA) + "\"", {"5"}},
      {R"(name <= "ab ")", {"1", "3", "4"}},
      // time and date: the full width against the value filled with zero
      // bytes, so six digits are greater than their four-digit beginning.
      {R"(t = "1234")", {"2"}},
      {R"(t > "1234")", {"1", "5"}},
      {R"(t <= "1234")", {"2", "3", "4"}},
      {R"(d = "240101")", {"1", "5"}},
      {R"(d < "240101")", {"3", "4"}},
      {R"(d >= "2402")", {"2"}},
      // bin: unsigned bytes, full width; a longer value is cut.
      {"b >= \"\x80\"", {"2", "3"}},
      {"b < \"B\"", {"1", "4"}},
      {"b = \"B\"", {"5"}},
      {"b = \"\xff\"", {"3"}},
      // Several conditions, and a connective at the end that changes nothing.
      {R"(name >= "ab" and t != "000000" and)", {"1", "2", "5"}},
      {R"(name >= "ab" and t != "000000" or)", {"1", "2", "5"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rows("select id from p where " + c.where), c.ids) << c.where;
  }
}

TEST_F(CursorTest, LongerValueOfABinColumnIsCutToItsWidth) {
  EXPECT_EQ(Rows(std::string("select id from p where b = \"\x80\0\0\0\x01\"", 34)), V{"2"});
}

TEST_F(CursorTest, Matches) {
  struct Case {
    std::string where;
    V ids;
  } cases[] = {
      {R"(name matches "^ab")", {"1", "2", "3"}},
      {R"(name MATCHES "b$")", {"1"}},
      {"name matches \"" + std::string(kA) + "\"", {"5"}},
      {"name matches \"" + std::string(kI) + "\"", {}},
      // A further "matches" with another pattern: each test compiles its own.
      {R"(name matches "^a" and id matches "[23]")", {"2", "3"}},
      // time and bin fields are matched as text up to their first zero byte.
      {R"(t matches "^1234$")", {"2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rows("select id from p where " + c.where), c.ids) << c.where;
  }
}

TEST_F(CursorTest, DeliveredFieldsAreCutAtTheirFirstZeroByte) {
  RdbPtr rdb = RdbOpen("select b, id, t from p");
  ASSERT_NE(rdb, nullptr);
  SqlPtr sql = SqlCompile(*rdb, "select b, id, t from p");
  ASSERT_NE(sql, nullptr);
  std::vector<std::byte> row(12, std::byte{0x55});
  ASSERT_EQ(CursorFirst(*sql, row), 0);
  std::string bytes(reinterpret_cast<const char*>(row.data()), row.size());
  EXPECT_EQ(bytes, std::string("A\n\xff\0"
                               "1\0"
                               "123456",
                               12));
  ASSERT_EQ(CursorNext(row), 0);
  bytes.assign(reinterpret_cast<const char*>(row.data()), row.size());
  EXPECT_EQ(bytes, std::string("\x80\0\0\0"
                               "2\0"
                               "1234\0\0",
                               12));
}

TEST_F(CursorTest, WithoutConditionsEveryCombinationInNestedOrder) {
  EXPECT_EQ(Rows("select a.x, b.w from a, b"), (V{"p|b0", "p|b1", "p|b2", "p|b3", "q|b0", "q|b1",
                                                  "q|b2", "q|b3", "r|b0", "r|b1", "r|b2", "r|b3"}));
}

TEST_F(CursorTest, JoinsInTheirDeliveredOrder) {
  struct Case {
    std::string text;
    V rows;
  } cases[] = {
      // a outside in record order, b searched for each row of a.
      {"select a.x, w from a, b where a.x = b.y", {"p|b1", "p|b3", "q|b0", "r|b2"}},
      // The literal places b first: a is searched for each row of b.
      {R"(select w, k from a, b where b.w != "b2" and a.x = b.y)", {"b0|2", "b1|1", "b3|1"}},
      // Three tables in a chain; the literal on a comes first.
      {R"(select a.x, b.w, n from a, b, c where a.k = "1" and a.x = b.y and b.w = c.w)",
       {"p|b1|c1", "p|b3|c0", "p|b3|c2"}},
      // The chain written backwards reaches the same combinations through c.
      {R"(select n, b.w, a.x from c, b, a where c.w = b.w and b.y = a.x and a.k = "1")",
       {"c1|b1|p", "c0|b3|p", "c2|b3|p"}},
      // Both tables placed already: the join is tested at the later entry.
      {R"(select a.x, w from a, b where a.k = "1" and b.w < "b3" and b.y = a.x)", {"p|b1", "r|b2"}},
      // Two columns of the same table.
      {"select u from s where u = v", {"b"}},
      {"select u from s where u > v", {"c"}},
      {"select u from s where v > u", {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Rows(c.text), c.rows) << c.text;
}

TEST_F(CursorTest, JoinOperatorsAreMirroredWhenTheRightColumnIsSearched) {
  // b is searched on y with the operator turned round, for every row of a.
  struct Case {
    std::string where;
    V rows;
  } cases[] = {
      {"a.x < b.y", {"p|q", "p|r", "q|r"}},
      {"a.x <= b.y", {"p|q", "p|p", "p|r", "p|p", "q|q", "q|r", "r|r"}},
      {"a.x > b.y", {"q|p", "q|p", "r|q", "r|p", "r|p"}},
      {"a.x >= b.y", {"p|p", "p|p", "q|q", "q|p", "q|p", "r|q", "r|p", "r|r", "r|p"}},
      {"a.x != b.y", {"p|q", "p|r", "q|p", "q|r", "q|p", "r|q", "r|p", "r|p"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rows("select a.x, b.y from a, b where " + c.where), c.rows) << c.where;
  }
  // The same comparison written the other way round delivers the same pairs.
  EXPECT_EQ(Rows("select a.x, b.y from a, b where b.y > a.x"), (V{"p|q", "p|r", "q|r"}));
  // b outside: a is searched with the operator as written.
  EXPECT_EQ(Rows("select a.x, b.y from b, a where a.x > b.y"),
            (V{"r|q", "q|p", "r|p", "q|p", "r|p"}));
}

TEST_F(CursorTest, FetchStateEndsWithTheRows) {
  RdbPtr rdb = RdbOpen(R"(select id from p where name = "abc")");
  ASSERT_NE(rdb, nullptr);
  SqlPtr sql = SqlCompile(*rdb, R"(select id from p where name = "abc")");
  ASSERT_NE(sql, nullptr);
  std::vector<std::byte> row(2);
  EXPECT_EQ(CursorRecordNumber(0), -1);
  EXPECT_EQ(CursorNext(row), status::kFailed);
  ASSERT_EQ(CursorFirst(*sql, row), 0);
  EXPECT_EQ(CursorRecordNumber(0), 1);
  EXPECT_EQ(CursorRecordNumber(1), -1);
  EXPECT_EQ(CursorNext(row), status::kNotFound);
  EXPECT_EQ(CursorRecordNumber(0), -1);
  EXPECT_EQ(CursorNext(row), status::kFailed);
  // CursorFirst starts again from the beginning.
  ASSERT_EQ(CursorFirst(*sql, row), 0);
  EXPECT_EQ(CursorRecordNumber(0), 1);
  // Closing another RDB leaves the fetch alone; closing its own drops it.
  RdbPtr other = RdbOpen("select * from a");
  other.reset();
  EXPECT_EQ(CursorRecordNumber(0), 1);
  // Freeing the compiled query ends its fetch, which refers to its conditions.
  sql.reset();
  EXPECT_EQ(CursorRecordNumber(0), -1);
  EXPECT_EQ(CursorNext(row), status::kFailed);
  sql = SqlCompile(*rdb, R"(select id from p where name = "abc")");
  ASSERT_EQ(CursorFirst(*sql, row), 0);
  rdb.reset();
  EXPECT_EQ(CursorRecordNumber(0), -1);
}

TEST_F(CursorTest, OrQueriesFailInsteadOfDeliveringWrongRows) {
  Fetched fetched = FetchAll(R"(select id from p where name = "ab" or id = "2")");
  EXPECT_EQ(fetched.rows, V{});
  EXPECT_EQ(fetched.end, status::kFailed);
  EXPECT_EQ(CursorRecordNumber(0), -1);
}

TEST_F(CursorTest, MemoryFailureEndsTheFetchWithTwo) {
  const std::string text = "select a.x, w from a, b where a.x = b.y";
  RdbPtr rdb = RdbOpen(text);
  SqlPtr sql = SqlCompile(*rdb, text);
  std::vector<std::byte> row(static_cast<std::size_t>(RowLength(*rdb)));
  bool sawFailure = false;
  for (long n = 1; n < 50; ++n) {
    AllocFailureSwitch::Arm(n);
    Status s = CursorFirst(*sql, row);
    AllocFailureSwitch::Disarm();
    if (s == 0) break;
    EXPECT_EQ(s, status::kNoMemory);
    EXPECT_EQ(CursorRecordNumber(0), -1);
    sawFailure = true;
  }
  EXPECT_TRUE(sawFailure);
  EXPECT_EQ(Rows(text), (V{"p|b1", "p|b3", "q|b0", "r|b2"}));
}

// Deletes every row the query delivers, restarting after each deletion;
// gives the record numbers in the order deleted.
std::vector<int> DeleteAll(const std::string& text, bool resume) {
  std::vector<int> deleted;
  RdbPtr rdb = RdbOpen(text);
  EXPECT_NE(rdb, nullptr);
  SqlPtr sql = SqlCompile(*rdb, text);
  EXPECT_NE(sql, nullptr);
  const QueryTable& table = rdb->tables[0];
  std::vector<std::byte> row(static_cast<std::size_t>(RowLength(*rdb)));
  Status s = CursorFirst(*sql, row);
  while (s == 0) {
    int number = CursorRecordNumber(0);
    EXPECT_EQ(RowDelete(*table.schema, row, number), 0);
    deleted.push_back(number);
    s = resume ? CursorResume(*sql, row) : CursorFirst(*sql, row);
  }
  EXPECT_EQ(s, status::kNotFound);
  return deleted;
}

TEST_F(CursorTest, ResumedDeletionDeletesTheSameRowsInTheSameOrder) {
  struct Case {
    const char* where;
    std::vector<int> deleted;
    V left;
  } cases[] = {
      {R"(x != "q")", {0, 2, 3, 5}, {"2", "4"}},
      {R"(x = "q" and k matches "[24]")", {1, 4}, {"1", "1", "3", "5"}},
      {"", {0, 1, 2, 3, 4, 5}, {}},
      {R"(x = "z")", {}, {"1", "2", "1", "3", "4", "5"}},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("select * from a where ") + c.where;
    for (bool resume : {false, true}) {
      ScopedTempDir copy;
      CreateTable("a", {{"k", kTypeChar, 2}, {"x", kTypeChar, 2}}, {{1, {1}}},
                  {{"1", "p"}, {"2", "q"}, {"1", "r"}, {"3", "p"}, {"4", "q"}, {"5", "s"}});
      EXPECT_EQ(DeleteAll(text, resume), c.deleted) << c.where << " resume " << resume;
      EXPECT_EQ(Rows("select k from a"), c.left) << c.where << " resume " << resume;
    }
  }
}

}  // namespace
}  // namespace velm
