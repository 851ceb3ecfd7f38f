/*
 * Exercises inserting, appending, updating and deleting rows on a real table in a temporary
 * directory, and checks after each change that the data file and the indexes still agree. Most
 * tests put rows in through the fixture, run one operation, then compare the raw record bytes and
 * the full entry list of each index with literal values. Record numbers count from 0 and freed
 * numbers are given out again, so the expected numbers depend on the order of the calls before
 * them. Failures come from duplicate keys, refused allocations and an environment that fails
 * writes or finds no free space.
 */
#include "table/row_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/page_alloc.h"
#include "storage/data_file.h"
#include "storage/file_mirror.h"
#include "tests/support/test_env.h"
#include "tests/table/row_table.h"

namespace velm {
namespace {

using testing::IndexEntries;
using testing::MakeTable;
using testing::Row;
using testing::ScopedTempDir;
using Entries = std::vector<std::pair<std::string, std::int32_t>>;

// The bytes come back even when the read fails, so they mean something only when *s is 0. Tests
// that expect a free record ignore the result and check *s alone.
std::string ReadRow(const TableSchema& schema, std::int32_t n, Status* s) {
  std::vector<std::byte> buffer(SchemaRecordLength(&schema));
  *s = DataReadRecord(schema.handle->dataFiles, n, buffer);
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// Columns id char(4) (unique index 0), grp char(2) (index 1, equal keys
// allowed), note char(3) (no index).
class RowOpsTest : public ::testing::Test {
 protected:
  // An armed switch would otherwise carry over into the next test if this one ended early.
  void TearDown() override { AllocFailureSwitch::Disarm(); }

  // Gives the record number that RowInsert stored in n, also when the insert was refused. The
  // start value -1 tells "never set" from record 0.
  std::int32_t Insert(std::string_view id, std::string_view grp, std::string_view note,
                      Status expected = 0) {
    std::int32_t n = -1;
    EXPECT_EQ(RowInsert(*table_, Row(*table_, {id, grp, note}), &n), expected);
    return n;
  }

  // Must stand before table_: members are built in this order and destroyed in reverse, so the
  // directory exists before the table's files are created and outlives the open table.
  ScopedTempDir dir_;
  // In each index the first number is the duplicates flag and the list holds column numbers: {1,
  // {1}} allows equal keys on column 1, grp.
  OpenTable table_ =
      MakeTable("t", {{"id", kTypeChar, 4}, {"grp", kTypeChar, 2}, {"note", kTypeChar, 3}},
                {{0, {0}}, {1, {1}}});
};

TEST_F(RowOpsTest, InsertStoresTheRecordAndEveryKey) {
  EXPECT_EQ(Insert("a", "g", "n1"), 0);
  EXPECT_EQ(Insert("b", "g", "n2"), 1);
  Status s;
  // The length is given because the literal holds zero bytes: 4 for id, 2 for grp and 3 for note
  // make 9.
  EXPECT_EQ(ReadRow(*table_, 1, &s), std::string("b\0\0\0g\0n2\0", 9));
  EXPECT_EQ(s, 0);
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"g", 0}, {"g", 1}}));
}

TEST_F(RowOpsTest, RefusedInsertFreesItsRecordForTheNextInsert) {
  Insert("a", "g", "n1");
  Insert("b", "h", "n2");
  EXPECT_EQ(Insert("a", "x", "n3", status::kDuplicateKey), 2);  // the number it briefly took
  Status s;
  ReadRow(*table_, 2, &s);
  EXPECT_EQ(s, status::kNotFound);
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"a", 0}, {"b", 1}}));
  // The refused row's "x" must be absent here too, although this index would have accepted it.
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"g", 0}, {"h", 1}}));
  EXPECT_EQ(Insert("c", "x", "n4"), 2);
}

TEST_F(RowOpsTest, AppendStoresRowsAfterTheLastInUseWithTheirKeys) {
  Insert("a", "g", "n1");
  Insert("b", "g", "n2");
  Insert("c", "h", "n3");
  std::int32_t deleted = 1;
  Status s;
  const std::string b = ReadRow(*table_, deleted, &s);
  // RowDelete is handed the row's bytes as well as its number, since the index entries to remove
  // are found by the keys in them.
  ASSERT_EQ(RowDelete(*table_, std::as_bytes(std::span(b)), deleted), 0);

  std::vector<std::byte> records;
  for (auto [id, grp] : {std::pair{"d", "g"}, {"e", "h"}}) {
    const auto row = Row(*table_, {id, grp, "x"});
    records.insert(records.end(), row.begin(), row.end());
  }
  // A start value no correct result can equal, so the check below proves that the count was
  // written.
  std::size_t stored = 99;
  ASSERT_EQ(RowAppend(*table_, records, &stored), 0);
  EXPECT_EQ(stored, 2u);
  // The run takes 3 and 4, after record 2, and does not fill the hole at 1.
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"a", 0}, {"c", 2}, {"d", 3}, {"e", 4}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"g", 0}, {"g", 3}, {"h", 2}, {"h", 4}}));
  EXPECT_EQ(ReadRow(*table_, 4, &s), std::string("e\0\0\0h\0x\0\0", 9));
  // The record freed before the run stays free for the next insert.
  EXPECT_EQ(Insert("f", "g", "n4"), 1);
}

