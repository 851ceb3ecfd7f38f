#include "index/index_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/env.h"
#include "index/block_cache.h"
#include "index/btree.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "tests/index/btree_fixture.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::BtreeFixture;
using testing::FaultEnv;
using testing::ReadFileBytes;
using testing::ScopedTempDir;
using testing::WriteFileBytes;

using testing::I16At;
using testing::I32At;

TEST(IndexFileTest, NewFileIsAnEmptyRootTheFreeHeadAndHeight) {
  ScopedTempDir dir;
  WriteFileBytes("t.ix0", std::vector<std::uint8_t>(5000, 0xAB));  // truncated by create
  IndexFile file;
  ASSERT_EQ(RunIndexStep([&] { IndexFileCreate("t.ix0", file, 1); }), 0);
  auto bytes = ReadFileBytes("t.ix0");
  ASSERT_EQ(bytes.size(), 1030u);
  EXPECT_EQ(I32At(bytes, 0), 0);      // self
  EXPECT_EQ(I16At(bytes, 4), 0);      // used
  EXPECT_EQ(I32At(bytes, 6), -1);     // leftmost
  EXPECT_EQ(I32At(bytes, 1024), -1);  // freeHead
  EXPECT_EQ(I16At(bytes, 1028), 1);   // height
  EXPECT_EQ(file.level, 0);
  EXPECT_EQ(file.path[0].offset, -1);
  ASSERT_EQ(RunIndexStep([&] { IndexFileClose(file); }), 0);
  EXPECT_EQ(ReadFileBytes("t.ix0"), bytes);
  EXPECT_FALSE(file.descriptor.is_open());
}

TEST(IndexFileTest, OpenFailures) {
  ScopedTempDir dir;
  IndexFile file;
  EXPECT_EQ(RunIndexStep([&] { IndexFileOpen("missing.ix0", file, 0); }), 101);
  WriteFileBytes("short.ix0", std::vector<std::uint8_t>(1029));
  IndexFile shortFile;
  EXPECT_EQ(RunIndexStep([&] { IndexFileOpen("short.ix0", shortFile, 0); }), 102);
}

TEST(IndexFileTest, FaultsReportTheirKind) {
  ScopedTempDir dir;
  FaultEnv env;
  ScopedEnv scoped(&env);
  {
    env.failOpenMatching = ".ix0";
    IndexFile file;
    EXPECT_EQ(RunIndexStep([&] { IndexFileCreate("t.ix0", file, 0); }), 101);
    env.failOpenMatching.clear();
  }
  {
    // The header write stores only 1000 of its 1030 bytes.
    env.writeLimit = 1000;
    IndexFile file;
    EXPECT_EQ(RunIndexStep([&] { IndexFileCreate("t.ix0", file, 0); }), 103);
    EXPECT_EQ(ReadFileBytes("t.ix0").size(), 1000u);
    env.writeLimit = -1;
  }
  {
    // A short write of a split's new node.
    IndexFile file;
    ASSERT_EQ(RunIndexStep([&] { IndexFileCreate("t.ix0", file, 0); }), 0);
    env.bytesWritten = 0;
    env.writeLimit = 500;
    Status s = 0;
    for (int i = 0; i < 20 && s == 0; ++i) {
      IndexEntry e = testing::MakeEntry(std::string(90, static_cast<char>('a' + i)), i);
      s = RunIndexStep([&] { static_cast<void>(BtreeInsert(e, file)); });
    }
    EXPECT_EQ(s, 103);
    // Closing still writes the header, which the disk now refuses too.  The
    // descriptor is closed anyway and none of the file's images stays in
    // the cache, where a later file given the same number would find them.
    const int fd = file.descriptor.fd();
    EXPECT_EQ(RunIndexStep([&] { IndexFileClose(file); }), 103);
    EXPECT_FALSE(file.descriptor.is_open());
    for (const CacheSlot& slot : IndexLayer().cache.slots) {
      EXPECT_TRUE(slot.descriptor != fd || slot.image.self() == -1);
    }
    env.writeLimit = -1;
  }
}

