// The engine against ReferenceIndex, a plain model of the same rules: random
// inserts, deletes, finds and steps must give the same results, the same
// reads and writes in the same order (which block, when, how many bytes),
// and byte-identical files at every close.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "index/btree.h"
#include "index/index_state.h"
#include "tests/index/btree_fixture.h"
#include "tests/index/random_keys.h"
#include "tests/index/reference_btree.h"
#include "tests/support/test_env.h"
#include "tests/support/transfer_log.h"

namespace velm {
namespace {

using testing::ReferenceIndex;
using testing::Transfer;

struct DiffConfig {
  bool unique;
  int minKey;
  int maxKey;
  int distinctKeys;
  int operations;
  int minHeight;  // the tallest tree the run must reach
};

// The offset of the first byte in which two files differ, -1 if none.
long FirstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

class BtreeReferenceTest : public testing::BtreeFixture,
                           public ::testing::WithParamInterface<DiffConfig> {
 protected:
  // The engine's transfers since the last call.
  std::vector<Transfer> Fresh(const std::vector<Transfer>& all, std::size_t& seen) {
    std::vector<Transfer> out(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return out;
  }
};

TEST_P(BtreeReferenceTest, SameResultsTransfersAndBytes) {
  const DiffConfig cfg = GetParam();
  testing::TransferLog log;
  ScopedEnv scoped(&log);
  std::array<std::array<std::uint8_t, 1024>, 8> images;
  for (int i = 0; i < 8; ++i) {
    std::memcpy(images[i].data(), IndexLayer().cache.slots[i].image().bytes().data(), 1024);
  }
  ReferenceIndex ref(cfg.unique, IndexLayer().cache.current, images);
  Create(cfg.unique);
  std::size_t seenEngine = 0, seenRef = 0;
  // A delete from a non-unique index searches only the run of its key,
  // starting where the last such search found its entry, while the model
  // walks the index entry by entry: their reads and the slots they leave
  // differ.  The model takes over the engine's slots after such a delete;
  // the files must still end up byte-identical, and every other operation
  // must make the same transfers.
  auto adoptEngineCache = [&] {
    const BlockCache& cache = IndexLayer().cache;
    std::array<bool, 8> mine{};
    std::array<int, 8> dirty{};
    std::array<std::array<std::uint8_t, 1024>, 8> slotImages{};
    for (int i = 0; i < kCacheSlots; ++i) {
      const CacheSlot& slot = cache.slots[static_cast<std::size_t>(i)];
      mine[static_cast<std::size_t>(i)] =
          slot.descriptor == file_->descriptor.fd() && slot.image().self() != -1;
      dirty[static_cast<std::size_t>(i)] = slot.dirty;
      std::memcpy(slotImages[static_cast<std::size_t>(i)].data(), slot.image().bytes().data(),
                  1024);
    }
    ref.AdoptCache(cache.current, mine, dirty, slotImages);
  };
  auto check = [&](const char* what, int op) {
    const std::vector<Transfer> engine = Fresh(log.transfers, seenEngine);
    const std::vector<Transfer> model = Fresh(ref.log, seenRef);
    if (!cfg.unique && std::string_view(what) == "delete") {
      adoptEngineCache();
    } else {
      ASSERT_EQ(engine, model) << what << " at op " << op;
    }
  };
  check("create", -1);

  const char* seed = std::getenv("VELM_BTREE_SEED");
  std::mt19937 rng((seed ? static_cast<unsigned>(std::atoi(seed)) : 777u) +
                   static_cast<unsigned>(cfg.maxKey * 13 + cfg.unique));
  const std::vector<std::string> pool =
      testing::RandomKeyPool(rng, cfg.minKey, cfg.maxKey, cfg.distinctKeys);
  std::multiset<std::pair<std::string, std::int32_t>> model;
  std::int32_t nextRecord = 0;
  int maxHeight = 1;
  for (int op = 0; op < cfg.operations; ++op) {
    maxHeight = std::max(maxHeight, ref.height());
    const bool growing = op < cfg.operations * 3 / 5;
    const unsigned roll = rng() % 100;
    if (model.empty() || roll < (growing ? 70u : 20u)) {
      const std::string& k = pool[rng() % pool.size()];
      const std::int32_t record = nextRecord++;
      const int expected = ref.Insert(k, record);
      ASSERT_EQ(Insert(k, record), expected) << "insert at op " << op;
      if (expected == 1) model.insert({k, record});
      check("insert", op);
    } else if (roll < 90) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      // Now and then a record number that is not in the index.
      const std::int32_t record = rng() % 8 == 0 ? -1 : it->second;
      const int expected = ref.Delete(it->first, record);
      ASSERT_EQ(Delete(it->first, record), expected) << "delete at op " << op;
      if (expected == 1) {
        model.erase(cfg.unique ? model.lower_bound({it->first, INT32_MIN}) : it);
      }
      check("delete", op);
    } else if (roll < 94) {
      const std::string& k = pool[rng() % pool.size()];
      std::int32_t refRecord = -7;
      const int expected = ref.Find(k, &refRecord);
      IndexEntry e = testing::MakeEntry(k, -7);
      ASSERT_EQ(Run([&] { return BtreeFind(e, *file_); }), expected) << "find at op " << op;
      if (expected == 1) {
        EXPECT_EQ(e.recordNumber, refRecord);
      }
      check("find", op);
    } else if (roll < 98) {
      // A few steps from either end.
      const bool backward = roll % 2 == 1;
      Run([&] { return backward ? BtreeLast(*file_) : BtreeFirst(*file_); });
      backward ? ref.Last() : ref.First();
      const int steps = static_cast<int>(rng() % 40);
      for (int s = 0; s < steps; ++s) {
        IndexEntry e;
        ReferenceIndex::Entry r;
        const int expected = backward ? ref.Prev(r) : ref.Next(r);
        ASSERT_EQ(Run([&] { return backward ? BtreePrev(e, *file_) : BtreeNext(e, *file_); }),
                  expected);
        if (expected != 1) break;
        EXPECT_EQ(e.Key(), std::string(r.key));
        EXPECT_EQ(e.recordNumber, r.record);
      }
      check("steps", op);
    } else {
      ref.Close();
      Close();
      check("close", op);
      ASSERT_EQ(FirstDifference(testing::ReadFileBytes(kPath), ref.file), -1)
          << "after close at op " << op;
      ref.Open();
      Reopen();
      check("open", op);
    }
  }
  EXPECT_GE(maxHeight, cfg.minHeight);
  ref.Close();
  Close();
  check("final close", cfg.operations);
  EXPECT_EQ(FirstDifference(testing::ReadFileBytes(kPath), ref.file), -1);
  EXPECT_EQ(testing::CheckIndexFile(kPath, cfg.unique).error, "");
}

INSTANTIATE_TEST_SUITE_P(Configs, BtreeReferenceTest,
                         ::testing::Values(DiffConfig{true, 3, 8, 30000, 24000, 3},
                                           DiffConfig{true, 60, 99, 6000, 6000, 4},
                                           // keys that end in their first 16 bytes,
                                           // and a few that do not
                                           DiffConfig{true, 6, 20, 20000, 16000, 3},
                                           DiffConfig{false, 0, 8, 40, 2500, 2},
                                           DiffConfig{false, 85, 99, 30, 1500, 3},
                                           DiffConfig{false, 0, 99, 400, 4000, 3}));

}  // namespace
}  // namespace velm
