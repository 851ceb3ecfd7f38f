#include "index/index_file.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/buffered_env.h"
#include "common/env.h"
#include "common/statement_journal.h"
#include "index/block_cache.h"
#include "index/btree.h"
#include "index/index_failure.h"
#include "index/index_state.h"
#include "tests/index/btree_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/transfer_log.h"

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
      EXPECT_TRUE(slot.descriptor != fd || slot.image().self() == -1);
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
    EXPECT_TRUE(slot.descriptor == -1 || slot.image().self() == -1);
  }
}

// Turns the block mirror on for a test and off again, whatever happens.
class MirrorOn {
 public:
  MirrorOn() { IndexLayer().mirror.Enable(true); }
  ~MirrorOn() { IndexLayer().mirror.Enable(false); }
  MirrorOn(const MirrorOn&) = delete;
  MirrorOn& operator=(const MirrorOn&) = delete;
};

TEST_F(BlockCacheTest, NodesTheEngineWroteStayCheckedFreedBlocksDoNot) {
  MirrorOn mirror;
  Create(true);
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(Insert("key" + std::to_string(1000 + i) + std::string(40, 'p'), i), 1);
  }
  ASSERT_EQ(RunIndexStep([&] { IndexFileFlush(*file_); }), 0);
  const int fd = file_->descriptor.fd();
  const std::size_t length = ReadFileBytes(kPath).size();
  ASSERT_GT(length, std::size_t{1030 + 2 * 1024});
  std::array<std::byte, kNodeSize> image;
  // Every block: new nodes of splits and slots written back, none of them
  // needing the node check when loaded again.
  for (std::size_t at = 1030; at < length; at += 1024) {
    bool checked = false;
    ASSERT_TRUE(IndexLayer().mirror.Read(fd, static_cast<std::int64_t>(at), image, &checked));
    EXPECT_TRUE(checked) << "block at " << at;
  }
  // Deleting most keys merges leaves; a freed block is no node and stays
  // unchecked, so that loading it as one fails the check.
  for (int i = 0; i < 140; ++i) {
    ASSERT_EQ(Delete("key" + std::to_string(1000 + i) + std::string(40, 'p'), i), 1);
  }
  ASSERT_EQ(RunIndexStep([&] { IndexFileFlush(*file_); }), 0);
  const std::int32_t freed = file_->header.freeHead;
  ASSERT_NE(freed, -1);
  bool checked = true;
  ASSERT_TRUE(IndexLayer().mirror.Read(fd, freed, image, &checked));
  EXPECT_FALSE(checked);
  IndexLayer().currentFile = file_.get();
  EXPECT_EQ(RunIndexStep([&] { NodeLoad(1, freed); }), 102);
  Close();
}

// A block the slots use in place while no statement journals it becomes a
// copy again when a changing statement begins: the journal keeps its old
// bytes before the first change, and a rollback restores the file.
TEST_F(BlockCacheTest, ABlockUsedInPlaceIsJournaledBeforeAStatementChangesIt) {
  MirrorOn mirror;
  BuildManyLeaves();
  const auto before = ReadFileBytes(kPath);
  // A walk outside any statement leaves the last leaves in the slots, lent.
  const auto entries = Walk();
  ASSERT_EQ(entries.size(), 150u);
  const auto lent = [&] {
    int count = 0;
    for (const CacheSlot& slot : IndexLayer().cache.slots) {
      if (slot.descriptor == file_->descriptor.fd() && slot.lentNode != nullptr) ++count;
    }
    return count;
  };
  ASSERT_GT(lent(), 0);
  {
    const StatementJournalScope statement;
    // The last key's leaf is in a slot: the deletes change it first.
    for (int i = 149; i >= 100; --i) {
      const auto& [key, record] = entries[static_cast<std::size_t>(i)];
      ASSERT_EQ(Delete(key, record), 1);
    }
    ASSERT_EQ(RunIndexStep([&] { IndexFileFlush(*file_); }), 0);
    ASSERT_NE(ReadFileBytes(kPath), before);
    ASSERT_TRUE(TheStatementJournal().Rollback());
  }
  EXPECT_EQ(ReadFileBytes(kPath), before);
  // The mirror still holds the changed blocks: a closed and reopened file
  // reads the restored ones.
  file_->descriptor.Close();
  IndexLayer().mirror.Enable(false);
  IndexLayer().mirror.Enable(true);
  file_.reset();
  Reopen();
  EXPECT_EQ(Walk(), entries);
}

// Index reads of several blocks at once come back short when `cut` is set,
// as a file that ends early or a reader that stops would give them.
class MultiBlockReadEnv : public EnvWrapper {
 public:
  std::int64_t ReadAt(int fd, std::int64_t offset, std::span<std::byte> buf) override {
    if (buf.size() > std::size_t{kNodeSize}) {
      multiBlockReads = true;
      if (cut) buf = buf.first(buf.size() / 2);
    }
    return EnvWrapper::ReadAt(fd, offset, buf);
  }
  bool cut = false;
  bool multiBlockReads = false;
};

