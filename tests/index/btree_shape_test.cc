// B-tree operations on trees built block by block: thresholds that random
// runs rarely reach, and trees deeper than eight levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "index/btree.h"
#include "tests/index/btree_fixture.h"
#include "tests/index/file_builder.h"
#include "tests/index/tree_checker.h"
#include "tests/support/transfer_log.h"

namespace velm {
namespace {

using testing::BuiltEntry;
using testing::IndexFileBuilder;
using Entries = std::vector<std::pair<std::string, std::int32_t>>;

std::string LongKey(const std::string& prefix) {
  return prefix + std::string(99 - prefix.size(), 'x');
}

class BtreeShapeTest : public testing::BtreeFixture {
 protected:
  void OpenBuilt(bool unique) {
    unique_ = unique;
    auto report = testing::CheckIndexFile(kPath, unique);
    ASSERT_EQ(report.error, "");
    before_ = report.entries;
    Reopen();
  }
  Entries Without(const std::string& key, std::int32_t record) const {
    Entries out = before_;
    out.erase(std::find(out.begin(), out.end(), std::make_pair(key, record)));
    return out;
  }
  Entries before_;
};

// An inner entry whose successor is much longer: putting the successor in
// its place splits the inner node.  Keys equal to the successor also sit in
// the leaf after it and as the root's separator; only the deleted entry may
// go, every copy of the successor's key must stay.
TEST_F(BtreeShapeTest, ALongerSuccessorSplitsTheInnerNodeAndTheRightEntryGoes) {
  const std::string s = LongKey("y");
  IndexFileBuilder b;
  // Inner node N1: 70 short keys x0001..x0070 (980 bytes); leaf i below
  // entry i holds one key just above it; the leaf below x0070 holds only
  // copies of s.
  std::vector<BuiltEntry> n1;
  const std::int32_t first = b.AddNode(-1, {{"w", 0}});
  for (int i = 1; i <= 70; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "x%04d", i);
    const std::int32_t leaf = i < 70 ? b.AddNode(-1, {{std::string(k) + "a", 1000 + i}})
                                     : b.AddNode(-1, {{s, 1}, {s, 2}});
    n1.push_back({k, i, leaf});
  }
  const std::int32_t n1Offset = b.AddNode(first, n1);
  const std::int32_t l71 = b.AddNode(-1, {{s, 4}});
  const std::int32_t l72 = b.AddNode(-1, {{"zzz1", 5}});
  const std::int32_t n2 = b.AddNode(l71, {{"zzz", 6, l72}});
  b.Write(kPath, n1Offset, {{s, 3, n2}}, 3);
  OpenBuilt(false);

  ASSERT_EQ(Delete("x0070", 70), 1);
  EXPECT_EQ(file_->header.height, 3);
  auto report = CloseCheckReopen();
  EXPECT_EQ(report.entries, Without("x0070", 70));
  // The split put a new block at the end of the file.
  EXPECT_EQ(report.blocks, 76u);
}

// The root's inner node fills to exactly the point where the replacement
// overflows: the root splits and the tree grows by a level during a delete.
TEST_F(BtreeShapeTest, ALongerSuccessorCanGrowTheTree) {
  IndexFileBuilder b;
  std::vector<BuiltEntry> root;
  const std::int32_t first = b.AddNode(-1, {{"a", 0}});
  for (int i = 1; i <= 70; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "x%04d", i);
    const std::string above = i == 1 ? LongKey(std::string(k) + "a") : std::string(k) + "a";
    root.push_back({k, i, b.AddNode(-1, {{above, 1000 + i}})});
  }
  b.Write(kPath, first, root, 2);
  OpenBuilt(true);
  ASSERT_EQ(Delete("x0001", 1), 1);
  EXPECT_EQ(file_->header.height, 3);
  auto report = CloseCheckReopen();
  EXPECT_EQ(report.entries, Without("x0001", 1));
  EXPECT_EQ(report.height, 3);
}

// A delete of the same kind, watched at the file: the successor's leaf is
// read, the split writes its right half and then the old root's new home at
// the end of the file, the emptied leaf merges with its right sibling (read,
// then written as a free block), and the closing descent for the deleted key
// reads the leaf to the left.  The old copy of the successor is found by the
// descent that follows the split; no other search runs before the merge.
TEST_F(BtreeShapeTest, ADeleteWhoseSuccessorGrowsTheTreeTransfersItsBlocksInOrder) {
  IndexFileBuilder b;
  std::vector<BuiltEntry> root;
  const std::int32_t first = b.AddNode(-1, {{"a", 0}});
  std::vector<std::int32_t> leaves;
  for (int i = 1; i <= 70; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "x%04d", i);
    const std::string above = i == 2 ? LongKey(std::string(k) + "a") : std::string(k) + "a";
    leaves.push_back(b.AddNode(-1, {{above, 1000 + i}}));
    root.push_back({k, i, leaves.back()});
  }
  b.Write(kPath, first, root, 2);
  OpenBuilt(true);
  const std::int64_t end = 1030 + 71 * 1024;

  testing::TransferLog log;
  {
    ScopedEnv scoped(&log);
    ASSERT_EQ(Delete("x0002", 2), 1);
  }
  using T = testing::Transfer;
  EXPECT_EQ(log.transfers, (std::vector<T>{{'r', leaves[1], 1024},
                                           {'w', end, 1024},
                                           {'w', end + 1024, 1024},
                                           {'r', leaves[2], 1024},
                                           {'w', leaves[2], 1024},
                                           {'r', leaves[0], 1024}}));
  EXPECT_EQ(file_->header.height, 3);
  EXPECT_EQ(file_->header.freeHead, leaves[2]);
  auto report = CloseCheckReopen();
  EXPECT_EQ(report.entries, Without("x0002", 2));
}

