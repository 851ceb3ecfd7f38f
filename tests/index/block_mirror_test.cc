// The mirror of index blocks: what it keeps, what a write does to it, its
// bound, and that it follows files rather than descriptors.
#include "index/block_mirror.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/file.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::ReadFileBytes;
using testing::ScopedTempDir;
using Block = std::array<std::byte, kNodeSize>;

Block Filled(int value) {
  Block b;
  b.fill(static_cast<std::byte>(value));
  return b;
}

constexpr std::int64_t kBlock0 = kIndexHeaderSize;
constexpr std::int64_t kBlock1 = kIndexHeaderSize + kNodeSize;
constexpr std::int64_t BlockAt(std::size_t i) {
  return kBlock0 + static_cast<std::int64_t>(i) * kNodeSize;
}

// One write the mirror made through its writer.
struct WriteCall {
  int descriptor;
  std::int64_t offset;
  std::size_t size;
  bool operator==(const WriteCall&) const = default;
};

// The writer the tests give the mirror: it records every call and stores the
// bytes in the file, unless told to fail.
std::vector<WriteCall> writes;
bool failWrites = false;

bool RecordingWriter(int descriptor, std::int64_t offset, std::span<const std::byte> bytes) {
  writes.push_back({descriptor, offset, bytes.size()});
  return !failWrites &&
         CurrentEnv().WriteAt(descriptor, offset, bytes) == static_cast<std::int64_t>(bytes.size());
}

class BlockMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writes.clear();
    failWrites = false;
    mirror_.SetWriter(&RecordingWriter);
    mirror_.Enable(true);
    file_ = File::Open("f.ix0", kOpenReadWrite | kOpenCreate);
    ASSERT_TRUE(file_.is_open());
    mirror_.Register(file_.fd());
  }
  bool ReadsAs(int fd, std::int64_t offset, const Block& expected) {
    Block got{};
    return mirror_.Read(fd, offset, got) && got == expected;
  }

  ScopedTempDir dir_;
  File file_;
  BlockMirror mirror_;
};

TEST_F(BlockMirrorTest, KeepsWholeBlocksAsReadAndAsWritten) {
  Block out{};
  EXPECT_FALSE(mirror_.Read(file_.fd(), kBlock0, out));
  ASSERT_TRUE(mirror_.Loaded(file_.fd(), kBlock0, Filled(1)));
  EXPECT_TRUE(ReadsAs(file_.fd(), kBlock0, Filled(1)));
  mirror_.Written(file_.fd(), kBlock0, Filled(2), /*stored=*/true);
  EXPECT_TRUE(ReadsAs(file_.fd(), kBlock0, Filled(2)));
  // A part of a kept block (the next-free link of a free block).
  std::array<std::byte, 4> link{};
  EXPECT_TRUE(mirror_.Read(file_.fd(), kBlock0 + 100, link));
  EXPECT_EQ(link[0], std::byte{2});
  // The header is never kept, nor a block off the block boundaries.
  ASSERT_TRUE(mirror_.Loaded(file_.fd(), 0, Filled(3)));
  ASSERT_TRUE(mirror_.Loaded(file_.fd(), kBlock0 + 1, Filled(3)));
  EXPECT_EQ(mirror_.blockCount(), 1u);
}

TEST_F(BlockMirrorTest, ACheckHoldsUntilTheBlockIsLoadedOrWrittenAgain) {
  Block out{};
  bool checked = true;
  ASSERT_TRUE(mirror_.Loaded(file_.fd(), kBlock0, Filled(1)));
  ASSERT_TRUE(mirror_.Read(file_.fd(), kBlock0, out, &checked));
  EXPECT_FALSE(checked);
  mirror_.MarkChecked(file_.fd(), kBlock0);
  ASSERT_TRUE(mirror_.Read(file_.fd(), kBlock0, out, &checked));
  EXPECT_TRUE(checked);
  mirror_.Written(file_.fd(), kBlock0, Filled(2), /*stored=*/true);
  ASSERT_TRUE(mirror_.Read(file_.fd(), kBlock0, out, &checked));
  EXPECT_FALSE(checked);
  mirror_.MarkChecked(file_.fd(), kBlock0);
  ASSERT_TRUE(mirror_.Loaded(file_.fd(), kBlock0, Filled(2)));
  ASSERT_TRUE(mirror_.Read(file_.fd(), kBlock0, out, &checked));
  EXPECT_FALSE(checked);
}

