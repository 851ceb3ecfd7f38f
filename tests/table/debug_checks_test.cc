#include "table/debug_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/statement_journal.h"
#include "storage/data_file.h"
#include "storage/file_mirror.h"
#include "table/row_ops.h"
#include "table/table_cache.h"
#include "tests/support/test_env.h"
#include "tests/table/row_table.h"

namespace velm {
namespace {

using testing::MakeTable;
using testing::ReadFileBytes;
using testing::Row;
using testing::ScopedTempDir;
using testing::WriteFileBytes;

// A table whose statement went through passes; a record rewrite still held,
// or an index sound before the statement and holding a stale byte after it,
// aborts the check; an index damaged before the statement is left alone.
TEST(DebugChecksTest, CatchesStaleIndexBytesAndUnwrittenRecords) {
#ifndef VELM_DEBUG_CHECKS
  GTEST_SKIP() << "the checks are compiled in the Debug, sanitizer and fuzz builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedTempDir dir;
  OpenTable table = MakeTable("t", {{"id", kTypeChar, 4}, {"v", kTypeChar, 2}}, {{0, {0}}});
  std::int32_t n = -1;
  {
    StatementJournalScope statement;
    ASSERT_EQ(RowInsert(*table, Row(*table, {"a1", "x"}), &n), 0);
    ASSERT_EQ(TableWriteThrough(*table), 0);
    DebugCheckWrittenTable(*table);  // sound: returns
  }

  // A rewrite held in the file mirror (a table kept by the cache) that no
  // flush wrote.
  if (TheFileMirror().enabled()) {
    StatementJournalScope statement;
    ASSERT_EQ(DataRewriteRecord(table->handle->dataFiles, Row(*table, {"a1", "y"}), n), 0);
    if (TheFileMirror().HasDirty(table->handle->dataFiles.dataDescriptor)) {
      EXPECT_DEATH(DebugCheckWrittenTable(*table), "record rewrites still held");
    }
    ASSERT_EQ(DataFlush(table->handle->dataFiles), 0);
  }

  // A freed record whose bit no flush wrote.
  {
    StatementJournalScope statement;
    ASSERT_EQ(DataFreeRecord(table->handle->dataFiles, n), 0);
    EXPECT_DEATH(DebugCheckWrittenTable(*table), "bitmap changes still unwritten");
    ASSERT_EQ(DataFlush(table->handle->dataFiles), 0);
  }

  // Sound before the statement, damaged after it: the statement's fault.
  DebugCheckBeforeStatement(*table);
  std::vector<std::uint8_t> index = ReadFileBytes("t.ix0");
  ASSERT_GE(index.size(), 1030u);
  index[1000] = 0x5A;  // past the root's one entry
  WriteFileBytes("t.ix0", index);
  EXPECT_DEATH(DebugCheckWrittenTable(*table), "stale bytes");
  // Damaged before the statement already: the damage is the input's.
  DebugCheckBeforeStatement(*table);
  DebugCheckWrittenTable(*table);
#endif
}

}  // namespace
}  // namespace velm
