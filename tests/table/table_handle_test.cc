/*
 * Checks how a table handle creates, opens and closes the data file, the bitmap and up to ten
 * index files of one table. Create and open return null on failure and leave the reason in the
 * index layer's lastError, while close returns its status directly. The tests work on real files
 * in a temporary directory and compare their sizes and bytes. Wrapped environments count open
 * descriptors or make opens and writes fail, and a scope around them limits the failure to the
 * call under test.
 */
#include "table/table_handle.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/page_alloc.h"
#include "common/status.h"
#include "index/btree.h"
#include "index/index_state.h"
#include "storage/data_file.h"
#include "tests/index/btree_fixture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::FaultEnv;
using testing::ReadFileBytes;
using testing::ScopedTempDir;
using testing::WriteFileBytes;

// Duplicates flags by index number: index 0 refuses equal keys, index 1 allows them. Only the
// first indexCount entries matter to a handle.
constexpr std::array<std::int32_t, 10> kFlags = {0, 1, 1, 0, 1, 1, 1, 1, 1, 1};

Status LastError() { return IndexLayer().lastError; }

// Asks the current environment, so the answer follows any wrapper in place.
bool Exists(const std::string& path) { return CurrentEnv().Exists(path); }

TEST(TableHandleTest, CreateLeavesExactlyTheNewIndexFiles) {
  ScopedTempDir dir;
  for (int i = 0; i < 10; ++i) {
    // Leftovers of an earlier table, longer than a new index file, so the size checks below show
    // that the first two were replaced and not just kept.
    WriteFileBytes("T.ix" + std::to_string(i), std::vector<std::uint8_t>(3078, 1));
  }
  TableHandlePtr handle = TableHandleCreate("T", 20, 2, kFlags);
  ASSERT_NE(handle, nullptr) << LastError();
  EXPECT_EQ(LastError(), 0);
  EXPECT_EQ(handle->name(), "T");
  EXPECT_EQ(handle->recordLength, 20);
  EXPECT_EQ(handle->indexCount, 2);
  EXPECT_EQ(handle->indexHandles[0]->duplicatesAllowed, 0);
  EXPECT_EQ(handle->indexHandles[1]->duplicatesAllowed, 1);
  EXPECT_EQ(handle->indexHandles[2], nullptr);
  EXPECT_EQ(ReadFileBytes("T.ix0").size(), 1030u);
  EXPECT_EQ(ReadFileBytes("T.ix1").size(), 1030u);
  // Numbers 2 to 9 are beyond the new table's two indexes; their old files must be gone.
  for (int i = 2; i < 10; ++i) EXPECT_FALSE(Exists("T.ix" + std::to_string(i))) << i;
  EXPECT_TRUE(Exists("T.dat"));
  EXPECT_TRUE(Exists("T.bmp"));
  EXPECT_EQ(TableHandleClose(std::move(handle)), 0);
}

TEST(TableHandleTest, OpenKeepsIndexContentsAndTakesTheRecordLengthFromTheData) {
  ScopedTempDir dir;
  {
    TableHandlePtr handle = TableHandleCreate("sub_t", 37, 1, kFlags);
    ASSERT_NE(handle, nullptr);
    IndexHandle& index = *handle->indexHandles[0];
    index.entry = testing::MakeEntry("hello", 3);
    ASSERT_EQ(RunIndexStep([&] { static_cast<void>(BtreeInsert(index.entry, index.file)); }), 0);
    EXPECT_EQ(TableHandleClose(std::move(handle)), 0);
  }
  // No record length is passed here, so the 37 checked below can only come from the table's files.
  TableHandlePtr handle = TableHandleOpen("sub_t", 1, kFlags);
  ASSERT_NE(handle, nullptr) << LastError();
  EXPECT_EQ(handle->recordLength, 37);
  IndexHandle& index = *handle->indexHandles[0];
  // The search goes by key; record number 0 is a placeholder that BtreeFind overwrites with the
  // stored 3.
  index.entry = testing::MakeEntry("hello", 0);
  int found = 0;
  ASSERT_EQ(RunIndexStep([&] { found = BtreeFind(index.entry, index.file); }), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(index.entry.recordNumber, 3);
  EXPECT_EQ(TableHandleClose(std::move(handle)), 0);
  EXPECT_EQ(TableHandleClose(nullptr), 0);
}

TEST(TableHandleTest, ZeroIndexesAndBadArguments) {
  ScopedTempDir dir;
  // With no indexes the flags may be empty.
  TableHandlePtr handle = TableHandleCreate("T", 8, 0, {});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->indexHandles[0], nullptr);
  EXPECT_EQ(TableHandleClose(std::move(handle)), 0);

  // Eleven indexes is one more than the ten allowed. This call, the negative count and the record
  // length of 0 all give code 4.
  EXPECT_EQ(TableHandleCreate("U", 8, 11, kFlags), nullptr);
  EXPECT_EQ(LastError(), 4);
  EXPECT_EQ(TableHandleOpen("T", -1, kFlags), nullptr);
  EXPECT_EQ(LastError(), 4);
  EXPECT_EQ(TableHandleCreate("U", 0, 1, kFlags), nullptr);
  EXPECT_EQ(LastError(), 4);
  // The arguments are checked before a file is created, so the refused calls leave nothing behind.
  EXPECT_FALSE(Exists("U.dat"));
  EXPECT_FALSE(Exists("U.bmp"));
  // A data-file failure passes its own code through.
  EXPECT_EQ(TableHandleOpen("missing", 0, kFlags), nullptr);
  EXPECT_EQ(LastError(), 1);
}