TEST_F(BlockMirrorTest, AFailedOrPartialWriteDropsTheBlocksItTouches) {
  ASSERT_TRUE(mirror_.Loaded(file_.fd(), kBlock0, Filled(1)));
  ASSERT_TRUE(mirror_.Loaded(file_.fd(), kBlock1, Filled(1)));
  mirror_.Written(file_.fd(), kBlock0, Filled(2), /*stored=*/false);
  EXPECT_FALSE(ReadsAs(file_.fd(), kBlock0, Filled(2)));
  EXPECT_FALSE(ReadsAs(file_.fd(), kBlock0, Filled(1)));
  EXPECT_TRUE(ReadsAs(file_.fd(), kBlock1, Filled(1)));
  const std::array<std::byte, 8> part{};
  mirror_.Written(file_.fd(), kBlock1 + 1020, part, /*stored=*/true);
  EXPECT_EQ(mirror_.blockCount(), 0u);
  EXPECT_EQ(mirror_.KnownLength(file_.fd()), -1);  // the first write failed
}

TEST_F(BlockMirrorTest, FollowsTheFileNotTheDescriptor) {
  File second = File::Open("f.ix0", kOpenReadWrite);
  File other = File::Open("g.ix0", kOpenReadWrite | kOpenCreate);
  mirror_.Register(second.fd());
  mirror_.Register(other.fd());
  mirror_.Written(second.fd(), kBlock0, Filled(5), /*stored=*/true);
  EXPECT_TRUE(ReadsAs(file_.fd(), kBlock0, Filled(5)));  // same file, other descriptor
  EXPECT_FALSE(ReadsAs(other.fd(), kBlock0, Filled(5)));
  mirror_.Unregister(second.fd());  // a file's blocks go with any of its closes
  EXPECT_FALSE(ReadsAs(file_.fd(), kBlock0, Filled(5)));
}

TEST_F(BlockMirrorTest, AFileClosedAndAnotherOpenedMeetsNoOldBlocks) {
  File other = File::Open("g.ix0", kOpenReadWrite | kOpenCreate);
  mirror_.Register(other.fd());
  ASSERT_TRUE(mirror_.Loaded(file_.fd(), kBlock0, Filled(1)));
  ASSERT_TRUE(mirror_.Loaded(other.fd(), kBlock1, Filled(2)));
  mirror_.Unregister(file_.fd());
  EXPECT_TRUE(ReadsAs(other.fd(), kBlock1, Filled(2)));  // the other file keeps its blocks
  // A third file registered on the freed descriptor number sees nothing of
  // the first, and its blocks do not reach the second.
  file_ = File();
  File third = File::Open("h.ix0", kOpenReadWrite | kOpenCreate);
  mirror_.Register(third.fd());
  EXPECT_FALSE(ReadsAs(third.fd(), kBlock0, Filled(1)));
  ASSERT_TRUE(mirror_.Loaded(third.fd(), kBlock1, Filled(3)));
  EXPECT_TRUE(ReadsAs(third.fd(), kBlock1, Filled(3)));
  EXPECT_TRUE(ReadsAs(other.fd(), kBlock1, Filled(2)));
  EXPECT_EQ(mirror_.blockCount(), 2u);
  // Registering a descriptor again drops the blocks only its old file had.
  mirror_.Register(third.fd());
  EXPECT_FALSE(ReadsAs(third.fd(), kBlock1, Filled(3)));
  EXPECT_EQ(mirror_.blockCount(), 1u);
}

TEST_F(BlockMirrorTest, WhenFullABlockInUseOutlivesOneNeverUsedAgain) {
  const auto at = [](std::size_t i) { return kBlock0 + static_cast<std::int64_t>(i) * kNodeSize; };
  for (std::size_t i = 0; i < kMirrorBlocks; ++i) {
    ASSERT_TRUE(mirror_.Loaded(file_.fd(), at(i), Filled(static_cast<int>(i % 251))));
  }
  // Blocks 0 to 9 are read, block 12 rewritten: each new block then takes
  // the next block nobody used, 10, 11, 13, ...
  for (std::size_t i = 0; i < 10; ++i) ASSERT_TRUE(ReadsAs(file_.fd(), at(i), Filled(int(i))));
  mirror_.Written(file_.fd(), at(12), Filled(200), /*stored=*/true);
  for (std::size_t n = 0; n < 3; ++n) {
    ASSERT_TRUE(
        mirror_.Loaded(file_.fd(), at(kMirrorBlocks + n), Filled(240 + static_cast<int>(n))));
  }
  EXPECT_EQ(mirror_.blockCount(), kMirrorBlocks);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(ReadsAs(file_.fd(), at(i), Filled(int(i))));
  EXPECT_TRUE(ReadsAs(file_.fd(), at(12), Filled(200)));
  Block out{};
  for (const std::size_t gone : {10, 11, 13}) EXPECT_FALSE(mirror_.Read(file_.fd(), at(gone), out));
  EXPECT_TRUE(ReadsAs(file_.fd(), at(14), Filled(14)));
  // The reused entries hold the new blocks, each under its own offset.
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_TRUE(ReadsAs(file_.fd(), at(kMirrorBlocks + n), Filled(240 + static_cast<int>(n))));
  }
}

