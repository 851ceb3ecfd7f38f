#include "common/page_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velm {
namespace {

TEST(PageAlloc, BlocksAreZeroFilledAndSizeZeroGivesNone) {
  EXPECT_EQ(PageAlloc(0), nullptr);
  for (std::size_t size : {1u, 12u, 4096u, 100000u}) {
    PageBlock block(size);
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(block.size(), size);
    EXPECT_TRUE(std::all_of(block.data(), block.data() + size,
                            [](std::byte b) { return b == std::byte{0}; }));
  }
  PageFree(nullptr);  // accepted and ignored
}

TEST(PageAlloc, SwitchFailsExactlyTheNthAllocation) {
  AllocFailureSwitch::Arm(3);
  PageBlock a(8), b(8), c(8), d(8);
  EXPECT_TRUE(a.ok());
  EXPECT_TRUE(b.ok());
  EXPECT_FALSE(c.ok());
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(AllocFailureSwitch::count(), 4);
  AllocFailureSwitch::Arm(2, /*sticky=*/true);
  PageBlock e(8), f(8), g(8);
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(f.ok());
  EXPECT_FALSE(g.ok());
  AllocFailureSwitch::Disarm();
  PageBlock h(8);
  EXPECT_TRUE(h.ok());
}

}  // namespace
}  // namespace velm
