/*
 * Checks searching and stepping through a table's indexes against rows whose place in key order is
 * known. The fixture inserts five rows, each tagged in column u with its insertion number, so a
 * result can be told by its tag even when keys are equal. IndexLocate sets the position, and
 * IndexNextEqual carries on from there into the same row buffer. Later tests build their own
 * tables for empty indexes, prefix statuses and failed reads.
 */
#include "table/index_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/env.h"
#include "index/index_state.h"
#include "storage/data_file.h"
#include "table/row_ops.h"
#include "tests/support/test_env.h"
#include "tests/table/row_table.h"

namespace velm {
namespace {

using testing::MakeTable;
using testing::Row;
using testing::ScopedTempDir;

// Reads of one descriptor fail.
class ReadFaultEnv : public EnvWrapper {
 public:
  explicit ReadFaultEnv(int fd) : EnvWrapper(), fd_(fd) {}
  std::int64_t Read(int fd, std::span<std::byte> buf) override {
    return fd == fd_ ? -1 : EnvWrapper::Read(fd, buf);
  }
  std::int64_t ReadAt(int fd, std::int64_t offset, std::span<std::byte> buf) override {
    return fd == fd_ ? -1 : EnvWrapper::ReadAt(fd, offset, buf);
  }

 private:
  int fd_;
};

std::string Field(const TableSchema& schema, std::span<const std::byte> row, int column) {
  const ColumnDef& c = *schema.columns[column];
  const char* p = reinterpret_cast<const char*>(row.data()) + c.offset;
  // Stops at the first zero byte or at the column's width: a value such as "bbbbb" fills its
  // char(5) and has no terminator of its own.
  return std::string(p, strnlen(p, static_cast<std::size_t>(c.length)));
}

// Columns k char(5) (index 0, equal keys allowed), u char(5) (index 1,
// unique), m char(5); index 2 over (k, m), equal keys allowed.
class IndexLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These become records 0 to 4, and the key order of index 0 is aa (1), ab (0), ab (4), abc
    // (2), b (3).
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"ab", "x"}, {"aa", "y"}, {"abc", "z"}, {"b", "w"}, {"ab", "q"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::int32_t n = -1;
      std::string u = "uuuu" + std::to_string(i);
      ASSERT_EQ(RowInsert(*table_, Row(*table_, {rows[i].first, u, rows[i].second}), &n), 0);
    }
  }

  // The u field (record tag) of every row the search delivers.
  std::vector<std::string> Search(int n, std::string_view value, Status* first) {
    std::vector<std::string> out;
    *first = IndexLocate(*table_, n, value, row_);
    if (*first != status::kCompareEqual) return out;
    // IndexLocate has already put the first match in row_, so it is taken before the first step.
    do out.push_back(Field(*table_, row_, 1));
    while (IndexNextEqual(*table_, row_) == status::kCompareEqual);
    return out;
  }

  // Declared before table_, so the directory exists when the table files are made and is removed
  // only after the table is destroyed.
  ScopedTempDir dir_;
  OpenTable table_ = MakeTable("t", {{"k", kTypeChar, 5}, {"u", kTypeChar, 5}, {"m", kTypeChar, 5}},
                               {{1, {0}}, {0, {1}}, {1, {0, 2}}});
  std::vector<std::byte> row_ = std::vector<std::byte>(15);
};

// Index 2 sorts the two "ab" rows by m, so "q" (uuuu4) comes before "x" (uuuu0), the reverse of
// index 0.
TEST_F(IndexLookupTest, SearchDeliversEveryEntryBeginningWithTheValueInKeyOrder) {
  Status first;
  EXPECT_EQ(Search(0, "ab", &first), (std::vector<std::string>{"uuuu0", "uuuu4", "uuuu2"}));
  EXPECT_EQ(first, status::kCompareEqual);
  // Over two columns the value falls on the first one; the second is free.
  EXPECT_EQ(Search(2, "ab", &first), (std::vector<std::string>{"uuuu4", "uuuu0", "uuuu2"}));
  EXPECT_EQ(Search(0, "aa", &first), (std::vector<std::string>{"uuuu1"}));
  // A value filling the key of an index with equal keys starts at the first
  // of them, past the smaller key "b" before them.
  for (int i = 0; i < 3; ++i) {
    std::int32_t n = -1;
    std::string second = "v";
    second += std::to_string(i);
    ASSERT_EQ(RowInsert(*table_, Row(*table_, {"bbbbb", second, ""}), &n), 0);
  }
  // The expected order is read from the index itself, so the test assumes nothing about how equal
  // keys are arranged.
  std::vector<std::string> inIndexOrder;
  for (const auto& [key, number] : testing::IndexEntries(*table_, 0)) {
    if (key != "bbbbb") continue;
    std::string second = "v";
    // The fixture used records 0 to 4, so the new rows are 5, 6 and 7 and map back to v0, v1 and
    // v2.
    second += std::to_string(number - 5);
    inIndexOrder.push_back(second);
  }
  ASSERT_EQ(inIndexOrder.size(), 3u);
  EXPECT_EQ(Search(0, "bbbbb", &first), inIndexOrder);
}