TEST_F(RowOpsTest, RefusedAppendKeepsTheRowsBeforeTheRefusedOne) {
  Insert("a", "g", "n1");
  std::vector<std::byte> records;
  // The third row's key is the first one's: it and the fourth go.
  for (const char* id : {"b", "c", "b", "d"}) {
    const auto row = Row(*table_, {id, "h", "x"});
    records.insert(records.end(), row.begin(), row.end());
  }
  std::size_t stored = 99;
  EXPECT_EQ(RowAppend(*table_, records, &stored), status::kDuplicateKey);
  EXPECT_EQ(stored, 2u);
  // The second "b" collides with a row of the same run, not with one stored earlier, so each row's
  // keys must be in the index before the next row is checked.
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"a", 0}, {"b", 1}, {"c", 2}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"g", 0}, {"h", 1}, {"h", 2}}));
  Status s;
  for (std::int32_t n : {3, 4}) {
    ReadRow(*table_, n, &s);
    EXPECT_EQ(s, status::kNotFound) << n;
  }
  EXPECT_EQ(Insert("e", "g", "n2"), 3);
}

TEST_F(RowOpsTest, UpdateCollidingWithAnotherRowChangesNothing) {
  Insert("a", "g", "n1");
  Insert("b", "h", "n2");
  // Record 0 holds "a". The new grp and note are valid by themselves, so the checks below show
  // that no part of the row was applied.
  EXPECT_EQ(RowUpdate(*table_, Row(*table_, {"a", "k", "zz"}), 1), status::kDuplicateKey);
  Status s;
  EXPECT_EQ(ReadRow(*table_, 1, &s), std::string("b\0\0\0h\0n2\0", 9));
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"g", 0}, {"h", 1}}));
}

TEST_F(RowOpsTest, UpdateMovesTheKeys) {
  Insert("a", "g", "n1");
  Insert("b", "h", "n2");
  // Both keys change: "b" becomes "c", and "h" becomes "g", which record 0 also has and index 1
  // allows.
  EXPECT_EQ(RowUpdate(*table_, Row(*table_, {"c", "g", "n9"}), 1), 0);
  Status s;
  EXPECT_EQ(ReadRow(*table_, 1, &s), std::string("c\0\0\0g\0n9\0", 9));
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"a", 0}, {"c", 1}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"g", 0}, {"g", 1}}));
}

TEST_F(RowOpsTest, UpdateWithTheSameKeysSucceeds) {
  Insert("a", "g", "n1");
  // The unique key "a" is already in index 0, but for this same record, so it is no collision.
  EXPECT_EQ(RowUpdate(*table_, Row(*table_, {"a", "g", "new"}), 0), 0);
  Status s;
  // "new" fills all three bytes of note, so no zero byte follows it.
  EXPECT_EQ(ReadRow(*table_, 0, &s), std::string("a\0\0\0g\0new", 9));
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"a", 0}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"g", 0}}));
}

TEST_F(RowOpsTest, UpdateOfAFreeRecordIsNotFound) {
  EXPECT_EQ(RowUpdate(*table_, Row(*table_, {"a", "g", "n1"}), 3), status::kNotFound);
  EXPECT_EQ(IndexEntries(*table_, 0), Entries{});
}

TEST_F(RowOpsTest, UpdateWithoutMemoryChangesNothing) {
  Insert("a", "g", "n1");
  // The first allocation counted from here fails, which must happen before the record or a key is
  // touched.
  AllocFailureSwitch::Arm(1);
  EXPECT_EQ(RowUpdate(*table_, Row(*table_, {"b", "h", "n2"}), 0), status::kNoMemory);
  AllocFailureSwitch::Disarm();
  Status s;
  EXPECT_EQ(ReadRow(*table_, 0, &s), std::string("a\0\0\0g\0n1\0", 9));
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"a", 0}}));
}

