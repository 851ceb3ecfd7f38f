// Keeping every index of a table in step with its rows: a row's keys added
// and removed with undo, and a new index filled.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/page_alloc.h"
#include "index/index_state.h"
#include "table/index_build.h"
#include "table/index_keys.h"
#include "tests/support/test_env.h"
#include "tests/table/row_table.h"

namespace velm {
namespace {

using testing::FaultEnv;
using testing::IndexEntries;
using testing::IndexHolds;
using testing::MakeTable;
using testing::ReadFileBytes;
using testing::Row;
using testing::ScopedTempDir;
using Entries = std::vector<std::pair<std::string, std::int32_t>>;

// Columns a char(2), b char(20), c char(2); index 0 on a (duplicates
// allowed), index 1 on b (unique), index 2 on c (duplicates allowed).
class IndexKeysTest : public ::testing::Test {
 protected:
  Status Add(std::string_view a, std::string_view b, std::string_view c, std::int32_t n) {
    return IndexAddKeys(*table_, Row(*table_, {a, b, c}), n);
  }

  ScopedTempDir dir_;
  OpenTable table_ =
      MakeTable("t", {{"a", kTypeChar, 2}, {"b", kTypeChar, 20}, {"c", kTypeChar, 2}},
                {{1, {0}}, {0, {1}}, {1, {2}}});
};

TEST_F(IndexKeysTest, AddsTheKeyToEveryIndex) {
  ASSERT_EQ(Add("x", "k", "z", 0), 0);
  ASSERT_EQ(Add("y", "m", "", 5), 0);
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"x", 0}, {"y", 5}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"k", 0}, {"m", 5}}));
  EXPECT_EQ(IndexEntries(*table_, 2), (Entries{{"", 5}, {"z", 0}}));
  EXPECT_EQ(IndexLayer().lastError, 0);
}

TEST_F(IndexKeysTest, DuplicateInTheMiddleIndexIsUndone) {
  ASSERT_EQ(Add("x", "k", "z", 0), 0);
  EXPECT_EQ(Add("y", "k", "w", 1), status::kDuplicateKey);
  EXPECT_EQ(IndexLayer().lastError, status::kDuplicateKey);
  EXPECT_FALSE(IndexHolds(*table_, 0, "y", 1));  // received, then removed
  EXPECT_FALSE(IndexHolds(*table_, 2, "w", 1));  // never reached
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"x", 0}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"k", 0}}));
  EXPECT_EQ(IndexEntries(*table_, 2), (Entries{{"z", 0}}));
}

TEST_F(IndexKeysTest, IndexFileFailureIsUndoneAndReported) {
  // 34 entries of 20-byte keys (29 bytes each) fill index 1's root to 986
  // bytes; the 35th makes it split, and the split writes a new block.
  for (int i = 0; i < 34; ++i) {
    std::string b(20, static_cast<char>('A' + i));
    ASSERT_EQ(Add("a", b, "c", i), 0);
  }
  Status s;
  {
    FaultEnv env;
    env.writeLimit = 0;
    ScopedEnv scoped(&env);
    s = Add("q", std::string(20, 'z'), "r", 40);
  }
  EXPECT_EQ(s, status::kIndexWrite);
  EXPECT_EQ(IndexLayer().lastError, status::kIndexWrite);
  EXPECT_FALSE(IndexHolds(*table_, 0, "q", 40));
  EXPECT_FALSE(IndexHolds(*table_, 2, "r", 40));
}

TEST_F(IndexKeysTest, RemovingKeysThatWereNeverAddedSucceeds) {
  ASSERT_EQ(Add("x", "k", "z", 0), 0);
  EXPECT_EQ(IndexRemoveKeys(*table_, Row(*table_, {"p", "q", "r"}), 3), 0);
  EXPECT_EQ(IndexRemoveKeys(*table_, Row(*table_, {"q", "m", "x"}), 0), 0);  // other keys
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"x", 0}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"k", 0}}));
}

TEST_F(IndexKeysTest, RemovingOneOfTwoEqualKeysLeavesTheOther) {
  ASSERT_EQ(Add("x", "k", "z", 0), 0);
  ASSERT_EQ(Add("x", "m", "z", 1), 0);
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"x", 0}, {"x", 1}}));
  EXPECT_EQ(IndexRemoveKeys(*table_, Row(*table_, {"x", "k", "z"}), 0), 0);
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"x", 1}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"m", 1}}));
  EXPECT_EQ(IndexEntries(*table_, 2), (Entries{{"z", 1}}));
}

