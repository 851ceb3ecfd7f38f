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

using testing::ScopedTempDir;
using Block = std::array<std::byte, kNodeSize>;

Block Filled(int value) {
  Block b;
  b.fill(static_cast<std::byte>(value));
  return b;
}

constexpr std::int64_t kBlock0 = kIndexHeaderSize;
constexpr std::int64_t kBlock1 = kIndexHeaderSize + kNodeSize;

class BlockMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

TEST_F(BlockMirrorTest, OffItKeepsNothing) {
  mirror_.Enable(false);
  mirror_.Register(file_.fd());
  ASSERT_TRUE(mirror_.Loaded(file_.fd(), kBlock0, Filled(1)));
  EXPECT_EQ(mirror_.blockCount(), 0u);
  EXPECT_EQ(mirror_.KnownLength(file_.fd()), -1);
}

}  // namespace
}  // namespace velm