// Deleting keys reads the blocks after a missed one along with it; whether
// that read brings them or comes short (and each block is then read alone),
// the index ends with the same bytes, and blocks changed but not written yet
// keep their new bytes.
TEST_F(BlockCacheTest, DeletesReadingAheadOrBlockByBlockGiveTheSameFile) {
  MirrorOn mirror;
  std::vector<std::vector<std::uint8_t>> results;
  for (const bool cut : {false, true}) {
    Create(true);
    for (int i = 0; i < 600; ++i) {
      ASSERT_EQ(Insert("key" + std::to_string(1000 + (i * 37) % 600) + std::string(30, 'p'), i), 1);
    }
    Close();
    Reopen();
    MultiBlockReadEnv env;
    env.cut = cut;
    {
      ScopedEnv scoped(&env);
      // New keys first, so that changed blocks wait in the mirror while
      // the deletes read around them.
      for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(Insert("key" + std::to_string(1000 + (i * 53) % 600) + "q", 1000 + i), 1);
      }
      for (int i = 0; i < 600; i += 2) {
        ASSERT_EQ(Delete("key" + std::to_string(1000 + (i * 37) % 600) + std::string(30, 'p'), i),
                  1);
      }
    }
    EXPECT_TRUE(env.multiBlockReads);
    std::set<std::pair<std::string, std::int32_t>> expected;
    for (int i = 1; i < 600; i += 2) {
      expected.emplace("key" + std::to_string(1000 + (i * 37) % 600) + std::string(30, 'p'), i);
    }
    for (int i = 0; i < 40; ++i) {
      expected.emplace("key" + std::to_string(1000 + (i * 53) % 600) + "q", 1000 + i);
    }
    const testing::TreeReport report = CloseCheckReopen();
    EXPECT_EQ(std::set(report.entries.begin(), report.entries.end()), expected);
    Close();
    results.push_back(ReadFileBytes(kPath));
  }
  EXPECT_EQ(results[0], results[1]);
}

// A new index file held in memory by the Env is built from the held bytes
// alone: the mirror keeps nothing of it, and the file gets the same bytes as
// one built through the file system.
TEST_F(BlockCacheTest, ANewFileHeldInMemoryIsNotMirroredAndGetsTheSameBytes) {
  MirrorOn mirror;
  auto build = [&] {
    Create(true);
    for (int i = 0; i < 300; ++i) {
      // Keys in a scattered order, so that the build reloads and writes back.
      const int k = (i * 37) % 300;
      ASSERT_EQ(Insert("key" + std::to_string(1000 + k) + std::string(30, 'p'), k), 1);
    }
  };
  build();
  Close();
  const auto direct = ReadFileBytes(kPath);

  BufferedEnv held(&CurrentEnv());
  {
    ScopedEnv scoped(&held);
    held.HoldNewFile(kPath);
    build();
    EXPECT_TRUE(file_->heldNew);
    EXPECT_EQ(IndexLayer().mirror.blockCount(), 0u);
    EXPECT_TRUE(ReadFileBytes(kPath).empty());
    Close();
  }
  EXPECT_EQ(ReadFileBytes(kPath), direct);
}

// A new file whose header waits for the flush stays empty while it is
// built in the mirror, then gets the bytes of a file whose header was
// written at once; a failing write shows at that flush as a write failure.
TEST_F(BlockCacheTest, ANewFileWithItsHeaderAtTheFlushGetsTheSameBytes) {
  MirrorOn mirror;
  auto build = [&](HeaderWrite when) {
    file_ = std::make_unique<IndexFile>();
    ASSERT_EQ(RunIndexStep([&] { IndexFileCreate(kPath, *file_, 0, when); }), 0);
    for (int i = 0; i < 300; ++i) {
      const int k = (i * 37) % 300;
      ASSERT_EQ(Insert("key" + std::to_string(1000 + k) + std::string(30, 'p'), k), 1);
    }
  };
  build(HeaderWrite::kNow);
  Close();
  const auto direct = ReadFileBytes(kPath);
  ASSERT_GT(direct.size(), std::size_t{1030 + 4 * 1024});

  build(HeaderWrite::kAtFlush);
  EXPECT_TRUE(ReadFileBytes(kPath).empty());
  Close();
  EXPECT_EQ(ReadFileBytes(kPath), direct);

  testing::FaultEnv env;
  env.writeLimit = 0;
  {
    ScopedEnv scoped(&env);
    build(HeaderWrite::kAtFlush);
    EXPECT_EQ(RunIndexStep([&] { IndexFileClose(*file_); }), 103);
    file_.reset();
  }
}