TEST_F(BlockMirrorTest, KnowsTheLengthThroughItsOwnWrites) {
  EXPECT_EQ(mirror_.KnownLength(file_.fd()), 0);
  mirror_.Written(file_.fd(), 0, std::array<std::byte, kIndexHeaderSize>{}, true);
  mirror_.Written(file_.fd(), kBlock1, Filled(1), true);
  EXPECT_EQ(mirror_.KnownLength(file_.fd()), kBlock1 + kNodeSize);
  mirror_.Written(file_.fd(), kBlock0, Filled(1), true);
  EXPECT_EQ(mirror_.KnownLength(file_.fd()), kBlock1 + kNodeSize);
}

TEST_F(BlockMirrorTest, HoldsAtMostItsBoundLeastRecentlyUsedOut) {
  for (std::size_t i = 0; i < kMirrorBlocks; ++i) {
    ASSERT_TRUE(
        mirror_.Loaded(file_.fd(), kBlock0 + static_cast<std::int64_t>(i) * kNodeSize, Filled(1)));
  }
  EXPECT_TRUE(ReadsAs(file_.fd(), kBlock0, Filled(1)));  // now the most recent
  ASSERT_TRUE(mirror_.Loaded(
      file_.fd(), kBlock0 + static_cast<std::int64_t>(kMirrorBlocks) * kNodeSize, Filled(2)));
  EXPECT_EQ(mirror_.blockCount(), kMirrorBlocks);
  EXPECT_TRUE(ReadsAs(file_.fd(), kBlock0, Filled(1)));
  EXPECT_FALSE(ReadsAs(file_.fd(), kBlock1, Filled(1)));  // the least recently used
}

TEST_F(BlockMirrorTest, ADeferredBlockIsReadAsWrittenAndCountsInTheLengthBeforeItIsWritten) {
  using Result = BlockMirror::DeferResult;
  const int fd = file_.fd();
  ASSERT_TRUE(mirror_.Loaded(fd, kBlock0, Filled(1)));
  Block image{};
  EXPECT_TRUE(mirror_.FileImage(fd, kBlock0, image));  // clean: the file's bytes
  ASSERT_EQ(mirror_.Defer(fd, kBlock0, Filled(2)), Result::kKept);
  ASSERT_EQ(mirror_.Defer(fd, BlockAt(2), Filled(3)), Result::kKept);
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(ReadFileBytes("f.ix0").empty());
  EXPECT_TRUE(ReadsAs(fd, kBlock0, Filled(2)));
  EXPECT_TRUE(ReadsAs(fd, BlockAt(2), Filled(3)));
  EXPECT_FALSE(mirror_.FileImage(fd, kBlock0, image));  // dirty: not the file's bytes
  // The length counts the unwritten blocks; the length on disk does not.
  EXPECT_EQ(mirror_.KnownLength(fd), BlockAt(3));
  EXPECT_EQ(mirror_.DirtyEnd(fd), BlockAt(3));
  EXPECT_EQ(mirror_.WrittenLength(fd), 0);
  // A descriptor opened on the file meanwhile sees that length as well.
  File second = File::Open("f.ix0", kOpenReadWrite);
  mirror_.Register(second.fd());
  EXPECT_EQ(mirror_.KnownLength(second.fd()), BlockAt(3));
  EXPECT_TRUE(ReadsAs(second.fd(), BlockAt(2), Filled(3)));

  ASSERT_TRUE(mirror_.WriteDirty(fd));
  EXPECT_EQ(mirror_.dirtyCount(), 0u);
  EXPECT_EQ(mirror_.DirtyEnd(fd), -1);
  EXPECT_EQ(mirror_.WrittenLength(fd), BlockAt(3));
  EXPECT_EQ(mirror_.KnownLength(fd), BlockAt(3));
  ASSERT_TRUE(mirror_.FileImage(fd, kBlock0, image));
  EXPECT_EQ(image, Filled(2));
  const auto bytes = ReadFileBytes("f.ix0");
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(BlockAt(3)));
  EXPECT_EQ(bytes[kBlock0], 2);
  EXPECT_EQ(bytes[BlockAt(2)], 3);
}