TEST_F(IndexLookupTest, SearchWithoutMatchGivesTheGreaterRowOrNothing) {
  // "ac" lies between "abc" and "b": no key begins with it, and the row of the next greater key is
  // delivered. "c" is past the last key, so there is no row to give.
  EXPECT_EQ(IndexLocate(*table_, 0, "ac", row_), status::kCompareLess);
  EXPECT_EQ(Field(*table_, row_, 1), "uuuu3");  // the row of 'b'
  EXPECT_EQ(IndexNextEqual(*table_, row_), status::kNotFound);
  EXPECT_EQ(IndexLocate(*table_, 0, "c", row_), status::kNotFound);
  EXPECT_EQ(IndexNextEqual(*table_, row_), status::kNotFound);
}

TEST_F(IndexLookupTest, UniqueFullWidthSearchEndsAfterOneRow) {
  EXPECT_EQ(IndexLocate(*table_, 1, "uuuu3", row_), status::kCompareEqual);
  EXPECT_EQ(Field(*table_, row_, 0), "b");
  EXPECT_EQ(IndexNextEqual(*table_, row_), status::kNotFound);
  EXPECT_EQ(IndexLocate(*table_, 1, "uuuu9", row_), status::kNotFound);
  // A value longer than the key is cut to its width.
  EXPECT_EQ(IndexLocate(*table_, 1, "uuuu2zz", row_), status::kCompareEqual);
  EXPECT_EQ(Field(*table_, row_, 0), "abc");
}

TEST_F(IndexLookupTest, BadIndexNumberOrEmptyValueIsASyntaxError) {
  for (int n : {-1, 3}) EXPECT_EQ(IndexLocate(*table_, n, "ab", row_), status::kSyntax) << n;
  EXPECT_EQ(IndexLocate(*table_, 0, "", row_), status::kSyntax);
  EXPECT_EQ(IndexNextEqual(*table_, row_), status::kNotFound);
}

TEST_F(IndexLookupTest, StepsWalkTheIndexBothWays) {
  IndexHandle& index = *table_->handle->indexHandles[0];
  ASSERT_EQ(RunIndexStep([&] { BtreeFirst(index.file); }), 0);
  std::vector<std::string> keys;
  while (IndexNextRow(*table_, 0, row_) == status::kOk) keys.push_back(Field(*table_, row_, 0));
  EXPECT_EQ(keys, (std::vector<std::string>{"aa", "ab", "ab", "abc", "b"}));
  // Running off the end left the position past the last entry, so one step back gives "b" again.
  EXPECT_EQ(IndexPrevRow(*table_, 0, row_), status::kOk);
  EXPECT_EQ(Field(*table_, row_, 0), "b");
  // row_ is both the key to look for and the buffer the fetch fills; u starts empty here, so uuuu2
  // must come from the record.
  std::copy_n(Row(*table_, {"abc", "", ""}).begin(), 15, row_.begin());
  EXPECT_EQ(KeyFindExact(*table_, 0, row_), status::kOk);
  EXPECT_EQ(index.entry.recordNumber, 2);
  EXPECT_EQ(KeyFetchExact(*table_, 0, row_), status::kOk);
  EXPECT_EQ(Field(*table_, row_, 1), "uuuu2");
  std::copy_n(Row(*table_, {"abd", "", ""}).begin(), 15, row_.begin());
  EXPECT_EQ(KeyFetchExact(*table_, 0, row_), status::kNotFound);
}

