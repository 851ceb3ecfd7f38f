#include "index/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/file.h"
#include "index/btree_steps.h"
#include "index/index_state.h"
#include "tests/index/btree_fixture.h"
#include "tests/index/random_keys.h"
#include "tests/index/tree_checker.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using testing::BtreeFixture;
using testing::CheckIndexFile;
using testing::MakeEntry;
using testing::ReadFileBytes;
using Entries = std::vector<std::pair<std::string, std::int32_t>>;

// A 99-byte key that sorts by `prefix`.
std::string LongKey(const std::string& prefix) {
  return prefix + std::string(99 - prefix.size(), 'x');
}

using testing::I16At;
using testing::I32At;
std::string KeyAt(const std::vector<std::uint8_t>& b, std::size_t entryAt) {
  return std::string(reinterpret_cast<const char*>(b.data() + entryAt + 8));
}

class BtreeTest : public BtreeFixture {
 protected:
  // Nine 99-byte keys a00..a08 and one 33-byte key "b...": the root is then
  // filled to exactly 1014 bytes.
  void FillRootExactly() {
    for (int i = 0; i < 9; ++i) ASSERT_EQ(Insert(LongKey("a0" + std::to_string(i)), i), 1);
    ASSERT_EQ(Insert("b" + std::string(32, 'y'), 9), 1);
    ASSERT_EQ(file_->root().used(), 1014);
  }
};

TEST_F(BtreeTest, InsertingIntoAnEmptyIndexTouchesOnlyTheRootInMemory) {
  Create(true);
  ASSERT_EQ(Insert("k", 7), 1);
  auto bytes = ReadFileBytes(kPath);
  ASSERT_EQ(bytes.size(), 1030u);
  EXPECT_EQ(I16At(bytes, 4), 0);  // the root on disk is still the empty one
  Close();
  bytes = ReadFileBytes(kPath);
  ASSERT_EQ(bytes.size(), 1030u);
  EXPECT_EQ(I16At(bytes, 4), 10);
  EXPECT_EQ(I32At(bytes, 10), -1);  // child
  EXPECT_EQ(I32At(bytes, 14), 7);   // recordNumber
  EXPECT_EQ(KeyAt(bytes, 10), "k");
}

TEST_F(BtreeTest, FirstRootSplitWritesRightHalfAt1030AndLeftHalfAt2054) {
  Create(true);
  FillRootExactly();
  EXPECT_EQ(file_->header.height, 1);
  EXPECT_EQ(ReadFileBytes(kPath).size(), 1030u);  // 1014 bytes still fit

  // An empty key goes first; the entry at the split point (a04) is promoted.
  ASSERT_EQ(Insert("", 10), 1);
  // Both halves are on disk at once, before any close.
  auto bytes = ReadFileBytes(kPath);
  ASSERT_EQ(bytes.size(), 1030u + 2 * 1024);
  EXPECT_EQ(I32At(bytes, 1030), 1030);     // self
  EXPECT_EQ(I16At(bytes, 1030 + 4), 474);  // a05..a08 and b
  EXPECT_EQ(I32At(bytes, 1030 + 6), -1);   // a leaf
  EXPECT_EQ(KeyAt(bytes, 1030 + 10), LongKey("a05"));
  EXPECT_EQ(I32At(bytes, 2054), 2054);
  EXPECT_EQ(I16At(bytes, 2054 + 4), 441);  // "", a00..a03
  EXPECT_EQ(KeyAt(bytes, 2054 + 10), "");
  EXPECT_EQ(KeyAt(bytes, 2054 + 10 + 9), LongKey("a00"));

  EXPECT_EQ(file_->header.height, 2);
  EXPECT_EQ(file_->root().used(), 108);
  EXPECT_EQ(file_->root().leftmost(), 2054);
  EXPECT_EQ(file_->root().ChildAt(0), 1030);
  EXPECT_EQ(std::string(file_->root().KeyAt(0)), LongKey("a04"));

  Close();
  auto report = CheckIndexFile(kPath, true);
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.height, 2);
  EXPECT_EQ(report.entries.size(), 11u);
}