TEST(IndexKeysNoIndexTest, TableWithoutIndexesNeedsNoKeys) {
  ScopedTempDir dir;
  OpenTable table = MakeTable("t", {{"a", kTypeChar, 2}});
  EXPECT_EQ(IndexAddKeys(*table, Row(*table, {"x"}), 0), 0);
  EXPECT_EQ(IndexRemoveKeys(*table, Row(*table, {"x"}), 0), 0);
}

class IndexBuildTest : public ::testing::Test {
 protected:
  void TearDown() override { AllocFailureSwitch::Disarm(); }
  ScopedTempDir dir_;
};

TEST_F(IndexBuildTest, BuildsAFileThatTheTableOpens) {
  testing::WriteFileBytes("t.ix0", {1, 2, 3});  // an old file is replaced
  IndexBuildFile file = IndexBuildOpen("t.ix0", 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(IndexLayer().lastError, 0);
  EXPECT_EQ(IndexBuildInsert(*file, "b", 1), 0);
  EXPECT_EQ(IndexBuildInsert(*file, "a", 7), 0);
  EXPECT_EQ(IndexBuildInsert(*file, "b", 9), status::kDuplicateKey);
  EXPECT_EQ(IndexLayer().lastError, status::kDuplicateKey);
  EXPECT_EQ(IndexBuildInsert(*file, std::string(99, 'x'), 2), 0);
  EXPECT_EQ(IndexBuildInsert(*file, std::string(100, 'y'), 3), status::kKeyTooLong);
  EXPECT_EQ(IndexLayer().lastError, status::kKeyTooLong);
  EXPECT_EQ(IndexBuildClose(std::move(file)), 0);

  // An index file of three entries, root only: 1030 bytes.
  EXPECT_EQ(ReadFileBytes("t.ix0").size(), 1030u);
  testing::WriteSchemaFile("t", {{"k", kTypeChar, 99}}, {{0, {0}}});
  testing::WriteFileBytes("t.bmp", {99, 0, 1, 0, 0});
  testing::WriteFileBytes("t.dat", std::vector<std::uint8_t>(8 * 99));
  OpenTable table(TableOpen("t"));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(IndexEntries(*table, 0), (Entries{{"a", 7}, {"b", 1}, {std::string(99, 'x'), 2}}));
}

TEST_F(IndexBuildTest, NonUniqueBuildKeepsEqualKeys) {
  IndexBuildFile file = IndexBuildOpen("u.ix3", 1);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(IndexBuildInsert(*file, "b", 1), 0);
  EXPECT_EQ(IndexBuildInsert(*file, "b", 2), 0);
  EXPECT_EQ(IndexBuildClose(std::move(file)), 0);
}

TEST_F(IndexBuildTest, OpenFailures) {
  for (long n : {1L, 2L}) {  // the IndexFile block, the build entry
    SCOPED_TRACE(n);
    AllocFailureSwitch::Arm(n);
    EXPECT_EQ(IndexBuildOpen("t.ix0", 0), nullptr);
    AllocFailureSwitch::Disarm();
    EXPECT_EQ(IndexLayer().lastError, status::kNoMemory);
  }
  {
    FaultEnv env;
    env.failOpenMatching = "t.ix0";
    ScopedEnv scoped(&env);
    EXPECT_EQ(IndexBuildOpen("t.ix0", 0), nullptr);
  }
  EXPECT_EQ(IndexLayer().lastError, status::kIndexOpenClose);
  // The build entry went with the failed open; a new build starts cleanly.
  IndexBuildFile file = IndexBuildOpen("t.ix0", 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(IndexBuildInsert(*file, "a", 0), 0);
  EXPECT_EQ(IndexBuildClose(std::move(file)), 0);
}

TEST_F(IndexBuildTest, CloseFailureIsReported) {
  IndexBuildFile file = IndexBuildOpen("t.ix0", 0);
  ASSERT_NE(file, nullptr);
  // The new key changes the root, so the header must be written.
  ASSERT_EQ(IndexBuildInsert(*file, "k", 0), status::kOk);
  FaultEnv env;
  env.writeLimit = 0;
  ScopedEnv scoped(&env);
  EXPECT_EQ(IndexBuildClose(std::move(file)), status::kIndexWrite);
  EXPECT_EQ(IndexLayer().lastError, status::kIndexWrite);
}

}  // namespace
}  // namespace velm
