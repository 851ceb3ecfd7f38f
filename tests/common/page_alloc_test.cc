#include "common/page_alloc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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

TEST(PageAlloc, ReusedBlocksComeBackZeroFilledAndWhole) {
  // Blocks of every size go back and are handed out again: each must come
  // back zero-filled over the whole requested size, and distinct live blocks
  // must never overlap.
  for (std::size_t size : {1u, 15u, 16u, 17u, 100u, 1024u, 1025u, 5000u}) {
    std::vector<std::byte*> live;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 4; ++i) {
        auto* p = static_cast<std::byte*>(PageAlloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(std::all_of(p, p + size, [](std::byte b) { return b == std::byte{0}; }))
            << "size " << size << " round " << round;
        std::fill(p, p + size, std::byte{static_cast<unsigned char>(0xA0 + i)});
        live.push_back(p);
      }
      for (std::size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(live[i][0], std::byte{static_cast<unsigned char>(0xA0 + i)});
        EXPECT_EQ(live[i][size - 1], std::byte{static_cast<unsigned char>(0xA0 + i)});
      }
      for (std::byte* p : live) PageFree(p);
      live.clear();
    }
  }
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Writes one byte to each of pages [first, last) at `bytes`; gives the page
// faults that took.
long FaultsToWrite(volatile char* bytes, std::size_t page, std::size_t first, std::size_t last) {
  const long before = MinorFaults();
  for (std::size_t i = first; i < last; ++i) bytes[i * page] = 1;
  return MinorFaults() - before;
}

// The whole pages inside the range are backed at once: writing them takes
// (nearly) no page fault, against one per page for pages not backed (the
// second half of the mapping).  The partial pages at either end are left
// alone.
TEST(PopulateForWrite, BacksTheWholePagesInsideTheRange) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 64;
  void* map =
      mmap(nullptr, 2 * kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* bytes = static_cast<char*>(map);
  const bool backed = PopulateForWrite(bytes + 1, (kPages - 1) * page - 1);
  EXPECT_FALSE(PopulateForWrite(bytes + 1, 10));  // no whole page inside
  const long inside = FaultsToWrite(bytes, page, 1, kPages - 1);
  const long ends =
      FaultsToWrite(bytes, page, 0, 1) + FaultsToWrite(bytes, page, kPages - 1, kPages);
  const long control = FaultsToWrite(bytes + kPages * page, page, 1, kPages - 1);
  munmap(map, 2 * kPages * page);
  if (!backed) GTEST_SKIP() << "the system cannot back pages on request";
  EXPECT_GE(control, static_cast<long>(kPages) - 2);
  EXPECT_LT(inside, control / 4);
  EXPECT_GE(ends, 2);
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