// The last child becomes underfull while its left sibling is full: one entry
// moves over through the parent instead of a merge.
TEST_F(BtreeShapeTest, TheLastChildBorrowsFromItsLeftSibling) {
  IndexFileBuilder b;
  std::vector<BuiltEntry> left, last;
  for (int i = 0; i < 9; ++i) {
    const std::string n = std::to_string(i);
    left.push_back({LongKey("a" + n), i});
  }
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    last.push_back({LongKey("c" + n), 20 + i});
  }
  const std::int32_t l = b.AddNode(-1, left);
  const std::int32_t a = b.AddNode(-1, last);
  b.Write(kPath, l, {{LongKey("b"), 10, a}}, 2);
  OpenBuilt(true);

  ASSERT_EQ(Delete(LongKey("c2"), 22), 1);
  // a8 went up, the old separator b came down to the start of the last leaf.
  EXPECT_EQ(std::string(file_->root().KeyAt(0)), LongKey("a8"));
  auto report = CloseCheckReopen();
  EXPECT_EQ(report.entries, Without(LongKey("c2"), 22));
  EXPECT_TRUE(report.freeChain.empty());
  const auto bytes = testing::ReadFileBytes(kPath);
  std::int16_t usedLeft, usedLast;
  std::memcpy(&usedLeft, &bytes[static_cast<std::size_t>(l) + 4], 2);
  std::memcpy(&usedLast, &bytes[static_cast<std::size_t>(a) + 4], 2);
  EXPECT_EQ(usedLeft, 8 * 108);
  EXPECT_EQ(usedLast, 5 * 108);
}

// A tree of 99-byte keys deeper than eight levels: every node on the right
// edge is full, so one more key at the end splits every level and the tree
// grows to eleven.  Keys are numbered in key order as the tree is built.
class DeepTree {
 public:
  explicit DeepTree(IndexFileBuilder& b) : b_(b) {}

  std::string NextKey() {
    char k[16];
    std::snprintf(k, sizeof k, "%08d", count_++);
    return LongKey(k);
  }
  // A subtree of height h whose nodes each hold one entry.
  std::int32_t Thin(int h) {
    if (h == 1) return b_.AddNode(-1, {{NextKey(), count_}});
    const std::int32_t left = Thin(h - 1);
    BuiltEntry e{NextKey(), count_};
    e.child = Thin(h - 1);
    return b_.AddNode(left, {e});
  }
  // The right edge of height h: full nodes of nine entries.  Returns the
  // node's leftmost and entries (so that the top one can be the root).
  std::pair<std::int32_t, std::vector<BuiltEntry>> Full(int h) {
    const std::int32_t leftmost = h == 1 ? -1 : Thin(h - 1);
    std::vector<BuiltEntry> entries;
    for (int i = 0; i < 9; ++i) {
      BuiltEntry e{NextKey(), count_};
      if (h > 1) {
        if (i < 8) {
          e.child = Thin(h - 1);
        } else {
          auto [lm, es] = Full(h - 1);
          e.child = b_.AddNode(lm, es);
        }
      }
      entries.push_back(e);
    }
    return {leftmost, entries};
  }
  int count() const { return count_; }

 private:
  IndexFileBuilder& b_;
  int count_ = 0;
};

TEST_F(BtreeShapeTest, TreesDeeperThanEightLevelsStaySound) {
  IndexFileBuilder b;
  DeepTree tree(b);
  auto [leftmost, entries] = tree.Full(10);
  b.Write(kPath, leftmost, entries, 10);
  const int keys = tree.count();
  OpenBuilt(true);
  ASSERT_EQ(static_cast<int>(before_.size()), keys);

  ASSERT_EQ(Insert(tree.NextKey(), keys), 1);
  EXPECT_EQ(file_->header.height, 11);
  EXPECT_EQ(file_->level, 10);  // the cursor stands in a leaf eleven levels down
  auto report = CloseCheckReopen();
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.height, 11);
  ASSERT_EQ(static_cast<int>(report.entries.size()), keys + 1);

  // Searches, steps and deletes reach every depth.
  IndexEntry e = testing::MakeEntry(tree.NextKey(), 0);
  EXPECT_EQ(Run([&] { return BtreeFindAtLeast(e, *file_); }), -2);
  for (int i = 0; i <= keys; i += 97) {
    e = testing::MakeEntry(report.entries[static_cast<std::size_t>(i)].first, 0);
    ASSERT_EQ(Run([&] { return BtreeFind(e, *file_); }), 1) << i;
    EXPECT_EQ(e.recordNumber, report.entries[static_cast<std::size_t>(i)].second);
  }
  EXPECT_EQ(Walk(true).size(), report.entries.size());
  Entries expected;
  for (int i = 0; i <= keys; ++i) {
    const auto& [k, r] = report.entries[static_cast<std::size_t>(i)];
    if (i % 3 == 0) {
      ASSERT_EQ(Delete(k, r), 1) << i;
    } else {
      expected.emplace_back(k, r);
    }
  }
  report = CloseCheckReopen();
  EXPECT_EQ(report.entries, expected);
}

}  // namespace
}  // namespace velm
