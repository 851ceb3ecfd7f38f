#include "common/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velm {
namespace {

constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

void Fill(std::byte* block, int tag) {
  std::fill(block, block + kBlockBytes, static_cast<std::byte>(tag));
}

bool Holds(const std::byte* block, int tag) {
  return std::all_of(block, block + kBlockBytes,
                     [tag](std::byte b) { return b == static_cast<std::byte>(tag); });
}

// More blocks than one 2 MiB slab holds, some given back and taken again
// while others stay out: no block handed out may share a byte with another
// one out at the same time.
TEST(BlockPool, BlocksOutAtOnceNeverOverlap) {
  BlockPool pool(kBlockBytes);
  std::vector<BlockPool::Block> blocks;
  for (int i = 0; i < 40; ++i) {
    blocks.push_back(pool.Take());
    ASSERT_NE(blocks.back(), nullptr);
    Fill(blocks.back().get(), i);
  }
  EXPECT_EQ(pool.blocksOut(), 40u);
  for (int i = 0; i < 40; i += 3) blocks[static_cast<std::size_t>(i)].reset();
  EXPECT_EQ(pool.blocksOut(), 26u);
  for (int i = 0; i < 40; i += 3) {
    blocks[static_cast<std::size_t>(i)] = pool.Take();
    ASSERT_NE(blocks[static_cast<std::size_t>(i)], nullptr);
    Fill(blocks[static_cast<std::size_t>(i)].get(), 100 + i);
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(Holds(blocks[static_cast<std::size_t>(i)].get(), i % 3 == 0 ? 100 + i : i)) << i;
  }
  blocks.clear();
  EXPECT_EQ(pool.blocksOut(), 0u);
}

}  // namespace
}  // namespace velm