TEST_F(RowOpsTest, UpdateWhoseRecordCannotBeWrittenLeavesTheKeysOfTheOldRow) {
  Insert("a", "g", "n1");
  Insert("b", "h", "n2");
  // The record is written at once, as it is without the file mirror (with
  // it, the rewrite is held and a failed write shows at the flush, where
  // the statement is undone whole).
  const bool mirrored = TheFileMirror().enabled();
  TheFileMirror().Enable(false);
  testing::FaultEnv env;
  ScopedEnv scoped(&env);
  env.writeLimit = 0;  // the record write fails; index blocks stay cached
  EXPECT_EQ(RowUpdate(*table_, Row(*table_, {"c", "k", "n9"}), 1), status::kDiskFull);
  env.writeLimit = -1;
  TheFileMirror().Enable(mirrored);
  Status s;
  EXPECT_EQ(ReadRow(*table_, 1, &s), std::string("b\0\0\0h\0n2\0", 9));
  // Record 1 still has the keys "b" and "h", matching the old bytes in the data file.
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"a", 0}, {"b", 1}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"g", 0}, {"h", 1}}));
}

TEST_F(RowOpsTest, IndexFilesThatCannotGrowRefuseTheChangeBeforeAnyWrite) {
  Insert("a", "g", "n1");
  testing::FaultEnv env;
  ScopedEnv scoped(&env);
  env.failFreeSpace = true;  // no free space can be found
  EXPECT_EQ(RowUpdate(*table_, Row(*table_, {"c", "k", "n9"}), 0), status::kDiskFull);
  std::int32_t n = -1;
  EXPECT_EQ(RowInsert(*table_, Row(*table_, {"b", "h", "n2"}), &n), status::kDiskFull);
  env.failFreeSpace = false;
  Status s;
  EXPECT_EQ(ReadRow(*table_, 0, &s), std::string("a\0\0\0g\0n1\0", 9));
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"a", 0}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"g", 0}}));
}

TEST_F(RowOpsTest, DeleteRemovesRecordAndKeys) {
  Insert("a", "g", "n1");
  Insert("b", "g", "n2");
  // Record 1 has the same grp "g", so the entry to remove is picked by key and record number
  // together.
  EXPECT_EQ(RowDelete(*table_, Row(*table_, {"a", "g", "n1"}), 0), 0);
  Status s;
  ReadRow(*table_, 0, &s);
  EXPECT_EQ(s, status::kNotFound);
  EXPECT_EQ(IndexEntries(*table_, 0), (Entries{{"b", 1}}));
  EXPECT_EQ(IndexEntries(*table_, 1), (Entries{{"g", 1}}));
  // Deleting it again is no error.
  EXPECT_EQ(RowDelete(*table_, Row(*table_, {"a", "g", "n1"}), 0), 0);
  EXPECT_EQ(Insert("c", "g", "n3"), 0);
}

TEST(RowOpsNoIndexTest, UpdateAndDeleteAreAPlainRewriteAndFree) {
  ScopedTempDir dir;
  OpenTable table = MakeTable("p", {{"a", kTypeChar, 3}});
  std::int32_t n = -1;
  ASSERT_EQ(RowInsert(*table, Row(*table, {"abc"}), &n), 0);
  ASSERT_EQ(n, 0);
  // Neither reads the old record: no buffer is allocated.
  AllocFailureSwitch::Arm(1, /*sticky=*/true);
  // With no index there are no old keys to look up, so the update succeeds although allocations
  // fail.
  EXPECT_EQ(RowUpdate(*table, Row(*table, {"xyz"}), 0), 0);
  AllocFailureSwitch::Disarm();
  Status s;
  EXPECT_EQ(ReadRow(*table, 0, &s), "xyz");
  EXPECT_EQ(RowUpdate(*table, Row(*table, {"xyz"}), 5), status::kNotFound);
  AllocFailureSwitch::Arm(1, /*sticky=*/true);
  // The row passed in differs from the stored "xyz": without indexes its content plays no part,
  // only the record number does.
  EXPECT_EQ(RowDelete(*table, Row(*table, {"???"}), 0), 0);
  AllocFailureSwitch::Disarm();
  ReadRow(*table, 0, &s);
  EXPECT_EQ(s, status::kNotFound);
  EXPECT_EQ(RowDelete(*table, Row(*table, {"???"}), 0), 0);
}

TEST(RowOpsClosedTest, ClosedTableIsNotOpen) {
  ScopedTempDir dir;
  OpenTable table = MakeTable("c", {{"a", kTypeChar, 3}});
  DataFilePair saved = table->handle->dataFiles;
  table->handle->dataFiles = DataFilePair{};
  std::int32_t n = -1;
  EXPECT_EQ(RowInsert(*table, Row(*table, {"abc"}), &n), status::kNotOpen);
  EXPECT_EQ(RowDelete(*table, Row(*table, {"abc"}), 0), status::kNotOpen);
  // Put back before the table is destroyed, so that its close finds the real files again.
  table->handle->dataFiles = saved;
}

}  // namespace
}  // namespace velm