// Counts the descriptors that are open, and the header writes (1030 bytes
// at offset 0) of each descriptor.
class OpenFilesEnv : public EnvWrapper {
 public:
  // Open adds a descriptor and Close removes it, so an empty set means that all files opened
  // through this environment were closed.
  std::set<int> open;
  int headerWrites = 0;

  int Open(const std::string& path, unsigned flags) override {
    const int fd = EnvWrapper::Open(path, flags);
    if (fd >= 0) open.insert(fd);
    return fd;
  }
  int Close(int fd) override {
    open.erase(fd);
    return EnvWrapper::Close(fd);
  }
  std::int64_t Seek(int fd, std::int64_t offset, SeekFrom from) override {
    at_ = EnvWrapper::Seek(fd, offset, from);
    return at_;
  }
  std::int64_t Write(int fd, std::span<const std::byte> buf) override {
    // The position is the result of the last Seek on any descriptor and is not advanced by writes,
    // so this counts 1030-byte writes that follow a seek to offset 0.
    if (at_ == 0 && buf.size() == 1030) ++headerWrites;
    return EnvWrapper::Write(fd, buf);
  }

 private:
  // Starts at -1 so that a write before the first seek is not taken for a header.
  std::int64_t at_ = -1;
};

TEST(TableHandleTest, AFailedOpenClosesTheIndexFilesAlreadyOpenedWithTheirHeaders) {
  ScopedTempDir dir;
  ASSERT_EQ(TableHandleClose(TableHandleCreate("T", 8, 3, kFlags)), 0);
  // The last of three index files is missing, so the open fails only after the first two have been
  // opened.
  ASSERT_TRUE(CurrentEnv().Remove("T.ix2"));
  OpenFilesEnv env;
  {
    ScopedEnv scoped(&env);
    EXPECT_EQ(TableHandleOpen("T", 3, kFlags), nullptr);
  }
  EXPECT_EQ(LastError(), 101);
  EXPECT_TRUE(env.open.empty());
  // T.ix0 and T.ix1 were closed as index files; their headers, unchanged
  // since they were read, are not written again.
  EXPECT_EQ(env.headerWrites, 0);
}

TEST(TableHandleTest, IndexFileFailuresOnOpenAndCreate) {
  ScopedTempDir dir;
  ASSERT_EQ(TableHandleClose(TableHandleCreate("T", 8, 3, kFlags)), 0);
  // A missing index file.
  ASSERT_TRUE(CurrentEnv().Remove("T.ix2"));
  EXPECT_EQ(TableHandleOpen("T", 3, kFlags), nullptr);
  EXPECT_EQ(LastError(), 101);
  // A short one.
  WriteFileBytes("T.ix2", std::vector<std::uint8_t>(100));
  EXPECT_EQ(TableHandleOpen("T", 3, kFlags), nullptr);
  // 100 bytes cannot hold the 1030-byte header, which gives a read failure (102) and not an open
  // failure (101).
  EXPECT_EQ(LastError(), 102);

  FaultEnv env;
  ScopedEnv scoped(&env);
  env.failOpenMatching = "T.ix1";
  EXPECT_EQ(TableHandleCreate("T", 8, 3, kFlags), nullptr);
  EXPECT_EQ(LastError(), 101);
  env.failOpenMatching.clear();
  // T.ix0 was created, closed again, and stays.
  EXPECT_EQ(ReadFileBytes("T.ix0").size(), 1030u);
  // A short write of the second header.
  env.bytesWritten = 0;
  // Room for the bitmap file (5 bytes), eight data records of 8 bytes, the first index header and
  // 10 bytes of the second: 1109 in all, so the second header is cut short.
  env.writeLimit = 5 + 8 * 8 + 1030 + 10;
  EXPECT_EQ(TableHandleCreate("T", 8, 2, kFlags), nullptr);
  EXPECT_EQ(LastError(), 103);
}