TEST(IndexLookupEdges, EmptyIndexHasNoStep) {
  ScopedTempDir dir;
  OpenTable table = MakeTable("e", {{"k", kTypeChar, 5}}, {{1, {0}}});
  EXPECT_EQ(IndexStepNext(*table->handle, 0), status::kNotFound);
  EXPECT_EQ(IndexStepPrev(*table->handle, 0), status::kNotFound);
  EXPECT_EQ(IndexLayer().lastError, status::kNotFound);
}

TEST(IndexLookupEdges, PrefixSearchTellsHowTheNextEntryRelates) {
  struct Case {
    std::vector<std::string> keys;
    Status expected;
    std::string found;
  };
  // Relative to "ab": "abd" begins with it but is longer, "b" is greater, nothing follows "aa",
  // and the last case holds the key itself.
  const std::vector<Case> cases = {
      {{"aa", "abd"}, status::kLocateEqual, "abd"},
      {{"aa", "b"}, status::kLocateLess, "b"},
      {{"aa"}, status::kLocateGreater, ""},
      {{"aa", "ab"}, status::kOk, "ab"},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    OpenTable table = MakeTable("p", {{"k", kTypeChar, 5}}, {{1, {0}}});
    for (const std::string& k : c.keys) {
      std::int32_t n = -1;
      ASSERT_EQ(RowInsert(*table, Row(*table, {k}), &n), 0);
    }
    EXPECT_EQ(IndexFindPrefix(*table->handle, 0, "ab"), c.expected) << c.found;
    std::vector<std::byte> out(5);
    EXPECT_EQ(KeyFindPrefix(*table, 0, Row(*table, {"ab"}), out), c.expected);
    if (!c.found.empty()) {
      EXPECT_EQ(Field(*table, out, 0), c.found);
    }
  }
}

// An index entry that names a freed record: the search reports the failed
// read instead of delivering what the row buffer held.
TEST_F(IndexLookupTest, EntryOfAFreedRecordIsReported) {
  // Frees only the data record; the index entries still name record 0, the first "ab" entry in
  // index 0.
  ASSERT_EQ(DataFreeRecord(table_->handle->dataFiles, 0), 0);
  EXPECT_EQ(IndexLocate(*table_, 0, "ab", row_), status::kNotFound);
  EXPECT_EQ(IndexNextEqual(*table_, row_), status::kNotFound);
  EXPECT_EQ(IndexLocate(*table_, 1, "uuuu0", row_), status::kNotFound);
  // The row after it is still found, and the freed one stops the walk.
  ASSERT_EQ(DataFreeRecord(table_->handle->dataFiles, 4), 0);
  EXPECT_EQ(IndexLocate(*table_, 2, "abc", row_), status::kCompareEqual);
  EXPECT_EQ(Field(*table_, row_, 1), "uuuu2");
}

// A failed read of the index on the prefix path is reported, not taken for
// an empty result.
TEST(IndexLookupEdges, IndexReadFailureOnThePrefixPathIsPassedOn) {
  ScopedTempDir dir;
  {
    // Destroyed at the end of the block; the search below runs on a newly opened table and must
    // read the index file to meet the fault.
    OpenTable table = MakeTable("f", {{"k", kTypeChar, 40}}, {{1, {0}}});
    for (int i = 0; i < 200; ++i) {
      std::int32_t n = -1;
      ASSERT_EQ(
          RowInsert(*table, Row(*table, {std::string(30, 'a') + std::to_string(1000 + i)}), &n), 0);
    }
  }
  OpenTable table(TableOpen("f"));
  ASSERT_NE(table, nullptr);
  std::vector<std::byte> row(40);
  ReadFaultEnv env(table->handle->indexHandles[0]->file.descriptor.fd());
  Status s;
  {
    ScopedEnv scoped(&env);
    // The value is 33 characters of a 40-byte key, so it is a prefix; it matches the ten keys
    // ending in 1150 to 1159.
    s = IndexLocate(*table, 0, std::string(30, 'a') + "115", row);
  }
  EXPECT_EQ(s, status::kIndexRead);
  EXPECT_EQ(IndexLayer().lastError, status::kIndexRead);
  // The same table finds the row once the fault is lifted, so a failed read does not block later
  // searches.
  EXPECT_EQ(IndexLocate(*table, 0, std::string(30, 'a') + "115", row), status::kCompareEqual);
}

}  // namespace
}  // namespace velm