TEST_F(BtreeTest, DeletingEverythingShrinksTheTreeAndTheNextSplitReusesFreedBlocks) {
  Create(true);
  FillRootExactly();
  ASSERT_EQ(Insert("", 10), 1);
  ASSERT_EQ(file_->header.height, 2);

  // Deleting "" leaves the left leaf underfull, but the two leaves and the
  // separator do not fit one node and the right leaf has nothing to spare.
  ASSERT_EQ(Delete("", 10), 1);
  EXPECT_EQ(file_->header.height, 2);
  // Deleting a00 lets the leaves merge; the root loses its only entry and
  // takes over the merged node: right leaf freed first, then the left one.
  ASSERT_EQ(Delete(LongKey("a00"), 0), 1);
  EXPECT_EQ(file_->header.height, 1);
  EXPECT_EQ(file_->header.freeHead, 2054);
  {
    // Freed blocks reach the file at once, marked and chained; the header
    // on disk still has the old root and no free blocks until the close.
    const auto bytes = ReadFileBytes(kPath);
    EXPECT_EQ(I32At(bytes, 1030 + 6), -2);
    EXPECT_EQ(I32At(bytes, 1030), -1);
    EXPECT_EQ(I32At(bytes, 2054 + 6), -2);
    EXPECT_EQ(I32At(bytes, 2054), 1030);
    EXPECT_EQ(I32At(bytes, 1024), -1);
  }
  for (int i = 1; i < 9; ++i) ASSERT_EQ(Delete(LongKey("a0" + std::to_string(i)), i), 1);
  ASSERT_EQ(Delete("b" + std::string(32, 'y'), 9), 1);
  EXPECT_EQ(file_->root().used(), 0);

  auto report = CloseCheckReopen();
  EXPECT_EQ(report.height, 1);
  EXPECT_EQ(report.freeChain, (std::vector<std::int32_t>{2054, 1030}));
  EXPECT_TRUE(report.entries.empty());

  // The same inserts again: the new right half goes to the most recently
  // freed block, the left half's new home to the next one; the file does
  // not grow.
  FillRootExactly();
  ASSERT_EQ(Insert("", 10), 1);
  EXPECT_EQ(file_->header.freeHead, -1);
  EXPECT_EQ(file_->root().ChildAt(0), 2054);
  EXPECT_EQ(file_->root().leftmost(), 1030);
  report = CloseCheckReopen();
  EXPECT_EQ(ReadFileBytes(kPath).size(), 1030u + 2 * 1024);
  EXPECT_EQ(report.height, 2);
  EXPECT_TRUE(report.freeChain.empty());
  EXPECT_EQ(report.entries.size(), 11u);
}

TEST_F(BtreeTest, UniqueIndexRefusesAnEqualKeyNonUniqueKeepsBoth) {
  for (bool unique : {true, false}) {
    SCOPED_TRACE(unique);
    Create(unique);
    ASSERT_EQ(Insert("same", 1), 1);
    EXPECT_EQ(Insert("same", 2), unique ? 0 : 1);
    for (std::int32_t r : {1, 2}) {
      IndexEntry e = MakeEntry("same", r);
      const int found = Run([&] { return BtreeFindEntry(e, *file_); });
      // A unique index finds the entry by its key alone.
      EXPECT_EQ(found, 1);
      EXPECT_EQ(e.recordNumber, unique ? 1 : r);
    }
    EXPECT_EQ(Walk().size(), unique ? 1u : 2u);
    Close();
  }
}

