// Runs of equal keys in a non-unique index: BtreeDelete finds each entry in
// its run whatever order the deletes come in, leaving the rest of the run in
// its order; BtreeKeepEntry says "unchanged" only where BtreeDelete followed
// by BtreeInsert of the same entry leaves the file and the cursor exactly as
// they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "index/btree.h"
#include "index/index_file.h"
#include "tests/index/btree_fixture.h"
#include "tests/index/tree_checker.h"

namespace velm {
namespace {

using Entries = std::vector<std::pair<std::string, std::int32_t>>;

// Keys of 30 bytes give nodes of about 25 entries, so 3,000 entries make a
// tree of three levels and every run spans many leaves.
std::string RunKey(int group) { return std::string(28, 'k') + static_cast<char>('a' + group); }

class BtreeRunTest : public testing::BtreeFixture {
 protected:
  // 3,000 entries in two runs, the records of each run inserted in
  // record order, the runs interleaved.
  void Fill() {
    Create(false);
    for (int r = 0; r < 3000; ++r) ASSERT_EQ(Insert(RunKey(r % 2), r), 1);
  }
};

TEST_F(BtreeRunTest, DeletesInAnyOrderFindTheirEntryAndKeepTheOrderOfTheRest) {
  struct Order {
    const char* name;
    std::vector<std::int32_t> records;  // the records of run "a" to delete, in order
  };
  std::vector<std::int32_t> forward;
  for (int r = 0; r < 3000; r += 2) forward.push_back(r);
  std::vector<std::int32_t> backward(forward.rbegin(), forward.rend());
  std::vector<std::int32_t> outwards;  // from the middle towards both ends
  for (std::size_t i = 0; i < forward.size() / 2; ++i) {
    outwards.push_back(forward[forward.size() / 2 + i]);
    outwards.push_back(forward[forward.size() / 2 - 1 - i]);
  }
  std::vector<std::int32_t> shuffled = forward;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  const std::vector<Order> orders = {{"record order", forward},
                                     {"reverse", backward},
                                     {"outwards", outwards},
                                     {"random", shuffled}};

  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    Fill();
    Entries expected = Walk();
    for (std::size_t i = 0; i < order.records.size(); ++i) {
      const std::int32_t r = order.records[i];
      ASSERT_EQ(Delete(RunKey(0), r), 1) << "record " << r;
      // A record of the other run, and one already deleted, are not found.
      if (i % 97 == 0) {
        ASSERT_EQ(Delete(RunKey(0), r + 1), 0);
        ASSERT_EQ(Delete(RunKey(0), r), 0);
      }
      std::erase(expected, std::make_pair(RunKey(0), r));
      if (i % 300 == 0) {
        ASSERT_EQ(Walk(), expected) << "after " << i + 1 << " deletes";
      }
    }
    EXPECT_EQ(Walk(), expected);
    const testing::TreeReport report = CloseCheckReopen();
    EXPECT_EQ(report.entries, expected);
    Close();
  }
}

TEST_F(BtreeRunTest, FindRunStartStandsOnTheFirstEntryOfEachRun) {
  // Runs of 1 to 600 entries, inserted interleaved, so equal keys lie on
  // both sides of equal separators.
  Create(false);
  std::mt19937 rng(5);
  for (int r = 0; r < 3000; ++r) {
    const int group = static_cast<int>(rng() % 8) == 0 ? 2 + r % 5 : static_cast<int>(rng() % 2);
    ASSERT_EQ(Insert(RunKey(group), r), 1);
  }
  const Entries all = Walk();
  for (int group = 0; group < 8; ++group) {
    SCOPED_TRACE(group);
    IndexEntry e = testing::MakeEntry(RunKey(group), -1);
    const int found = Run([&] { return BtreeFindRunStart(e, *file_); });
    const auto first = std::find_if(all.begin(), all.end(),
                                    [&](const auto& x) { return x.first == RunKey(group); });
    if (first == all.end()) {
      EXPECT_EQ(found, 0);
      continue;
    }
    ASSERT_EQ(found, 1);
    EXPECT_EQ(e.Key(), first->first);
    EXPECT_EQ(e.recordNumber, first->second);
    // The cursor stands on it: the step back leaves the run.
    IndexEntry before;
    const int back = Run([&] { return BtreePrev(before, *file_); });
    if (first == all.begin()) {
      EXPECT_EQ(back, -2);
    } else {
      ASSERT_EQ(back, 1);
      EXPECT_EQ(std::make_pair(std::string(before.Key()), before.recordNumber), *(first - 1));
    }
  }
  // A key between runs and one above them all.
  for (const std::string& key : {RunKey(0) + "m", std::string(29, 'z')}) {
    IndexEntry e = testing::MakeEntry(key, -1);
    EXPECT_EQ(Run([&] { return BtreeFindRunStart(e, *file_); }), 0);
  }
}

// Whether the leaf block (not the root) holding (key, record) in the index
// file `bytes` would be left underfull by removing that entry.
bool LeavesLeafUnderfull(const std::vector<std::uint8_t>& bytes, const std::string& key,
                         std::int32_t record) {
  for (std::size_t base = 1030; base + 1024 <= bytes.size(); base += 1024) {
    std::int16_t used;
    std::int32_t leftmost;
    std::memcpy(&used, &bytes[base + 4], 2);
    std::memcpy(&leftmost, &bytes[base + 6], 4);
    if (leftmost != -1) continue;
    for (std::size_t p = 0; p < static_cast<std::size_t>(used);) {
      const char* k = reinterpret_cast<const char*>(&bytes[base + 10 + p + 8]);
      const std::size_t length = std::strlen(k);
      std::int32_t r;
      std::memcpy(&r, &bytes[base + 10 + p + 4], 4);
      if (r == record && key == k) return used - static_cast<int>(9 + length) < 507;
      p += 9 + length;
    }
  }
  return false;
}

// Two copies of the same index, built by the same calls; one is asked
// BtreeKeepEntry, the other deletes and inserts the entry again.
class BtreeKeepTest : public ::testing::TestWithParam<bool> {
 protected:
  struct Copy {
    std::string path;
    std::unique_ptr<IndexFile> file;
  };