// Keys in a scattered order, then every third one deleted: the build
// reloads, writes back, splits, merges and frees blocks.
void ScatteredBuild(const std::function<int(const std::string&, int)>& insert,
                    const std::function<int(const std::string&, int)>& remove) {
  for (int i = 0; i < 400; ++i) {
    const int k = (i * 37) % 400;
    ASSERT_EQ(insert("key" + std::to_string(1000 + k) + std::string(30, 'p'), k), 1);
  }
  for (int k = 0; k < 400; k += 3) {
    ASSERT_EQ(remove("key" + std::to_string(1000 + k) + std::string(30, 'p'), k), 1);
  }
}

// Empties the eight slots and clears their bytes: a new node takes over its
// slot's old bytes past its entries, so two builds compare only from equal
// slots.
void SlotsCleared() {
  BlockCache& cache = IndexLayer().cache;
  for (CacheSlot& slot : cache.slots) {
    SlotsForget(slot.descriptor);  // gives lent blocks back to the mirror
    slot = CacheSlot{};
    slot.image().set_self(-1);
  }
  cache.current = 0;
}

TEST_F(BlockCacheTest, WithTheMirrorNodeBlocksReachTheFileAtTheFlushInBlockOrderHeaderLast) {
  auto insert = [&](const std::string& key, int record) { return Insert(key, record); };
  auto remove = [&](const std::string& key, int record) { return Delete(key, record); };
  SlotsCleared();
  Create(true);
  ScatteredBuild(insert, remove);
  Close();
  const auto direct = ReadFileBytes(kPath);

  MirrorOn mirror;
  testing::TransferLog log;
  ScopedEnv scoped(&log);
  SlotsCleared();
  Create(true);
  ScatteredBuild(insert, remove);
  const int fd = file_->descriptor.fd();
  // Nothing but the new file's header has been written; the lengths the
  // engine decides on count the blocks still waiting.
  std::vector<testing::Transfer> writes;
  for (const testing::Transfer& t : log.transfers) {
    if (t.kind == 'w') writes.push_back(t);
  }
  ASSERT_EQ(writes, (std::vector<testing::Transfer>{{'w', 0, 1030}}));
  EXPECT_EQ(CurrentEnv().Length(fd), 1030);
  const std::int64_t length = IndexFileLength(fd);
  EXPECT_EQ(length, static_cast<std::int64_t>(direct.size()));
  EXPECT_EQ(IndexFileSystemLength(fd), length);
  const FileGrowth growth = IndexFileGrowth(fd, 3 * 1024);
  EXPECT_EQ(growth.length, 1030);
  EXPECT_EQ(growth.need, 3 * 1024 + static_cast<std::uint32_t>(length - 1030));

  log.transfers.clear();
  ASSERT_EQ(RunIndexStep([&] { IndexFileFlush(*file_); }), 0);
  EXPECT_EQ(IndexLayer().mirror.dirtyCount(), 0u);
  // The blocks in block order, each once, then the header.
  std::int64_t end = 1030;
  ASSERT_FALSE(log.transfers.empty());
  for (std::size_t i = 0; i + 1 < log.transfers.size(); ++i) {
    const testing::Transfer& t = log.transfers[i];
    ASSERT_EQ(t.kind, 'w');
    EXPECT_GE(t.offset, end);
    EXPECT_EQ(t.count % 1024, 0);
    end = t.offset + t.count;
  }
  EXPECT_EQ(end, length);
  EXPECT_EQ(log.transfers.back(), (testing::Transfer{'w', 0, 1030}));
  Close();
  EXPECT_EQ(ReadFileBytes(kPath), direct);
}

TEST_F(BlockCacheTest, AFailedWriteOfWaitingBlocksFailsTheFlushWithTheWriteCode) {
  MirrorOn mirror;
  FaultEnv env;
  ScopedEnv scoped(&env);
  Create(true);
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(Insert("key" + std::to_string(1000 + i) + std::string(40, 'p'), i), 1);
  }
  ASSERT_GT(IndexLayer().mirror.dirtyCount(), 0u);
  env.bytesWritten = 0;
  env.writeLimit = 1500;  // the first blocks fit, the rest does not
  const int fd = file_->descriptor.fd();
  EXPECT_EQ(RunIndexStep([&] { IndexFileFlush(*file_); }), 103);
  EXPECT_EQ(IndexLayer().mirror.dirtyCount(), 0u);
  for (const CacheSlot& slot : IndexLayer().cache.slots) {
    EXPECT_TRUE(slot.descriptor != fd || slot.image().self() == -1);
  }
  // The header, not written after the failure, fails the close as well; the
  // descriptor is closed anyway.
  EXPECT_EQ(RunIndexStep([&] { IndexFileClose(*file_); }), 103);
  EXPECT_FALSE(file_->descriptor.is_open());
}

}  // namespace
}  // namespace velm