TEST_F(BtreeTest, SteppingOffEitherEnd) {
  Create(false);
  IndexEntry e;
  // An empty index.
  Run([&] { return BtreeFirst(*file_); });
  EXPECT_EQ(Run([&] { return BtreeNext(e, *file_); }), -2);
  EXPECT_EQ(Run([&] { return BtreePrev(e, *file_); }), -2);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(Insert("key" + std::to_string(1000 + i), i), 1);
  ASSERT_GE(file_->header.height, 2);
  Run([&] { return BtreeLast(*file_); });
  EXPECT_EQ(Run([&] { return BtreeNext(e, *file_); }), -2);
  // After running off the end the cursor stands after the last entry.
  ASSERT_EQ(Run([&] { return BtreePrev(e, *file_); }), 1);
  EXPECT_EQ(e.Key(), "key1299");
  Run([&] { return BtreeFirst(*file_); });
  EXPECT_EQ(Run([&] { return BtreePrev(e, *file_); }), -2);
  ASSERT_EQ(Run([&] { return BtreeNext(e, *file_); }), 1);
  EXPECT_EQ(e.Key(), "key1000");
}

TEST_F(BtreeTest, FindAndFindAtLeast) {
  Create(true);
  for (int i = 0; i < 400; i += 2) {
    const std::string n = std::to_string(1000 + i);
    ASSERT_EQ(Insert("k" + n, i), 1);
  }
  const struct {
    const char* key;
    int find;
    int atLeast;
    const char* atLeastKey;
    std::int32_t record;
  } cases[] = {
      {"k1000", 1, 1, "k1000", 0},  {"k1398", 1, 1, "k1398", 398}, {"k1001", 0, 0, "k1002", 2},
      {"k1", 0, 0, "k1000", 0},     {"", 0, 0, "k1000", 0},        {"k1200", 1, 1, "k1200", 200},
      {"k1399", 0, -2, nullptr, 0}, {"z", 0, -2, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    IndexEntry e = MakeEntry(c.key, -5);
    EXPECT_EQ(Run([&] { return BtreeFind(e, *file_); }), c.find);
    if (c.find == 1) {
      EXPECT_EQ(e.recordNumber, c.record);
    }
    e = MakeEntry(c.key, -5);
    EXPECT_EQ(Run([&] { return BtreeFindAtLeast(e, *file_); }), c.atLeast);
    if (c.atLeastKey != nullptr) {
      EXPECT_EQ(e.Key(), c.atLeastKey);
      EXPECT_EQ(e.recordNumber, c.record);
      // The cursor stands on the entry found: the next step continues there.
      IndexEntry next;
      if (Run([&] { return BtreeNext(next, *file_); }) == 1) {
        EXPECT_EQ(next.recordNumber, c.record + 2);
      }
    }
  }
}

TEST_F(BtreeTest, DeletingAMissingKeyChangesNothing) {
  Create(false);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Insert("key" + std::to_string(i % 50), i), 1);
  Close();
  const auto before = ReadFileBytes(kPath);
  Reopen();
  EXPECT_EQ(Delete("key7", 8), 0);  // the key exists, the record does not
  EXPECT_EQ(Delete("nokey", 7), 0);
  Close();
  EXPECT_EQ(ReadFileBytes(kPath), before);
}

TEST_F(BtreeTest, DeletingFromAnInnerNodeMovesTheSuccessorUpEvenWhenItSplits) {
  Create(true);
  // Short keys fill the inner nodes; each key is followed by a long one, so
  // the successor of an inner short key is usually long.
  std::set<std::string> keys;
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(10000 + i * 10);
    const std::string k = "k" + n;
    keys.insert(k);
    keys.insert(k + "5" + std::string(90, 'z'));
  }
  std::int32_t r = 0;
  std::map<std::string, std::int32_t> records;
  for (const auto& k : keys) {
    records[k] = r;
    ASSERT_EQ(Insert(k, r++), 1);
  }
  ASSERT_GE(file_->header.height, 3);
  // Delete every key that sits in the root until the height stays; each one
  // is replaced by its successor.
  int deletedInner = 0;
  for (int round = 0; round < 60 && file_->root().used() > 0; ++round) {
    const std::string k = file_->root().KeyAt(0);
    ASSERT_EQ(Delete(k, records[k]), 1);
    keys.erase(k);
    ++deletedInner;
  }
  EXPECT_GT(deletedInner, 10);
  auto report = CloseCheckReopen();
  Entries expected;
  for (const auto& k : keys) expected.emplace_back(k, records[k]);
  EXPECT_EQ(report.entries, expected);
  EXPECT_EQ(Walk(), expected);
}