  void Build(Copy& copy, const std::string& path, bool unique,
             const std::vector<std::pair<std::string, std::int32_t>>& entries) {
    copy.path = path;
    copy.file = std::make_unique<IndexFile>();
    ASSERT_EQ(RunIndexStep([&] { IndexFileCreate(path, *copy.file, unique ? 0 : 1); }), 0);
    for (const auto& [key, record] : entries) {
      IndexEntry e = testing::MakeEntry(key, record);
      int inserted = 0;
      ASSERT_EQ(RunIndexStep([&] { inserted = BtreeInsert(e, *copy.file); }), 0);
      ASSERT_EQ(inserted, 1);
    }
  }
  static std::vector<CursorStep> Cursor(const IndexFile& file) {
    return {file.path.begin(), file.path.begin() + file.level + 1};
  }
  static bool SameSteps(const std::vector<CursorStep>& a, const std::vector<CursorStep>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&a](const CursorStep& x, const CursorStep& y) {
                        return x.offset == y.offset && (&x == &a.front() || x.block == y.block);
                      });
  }
  void CloseBoth() {
    for (Copy* c : {&kept_, &moved_}) {
      ASSERT_EQ(RunIndexStep([&] { IndexFileClose(*c->file); }), 0);
      c->file.reset();
    }
  }

  testing::ScopedTempDir dir_;
  Copy kept_;
  Copy moved_;
};

TEST_P(BtreeKeepTest, UnchangedOnlyWhereDeleteAndInsertChangeNothing) {
  const bool unique = GetParam();
  std::mt19937 rng(unique ? 11 : 12);
  // Few keys in the non-unique index (long runs), distinct ones in the
  // unique index; 800 entries make a tree of three levels.
  std::vector<std::pair<std::string, std::int32_t>> entries;
  for (int r = 0; r < 800; ++r) {
    const int group = unique ? r : static_cast<int>(rng() % 4);
    entries.emplace_back(std::string(24, 'k') + std::to_string(1000 + group), r);
  }
  std::shuffle(entries.begin(), entries.end(), rng);
  int unchanged = 0;
  int changed = 0;
  for (int round = 0; round < 120; ++round) {
    if (round % 3 == 0) std::shuffle(entries.begin(), entries.end(), rng);
    Build(kept_, "kept.ix0", unique, entries);
    Build(moved_, "moved.ix0", unique, entries);
    // Now and then the entry inserted last: an insert puts an entry where
    // the next insert of its key would put it again.
    const auto& [key, record] = round % 3 == 0 ? entries.back() : entries[rng() % entries.size()];
    IndexEntry asked = testing::MakeEntry(key, record);
    int keep = -1;
    ASSERT_EQ(RunIndexStep([&] { keep = BtreeKeepEntry(asked, *kept_.file); }), 0);
    IndexEntry entry = testing::MakeEntry(key, record);
    int deleted = 0;
    int inserted = 0;
    ASSERT_EQ(RunIndexStep([&] {
                deleted = BtreeDelete(entry, *moved_.file);
                inserted = BtreeInsert(entry, *moved_.file);
              }),
              0);
    ASSERT_EQ(deleted, 1);
    ASSERT_EQ(inserted, 1);
    if (keep == 1) {
      ++unchanged;
      EXPECT_EQ(asked.Key(), key);
      EXPECT_EQ(asked.recordNumber, record);
      EXPECT_EQ(asked.child, -1);
      EXPECT_TRUE(SameSteps(Cursor(*kept_.file), Cursor(*moved_.file))) << "round " << round;
    } else {
      ASSERT_EQ(keep, 0);
      ++changed;
    }
    CloseBoth();
    const auto keptBytes = testing::ReadIndexFileBytes(kept_.path);
    const auto movedBytes = testing::ReadIndexFileBytes(moved_.path);
    if (keep == 1) {
      EXPECT_EQ(keptBytes, movedBytes) << "round " << round;
    } else if (keptBytes == movedBytes && !LeavesLeafUnderfull(keptBytes, key, record)) {
      // Said to change, yet nothing changed.  A removal that rebalances
      // the leaf may be undone by the insert's split (a merge split again
      // the same way, into the block just freed); nothing else may.
      ADD_FAILURE() << "round " << round << ": no change, yet not kept";
    }
    EXPECT_EQ(testing::CheckIndexFile(moved_.path, unique).error, "");
  }
  // Both answers occur: in a unique index most entries stay where they are;
  // in a non-unique one most would move within their run, but not the
  // entry inserted last.
  EXPECT_GT(unchanged, 10);
  if (!unique) {
    EXPECT_GT(changed, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(UniqueAndNot, BtreeKeepTest, ::testing::Bool());

}  // namespace
}  // namespace velm