class BlockCacheTest : public BtreeFixture {
 protected:
  // Builds a two-level index of many leaves and reopens it, so that no node
  // block is in the cache.
  void BuildManyLeaves() {
    Create(true);
    for (int i = 0; i < 150; ++i) {
      ASSERT_EQ(Insert("key" + std::to_string(1000 + i) + std::string(40, 'p'), i), 1);
    }
    ASSERT_EQ(file_->header.height, 2);
    Close();
    Reopen();
  }
  std::int16_t UsedOnDisk(std::int32_t block) { return I16At(ReadFileBytes(kPath), block + 4); }
};

TEST_F(BlockCacheTest, ADirtyBlockIsWrittenWhenItsSlotIsReused) {
  BuildManyLeaves();
  const std::string k = "key1000" + std::string(40, 'q');
  ASSERT_EQ(Insert(k, 999), 1);
  const std::int32_t leaf = file_->path[1].block;
  const std::int16_t before = UsedOnDisk(leaf);
  // The change lives only in the cache.
  IndexLayer().currentFile = file_.get();
  EXPECT_EQ(IndexLayer().currentNode->self(), leaf);
  EXPECT_EQ(IndexLayer().currentNode->used(), before + 9 + static_cast<int>(k.size()));
  // Walking the leaves from the first one (the changed leaf) loads other
  // leaves into the slots after it: seven of them leave the dirty slot alone.
  IndexEntry e;
  Run([&] { return BtreeFirst(*file_); });
  ASSERT_EQ(file_->path[1].block, leaf);
  std::set<std::int32_t> others;
  auto walkUntil = [&](std::size_t count) {
    while (others.size() < count && Run([&] { return BtreeNext(e, *file_); }) == 1) {
      if (file_->level > 0 && file_->path[1].block != leaf) others.insert(file_->path[1].block);
    }
    ASSERT_EQ(others.size(), count);
  };
  walkUntil(7);
  EXPECT_EQ(UsedOnDisk(leaf), before);
  // The eighth other leaf takes the dirty slot, which is written first.
  walkUntil(8);
  EXPECT_EQ(UsedOnDisk(leaf), before + 9 + static_cast<int>(k.size()));
}

TEST_F(BlockCacheTest, CloseWritesTheHeaderAndTheDirtyBlocks) {
  BuildManyLeaves();
  const auto onDisk = ReadFileBytes(kPath);
  const std::string k = "key1100" + std::string(40, 'q');
  ASSERT_EQ(Insert(k, 999), 1);
  const std::int32_t leaf = file_->path[1].block;
  // A root change stays in memory too: delete a separator of the root.
  const std::string separator = file_->root().KeyAt(0);
  const std::int32_t separatorRecord = file_->root().RecordAt(0);
  ASSERT_EQ(Delete(separator, separatorRecord), 1);
  EXPECT_EQ(ReadFileBytes(kPath).size(), onDisk.size());
  EXPECT_EQ(std::memcmp(ReadFileBytes(kPath).data(), onDisk.data(), 1030), 0);
  const int rootUsed = file_->root().used();
  Close();
  const auto closed = ReadFileBytes(kPath);
  EXPECT_EQ(I16At(closed, 4), rootUsed);
  EXPECT_EQ(I16At(closed, leaf + 4), I16At(onDisk, leaf + 4) + 9 + static_cast<int>(k.size()));
  auto report = testing::CheckIndexFile(kPath, true);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.entries.size(), 150u);
  // The closed file's slots are empty: a new file with the same descriptor
  // number never meets them.
  for (const CacheSlot& slot : IndexLayer().cache.slots) {
    EXPECT_TRUE(slot.descriptor == -1 || slot.image.self() == -1);
  }
}

}  // namespace
}  // namespace velm