// A model-based test: random inserts and deletes against a multiset.
struct ModelConfig {
  bool unique;
  int minKey;
  int maxKey;
  int distinctKeys;  // size of the key pool; small pools give many equal keys
  int operations;
  int minHeight;  // the tallest tree the run must reach
};

// What a descent can change: the cursor and the cache slots.
struct CursorAndSlots {
  int level = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> path;   // block, offset
  std::vector<std::pair<std::int32_t, std::int32_t>> slots;  // block, dirty
  int current = 0;
  const IndexNode* node = nullptr;
  bool operator==(const CursorAndSlots&) const = default;
};

CursorAndSlots Snapshot(const IndexFile& file) {
  CursorAndSlots s;
  s.level = file.level;
  for (int i = 0; i <= file.level; ++i) {
    s.path.emplace_back(file.path[static_cast<std::size_t>(i)].block,
                        file.path[static_cast<std::size_t>(i)].offset);
  }
  const IndexLayerState& layer = IndexLayer();
  for (const CacheSlot& slot : layer.cache.slots) {
    s.slots.emplace_back(slot.descriptor == file.descriptor.fd() ? slot.image().self() : kNoBlock,
                         slot.dirty);
  }
  s.current = layer.cache.current;
  s.node = layer.currentNode;
  return s;
}

class BtreeModelTest : public BtreeFixture, public ::testing::WithParamInterface<ModelConfig> {
 protected:
  // Deletes the pair and checks that the cursor stands where a descent for
  // its key puts it: whenever the slots still hold every node of the
  // cursor's path, such a descent (all hits) must change nothing at all.
  int DeleteAndCheckCursor(const std::string& key, std::int32_t record) {
    const int deleted = Delete(key, record);
    bool held = true;
    for (int level = 1; level <= file_->level; ++level) {
      const std::int32_t block = file_->path[static_cast<std::size_t>(level)].block;
      held = held && std::any_of(IndexLayer().cache.slots.begin(), IndexLayer().cache.slots.end(),
                                 [&](const CacheSlot& slot) {
                                   return slot.descriptor == file_->descriptor.fd() &&
                                          slot.image().self() == block;
                                 });
    }
    if (deleted == 1 && held) {
      const CursorAndSlots before = Snapshot(*file_);
      const IndexEntry e = MakeEntry(key, record);
      Run([&] { return static_cast<int>(BtreeDescend(e, false)); });
      EXPECT_TRUE(Snapshot(*file_) == before) << "deleting " << key << " " << record;
    }
    return deleted;
  }
};

