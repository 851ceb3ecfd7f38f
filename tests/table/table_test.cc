// Opening, creating and closing a table by name.
#include "table/table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/run_locks.h"
#include "index/index_state.h"
#include "storage/data_file.h"
#include "tests/index/schema_layout.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ReadFileBytes;
using testing::ScopedTempDir;
using testing::WriteFileBytes;
using testing::WriteSchemaFile;

class TableTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
};

TEST_F(TableTest, TableCreateOpenAndClose) {
  // The same bytes as columns a char(10) at 0, b date(6) at 10, c bin(4) at
  // 16; index 0 unique on a, index 1 on (b, a).
  WriteSchemaFile("t", {{"a", kTypeChar, 10}, {"b", kTypeDate, 6}, {"c", kTypeBin, 4}},
                  {{0, {0}}, {1, {1, 0}}});
  WriteFileBytes("t.ix2", Bytes{1, 2, 3});  // stale index of an older table
  TableSchema* created = TableCreate("t");
  ASSERT_NE(created, nullptr);
  ASSERT_NE(created->handle, nullptr);
  EXPECT_EQ(created->handle->recordLength, 20);
  EXPECT_EQ(created->handle->indexCount, 2);
  EXPECT_EQ(TableClose(created), 0);
  EXPECT_EQ(ReadFileBytes("t.bmp"), (Bytes{20, 0, 1, 0, 0}));
  EXPECT_EQ(ReadFileBytes("t.dat"), Bytes(160, 0));
  EXPECT_EQ(ReadFileBytes("t.ix0").size(), 1030u);
  EXPECT_EQ(ReadFileBytes("t.ix1").size(), 1030u);
  EXPECT_FALSE(std::filesystem::exists("t.ix2"));

  TableSchema* opened = TableOpen("t");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->handle->recordLength, 20);
  std::int32_t n;
  ASSERT_EQ(DataInsertRecord(opened->handle->dataFiles, std::vector<std::byte>(20), &n), 0);
  EXPECT_EQ(TableClose(opened), 0);
  EXPECT_EQ(ReadFileBytes("t.bmp"), (Bytes{20, 0, 1, 0, 0x80}));

  // Missing index file: the open fails with the index layer's code.  (The
  // files are taken away as by another program, while this one holds no
  // lock on the table.)
  TheRunLocks().ReleaseAll();
  std::filesystem::remove("t.ix1");
  EXPECT_EQ(TableOpen("t"), nullptr);
  EXPECT_EQ(IndexLayer().lastError, status::kIndexOpenClose);
  // Missing data files: the storage code.
  std::filesystem::remove("t.dat");
  EXPECT_EQ(TableOpen("t"), nullptr);
  EXPECT_EQ(IndexLayer().lastError, status::kOpenFailed);
  EXPECT_EQ(TableOpen("nothing"), nullptr);
  EXPECT_EQ(TableCreate("nothing"), nullptr);

  EXPECT_EQ(TableClose(nullptr), status::kSyntax);
  EXPECT_EQ(IndexLayer().lastError, status::kSyntax);
}

}  // namespace
}  // namespace velm