TEST_F(BlockMirrorTest, DirtyBlocksAreWrittenInBlockOrderAdjacentOnesJoined) {
  File second = File::Open("f.ix0", kOpenReadWrite);
  mirror_.Register(second.fd());
  const int fd = file_.fd();
  // Deferred out of order, block 3 by the second descriptor, block 1 twice.
  for (const std::size_t i : {5, 1, 0, 2, 6, 1}) {
    ASSERT_EQ(mirror_.Defer(fd, BlockAt(i), Filled(static_cast<int>(10 + i))),
              BlockMirror::DeferResult::kKept);
  }
  ASSERT_EQ(mirror_.Defer(second.fd(), BlockAt(3), Filled(13)), BlockMirror::DeferResult::kKept);
  EXPECT_EQ(mirror_.dirtyCount(), 6u);
  // Through either descriptor, every dirty block of the file is written, each
  // through the descriptor that deferred it.
  ASSERT_TRUE(mirror_.WriteDirty(second.fd()));
  EXPECT_EQ(writes, (std::vector<WriteCall>{{fd, BlockAt(0), 3 * kNodeSize},
                                            {second.fd(), BlockAt(3), kNodeSize},
                                            {fd, BlockAt(5), 2 * kNodeSize}}));
  const auto bytes = ReadFileBytes("f.ix0");
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(BlockAt(7)));
  for (std::size_t i = 0; i < 7; ++i) {
    if (i == 4) continue;  // never written: a hole
    EXPECT_EQ(bytes[static_cast<std::size_t>(BlockAt(i)) + 500], 10 + i) << "block " << i;
  }
  writes.clear();
  ASSERT_TRUE(mirror_.WriteDirty(fd));
  EXPECT_TRUE(writes.empty());
}

TEST_F(BlockMirrorTest, AFullPoolWritesTheDirtyBlocksBeforeItDropsTheOldest) {
  const int fd = file_.fd();
  for (std::size_t i = 0; i < kMirrorBlocks; ++i) {
    ASSERT_EQ(mirror_.Defer(fd, BlockAt(i), Filled(static_cast<int>(i % 251))),
              BlockMirror::DeferResult::kKept);
  }
  EXPECT_TRUE(writes.empty());
  // One more block: the oldest dirty block goes, written first, and with it
  // the file's other dirty blocks in block order, so the file has no holes.
  ASSERT_EQ(mirror_.Defer(fd, BlockAt(kMirrorBlocks), Filled(7)), BlockMirror::DeferResult::kKept);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front().offset, kBlock0);
  std::int64_t next = kBlock0;
  for (const WriteCall& w : writes) {
    EXPECT_EQ(w.offset, next);
    next += static_cast<std::int64_t>(w.size);
  }
  EXPECT_EQ(next, BlockAt(kMirrorBlocks));
  EXPECT_EQ(mirror_.blockCount(), kMirrorBlocks);
  EXPECT_EQ(mirror_.dirtyCount(), 1u);
  Block out{};
  EXPECT_FALSE(mirror_.Read(fd, kBlock0, out));
  EXPECT_TRUE(ReadsAs(fd, kBlock1, Filled(1)));
  EXPECT_TRUE(ReadsAs(fd, BlockAt(kMirrorBlocks), Filled(7)));
  EXPECT_EQ(ReadFileBytes("f.ix0").size(), static_cast<std::size_t>(BlockAt(kMirrorBlocks)));
}

TEST_F(BlockMirrorTest, AFailedWriteOfDirtyBlocksDropsThemAndIsReported) {
  const int fd = file_.fd();
  for (const std::size_t i : {0, 1, 3}) {
    ASSERT_EQ(mirror_.Defer(fd, BlockAt(i), Filled(4)), BlockMirror::DeferResult::kKept);
  }
  failWrites = true;
  EXPECT_FALSE(mirror_.WriteDirty(fd));
  // The first write failed; the rest is not tried, and nothing stays dirty.
  EXPECT_EQ(writes, (std::vector<WriteCall>{{fd, BlockAt(0), 2 * kNodeSize}}));
  EXPECT_EQ(mirror_.dirtyCount(), 0u);
  EXPECT_EQ(mirror_.blockCount(), 0u);
  EXPECT_EQ(mirror_.KnownLength(fd), -1);
  // Room that needs a failing write is refused as well.
  failWrites = false;
  for (std::size_t i = 0; i < kMirrorBlocks; ++i) {
    ASSERT_EQ(mirror_.Defer(fd, BlockAt(i), Filled(5)), BlockMirror::DeferResult::kKept);
  }
  failWrites = true;
  EXPECT_EQ(mirror_.Defer(fd, BlockAt(kMirrorBlocks), Filled(6)),
            BlockMirror::DeferResult::kWriteFailed);
  EXPECT_EQ(mirror_.dirtyCount(), 0u);
}