TEST_P(BtreeModelTest, RandomInsertsAndDeletesMatchAMultiset) {
  const ModelConfig cfg = GetParam();
  Create(cfg.unique);
  // VELM_BTREE_SEED replays the run with another seed (for soak runs).
  const char* seed = std::getenv("VELM_BTREE_SEED");
  std::mt19937 rng((seed ? static_cast<unsigned>(std::atoi(seed)) : 12345u) +
                   static_cast<unsigned>(cfg.maxKey * 7 + cfg.unique));
  const std::vector<std::string> pool =
      testing::RandomKeyPool(rng, cfg.minKey, cfg.maxKey, cfg.distinctKeys);
  std::multiset<std::pair<std::string, std::int32_t>> model;
  std::int32_t nextRecord = 0;
  int maxHeight = 0;
  const int batch = 250;
  for (int op = 0; op < cfg.operations; ++op) {
    // Grow for the first half, shrink in the second.
    const bool growing = op < cfg.operations / 2;
    const bool insert = model.empty() || (rng() % 100) < (growing ? 85u : 25u);
    if (insert) {
      const std::string& k = pool[rng() % pool.size()];
      const std::int32_t record = nextRecord++;
      bool present = false;
      for (auto it = model.lower_bound({k, INT32_MIN}); it != model.end() && it->first == k; ++it) {
        present = true;
      }
      const int expected = cfg.unique && present ? 0 : 1;
      ASSERT_EQ(Insert(k, record), expected) << "op " << op;
      if (expected == 1) model.insert({k, record});
    } else if (rng() % 10 == 0) {
      // A pair that is not in the index.
      const std::string& k = pool[rng() % pool.size()];
      ASSERT_EQ(Delete(k, -1), cfg.unique && model.lower_bound({k, INT32_MIN}) != model.end() &&
                                       model.lower_bound({k, INT32_MIN})->first == k
                                   ? 1
                                   : 0);
      if (cfg.unique) {
        auto it = model.lower_bound({k, INT32_MIN});
        if (it != model.end() && it->first == k) model.erase(it);
      }
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      ASSERT_EQ(DeleteAndCheckCursor(it->first, it->second), 1) << "op " << op;
      const auto next = model.erase(it);
      if (cfg.unique && op % 5 == 0) {
        // The cursor stands just before the deleted key: the next step
        // gives the entry after it.
        IndexEntry e;
        const int stepped = Run([&] { return BtreeNext(e, *file_); });
        if (next == model.end()) {
          EXPECT_EQ(stepped, -2) << "op " << op;
        } else {
          ASSERT_EQ(stepped, 1) << "op " << op;
          EXPECT_EQ(std::make_pair(std::string(e.Key()), e.recordNumber), *next) << "op " << op;
        }
      }
    }
    maxHeight = std::max<int>(maxHeight, file_->header.height);
    if ((op + 1) % batch == 0 || op + 1 == cfg.operations) {
      const Entries expected(model.begin(), model.end());
      Entries walked = Walk();
      // Equal keys may come in any record order; compare as sorted pairs.
      std::sort(walked.begin(), walked.end());
      ASSERT_EQ(walked, expected) << "after op " << op;
      Entries back = Walk(true);
      std::sort(back.begin(), back.end());
      ASSERT_EQ(back, expected);
      auto report = CloseCheckReopen();
      ASSERT_EQ(report.error, "") << "after op " << op;
      std::sort(report.entries.begin(), report.entries.end());
      ASSERT_EQ(report.entries, expected);
      EXPECT_EQ(report.height, file_->header.height);
    }
  }
  EXPECT_GE(maxHeight, cfg.minHeight);
  // Empty it completely: the height returns to 1 and every block is free.
  while (!model.empty()) {
    ASSERT_EQ(DeleteAndCheckCursor(model.begin()->first, model.begin()->second), 1);
    model.erase(model.begin());
  }
  auto report = CloseCheckReopen();
  EXPECT_EQ(report.height, 1);
  EXPECT_EQ(report.freeChain.size(), report.blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, BtreeModelTest,
    ::testing::Values(ModelConfig{true, 3, 8, 20000, 16000,
                                  3},  // short unique keys
                                       // Short keys, many equal.  Every delete from a non-unique
                                       // index may walk the whole index, so this one stays smaller.
                      ModelConfig{false, 0, 6, 60, 4000, 2},
                      ModelConfig{true, 80, 99, 3000, 3000, 4},   // long unique keys
                      ModelConfig{false, 90, 99, 40, 2000, 3},    // long keys, many equal
                      ModelConfig{false, 0, 99, 300, 4000, 3}));  // mixed lengths

}  // namespace
}  // namespace velm