TEST(TableHandleTest, CloseGivesEveryIndexItsAttemptAndKeepsTheLastFailure) {
  ScopedTempDir dir;
  TableHandlePtr handle = TableHandleCreate("T", 8, 3, kFlags);
  ASSERT_NE(handle, nullptr);
  // Inserting into the first and third index changes their headers, which then wait for the close
  // to be written. The second stays unchanged and needs no write.
  IndexHandle& first = *handle->indexHandles[0];
  first.entry = testing::MakeEntry("a", 1);
  ASSERT_EQ(RunIndexStep([&] { static_cast<void>(BtreeInsert(first.entry, first.file)); }), 0);
  IndexHandle& last = *handle->indexHandles[2];
  last.entry = testing::MakeEntry("z", 2);
  ASSERT_EQ(RunIndexStep([&] { static_cast<void>(BtreeInsert(last.entry, last.file)); }), 0);
  {
    FaultEnv env;
    ScopedEnv scoped(&env);
    env.writeLimit = 1030;  // only the first header fits
    // The first header uses up the limit, so the third index fails, and its code is what the close
    // returns.
    EXPECT_EQ(TableHandleClose(std::move(handle)), 103);
  }
  // The first index was written; the third was attempted and failed.
  auto ix0 = ReadFileBytes("T.ix0");
  // This header byte differs from its value in a new file, which the third index below still
  // shows.
  EXPECT_EQ(ix0[4], 10);
  auto ix2 = ReadFileBytes("T.ix2");
  EXPECT_EQ(ix2[4], 0);
}

TEST(TableHandleTest, ABitmapThatCannotBeWrittenBackFailsTheClose) {
  // A record inserted but whose bitmap bit never reaches the file is a lost
  // row: the close must not report success.
  ScopedTempDir dir;
  TableHandlePtr handle = TableHandleCreate("T", 8, 0, {});
  ASSERT_NE(handle, nullptr);
  const std::vector<std::byte> record(8, std::byte{'r'});
  std::int32_t number = -1;
  // Succeeds because the disk is not full yet; the record's bit is so far set only in memory.
  ASSERT_EQ(DataInsertRecord(handle->dataFiles, record, &number), 0);
  {
    FaultEnv env;
    ScopedEnv scoped(&env);
    env.writeLimit = 0;  // the disk takes nothing more
    EXPECT_EQ(TableHandleClose(std::move(handle)), status::kDiskFull);
  }
  // The bitmap still says the record is free.
  EXPECT_EQ(ReadFileBytes("T.bmp"), (std::vector<std::uint8_t>{8, 0, 1, 0, 0}));
}

TEST(TableHandleTest, EveryAllocationFailureGivesCode2AndLeavesNothing) {
  ScopedTempDir dir;
  // Each round fails the next allocation in turn, until n exceeds the number that a create needs
  // and the create succeeds.
  for (long n = 1;; ++n) {
    AllocFailureSwitch::Arm(n);
    TableHandlePtr handle = TableHandleCreate("T", 8, 3, kFlags);
    // Read before Disarm, while the count still belongs to this create.
    const long requested = AllocFailureSwitch::count();
    AllocFailureSwitch::Disarm();
    if (handle != nullptr) {
      EXPECT_GT(n, 3);  // the name block, the handle, the name copy, the index handles
      EXPECT_EQ(TableHandleClose(std::move(handle)), 0);
      break;
    }
    EXPECT_EQ(LastError(), 2) << "allocation " << n;
    // Fewer requests than n would mean that the create failed without reaching the armed
    // allocation; stopping here also keeps the loop from running forever.
    ASSERT_GE(requested, n);
  }
}

}  // namespace
}  // namespace velm