// The pool indexes the drop listener was called with.
std::vector<std::uint32_t> droppedLent;

TEST_F(BlockMirrorTest, ALentBlockIsChangedInPlaceAndNeverTakenForRoom) {
  droppedLent.clear();
  mirror_.SetDropListener([](std::uint32_t at) { droppedLent.push_back(at); });
  const int fd = file_.fd();
  std::uint32_t at = 0;
  bool checked = true;
  EXPECT_EQ(mirror_.Borrow(fd, kBlock0, &at, &checked), nullptr);  // not kept
  ASSERT_TRUE(mirror_.Loaded(fd, kBlock0, Filled(1)));
  IndexNode* node = mirror_.Borrow(fd, kBlock0, &at, &checked);
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(checked);
  EXPECT_EQ(node->bytes(), Filled(1));
  // Changed in place: reads see it at once, the file at WriteDirty.
  node->bytes().fill(std::byte{2});
  mirror_.Changed(fd, at);
  EXPECT_EQ(mirror_.dirtyCount(), 1u);
  EXPECT_TRUE(ReadsAs(fd, kBlock0, Filled(2)));
  // Filling the pool twice over never takes the pinned block.
  for (std::size_t i = 1; i <= 2 * kMirrorBlocks; ++i) {
    ASSERT_TRUE(mirror_.Loaded(fd, BlockAt(i), Filled(3)));
  }
  EXPECT_TRUE(ReadsAs(fd, kBlock0, Filled(2)));
  EXPECT_TRUE(droppedLent.empty());
  ASSERT_TRUE(mirror_.WriteDirty(fd));
  EXPECT_EQ(ReadFileBytes("f.ix0").size(), static_cast<std::size_t>(kBlock1));
  mirror_.Unpin(at);

  // Forgetting a lent block drops what was changed in place: the next read
  // takes the file's bytes.
  node = mirror_.Borrow(fd, kBlock0, &at, &checked);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(checked);  // written by the engine
  node->bytes().fill(std::byte{9});
  mirror_.Forget(at);
  EXPECT_FALSE(mirror_.Contains(fd, kBlock0));
  EXPECT_TRUE(droppedLent.empty());  // its borrower let go itself

  // With a second borrower (another descriptor of the file), forgetting
  // the block tells that one.
  ASSERT_TRUE(mirror_.Loaded(fd, kBlock0, Filled(1)));
  std::uint32_t second = 0;
  ASSERT_NE(mirror_.Borrow(fd, kBlock0, &at, &checked), nullptr);
  ASSERT_NE(mirror_.Borrow(fd, kBlock0, &second, &checked), nullptr);
  mirror_.Forget(at);
  EXPECT_EQ(droppedLent, std::vector<std::uint32_t>{second});
  droppedLent.clear();

  // A pinned block dropped from under its borrower (a failed write, the
  // file closed) is reported first.
  ASSERT_TRUE(mirror_.Loaded(fd, kBlock0, Filled(1)));
  ASSERT_NE(mirror_.Borrow(fd, kBlock0, &at, &checked), nullptr);
  mirror_.Written(fd, kBlock0 + 10, Filled(1), /*stored=*/false);
  EXPECT_EQ(droppedLent, std::vector<std::uint32_t>{at});
  ASSERT_TRUE(mirror_.Loaded(fd, kBlock0, Filled(1)));
  ASSERT_NE(mirror_.Borrow(fd, kBlock0, &at, &checked), nullptr);
  mirror_.Unregister(fd);
  EXPECT_EQ(droppedLent, (std::vector<std::uint32_t>{at, at}));
}

TEST_F(BlockMirrorTest, OffItKeepsNothing) {
  mirror_.Enable(false);
  mirror_.Register(file_.fd());
  ASSERT_TRUE(mirror_.Loaded(file_.fd(), kBlock0, Filled(1)));
  EXPECT_EQ(mirror_.blockCount(), 0u);
  EXPECT_EQ(mirror_.KnownLength(file_.fd()), -1);
}

}  // namespace
}  // namespace velm
