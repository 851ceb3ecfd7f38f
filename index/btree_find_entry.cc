// BtreeFindEntry: finding the entry of one (key, record number) pair.
//
// In a unique index the first equal entry met from the root down is the
// answer.  In a non-unique index every entry with the key lies in one run in
// key order and the pair occurs once, so only that run is searched, outwards
// from where the entry most likely is: the place of the previous run search
// in the same index for the same key (deletes and updates mostly arrive in
// record order, and the entries of a key's consecutive records lie side by
// side), without a descent; or else from the equal entry the descent met.
// Finding an entry at distance d from that start costs O(d) steps, so
// removing the rows of a run one after another is linear.
//
// The search reads node images without going through the cache slots; the
// path to the entry found is then loaded through them as a descent would
// load it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "index/block_cache.h"
#include "index/btree.h"
#include "index/btree_steps.h"
#include "index/index_failure.h"
#include "index/index_state.h"

namespace velm {
namespace {

// The root is named by offset 0, which no other block can have.
constexpr std::int32_t kRootBlock = 0;

// Node images read for one search: a cache slot's image when a slot holds the
// block, else a copy read from the file (or the block mirror) and checked as
// NodeLoad checks it.  The first copies lie in the object itself; a search
// that reads more keeps the others in a map.
class NodePeeker {
 public:
  explicit NodePeeker(IndexFile& file) : file_(file), fd_(file.descriptor.fd()) {}

  const IndexNode& Get(std::int32_t block) {
    if (block == kRootBlock) return file_.root();
    if (const CacheSlot* slot = SlotHolding(fd_, block)) return slot->image();
    for (int i = 0; i < inline_; ++i) {
      if (blocks_[static_cast<std::size_t>(i)] == block) return nodes_[static_cast<std::size_t>(i)];
    }
    if (const auto it = more_.find(block); it != more_.end()) return it->second;
    IndexNode& node = inline_ < kInline ? nodes_[static_cast<std::size_t>(inline_)] : more_[block];
    try {
      Read(block, node);
    } catch (const IndexFailure&) {
      more_.erase(block);
      throw;
    }
    if (inline_ < kInline) blocks_[static_cast<std::size_t>(inline_++)] = block;
    return node;
  }

 private:
  static constexpr int kInline = 4;

  void Read(std::int32_t block, IndexNode& node) {
    BlockMirror& mirror = IndexLayer().mirror;
    bool checked = false;
    if (!mirror.Read(fd_, block, node.bytes(), &checked)) BlockRead(block, node.bytes());
    if (!checked) {
      if (length_ < 0) length_ = IndexFileSystemLength(fd_);
      NodeCheck(node, block, length_);
      mirror.MarkChecked(fd_, block);
    }
  }

  IndexFile& file_;
  int fd_;
  std::int64_t length_ = -1;
  int inline_ = 0;
  std::array<std::int32_t, kInline> blocks_{};
  std::array<IndexNode, kInline> nodes_;
  std::unordered_map<std::int32_t, IndexNode> more_;  // references stay valid
};

// The entry starting last below p (-1 when p <= 0), and the entry after p.
int EntryBefore(const IndexNode& node, int p) {
  int last = -1;
  for (int q = 0; q < p && q < node.used(); q += node.EntrySizeAt(q)) last = q;
  return last;
}
int EntryAfter(const IndexNode& node, int p) {
  if (p < 0) return 0;
  return p < node.used() ? p + node.EntrySizeAt(p) : p;
}
std::int32_t ChildAfter(const IndexNode& node, int p) {
  return p < 0 ? node.leftmost() : node.ChildAt(p);
}

// A cursor over peeked nodes that steps like BtreeNext and BtreePrev.
class PeekCursor {
 public:
  explicit PeekCursor(NodePeeker& peek) : peek_(&peek) {}

  int level = 0;
  std::array<CursorStep, kPathLevels> path{};

  const IndexNode& Node() { return peek_->Get(path[Depth()].block); }
  int Offset() const { return path[Depth()].offset; }
  bool OnEntry() { return Offset() >= 0 && Offset() < Node().used(); }

  bool Prev() {
    const IndexNode* node = &Node();
    int p = Before(path[Depth()].block, *node, Offset());
    path[Depth()].offset = p;
    for (std::int32_t down = ChildAfter(*node, p); down != kNoChild; down = ChildAfter(*node, p)) {
      node = &Down(down);
      p = Before(path[Depth()].block, *node, node->used());
      path[Depth()].offset = p;
    }
    while (level > 0 && Offset() < 0) --level;
    return Offset() >= 0;
  }

  bool Next() {
    const IndexNode* node = &Node();
    const int p = Offset();
    for (std::int32_t down = p < 0               ? node->leftmost()
                             : p >= node->used() ? kNoChild
                                                 : node->ChildAt(p);
         down != kNoChild; down = node->leftmost()) {
      node = &Down(down);
      path[Depth()].offset = -1;
    }
    for (;;) {
      path[Depth()].offset = EntryAfter(*node, Offset());
      if (Offset() < node->used()) return true;
      if (level == 0) return false;
      --level;
      node = &Node();
    }
  }

  // Follows a cursor path remembered from an earlier search as far as it
  // still describes the tree: each remembered block must be a child of the
  // node above it.  Where the path no longer holds (a node was merged away
  // or split), the cursor stops on the nearest entry of the last node that
  // does, or goes down to the first entry below it.  False when no entry
  // is there to stand on.
  bool Follow(int hintLevel, const std::array<CursorStep, kPathLevels>& hint) {
    level = 0;
    path[0] = CursorStep{kRootBlock, -1};
    for (;;) {
      const IndexNode& node = Node();
      const int want = hint[Depth()].offset;
      if (level == hintLevel) {
        return StandNear(node, want);
      }
      const std::int32_t next = hint[Depth() + 1].block;
      const int through = ChildPosition(node, next);
      if (through == kNotAChild) {
        if (StandNear(node, want)) return true;
        if (node.leftmost() == kNoChild) return false;
        return FirstBelow(node.leftmost());
      }
      path[Depth()].offset = through;
      Down(next);
    }
  }

  // Goes down from the current position to `block` and on by `leftmost` to
  // the first entry of a leaf.
  bool FirstBelow(std::int32_t block) {
    const IndexNode* node = &Down(block);
    while (node->leftmost() != kNoChild) node = &Down(node->leftmost());
    if (node->used() == 0) return false;
    path[Depth()].offset = 0;
    return true;
  }

 private:
  static constexpr int kNotAChild = -2;

  std::size_t Depth() const { return static_cast<std::size_t>(level); }

  // The entry starting last below p in the node `block` (-1 when none), as
  // EntryBefore gives it.  The entry starts of the node met last are kept,
  // so that stepping back through a node looks at each entry once rather
  // than walking from its first entry at every step.
  int Before(std::int32_t block, const IndexNode& node, int p) {
    if (!startsValid_ || startsBlock_ != block) {
      startsCount_ = 0;
      for (int q = 0; q < node.used(); q += node.EntrySizeAt(q)) {
        starts_[static_cast<std::size_t>(startsCount_++)] = static_cast<std::int16_t>(q);
      }
      startsBlock_ = block;
      startsValid_ = true;
    }
    // The first start not below p, and the one before it.
    const auto first = starts_.begin();
    const auto end = first + startsCount_;
    const auto at = std::lower_bound(first, end, p);
    return at == first ? -1 : *(at - 1);
  }

  // The position whose child is `block` (-1 for `leftmost`), or kNotAChild.
  static int ChildPosition(const IndexNode& node, std::int32_t block) {
    if (node.leftmost() == kNoChild) return kNotAChild;
    if (node.leftmost() == block) return -1;
    for (int q = 0; q < node.used(); q += node.EntrySizeAt(q)) {
      if (node.ChildAt(q) == block) return q;
    }
    return kNotAChild;
  }

  // Stands on the entry that starts at or last before `want` (the first one
  // when `want` lies before it), in the current node.
  bool StandNear(const IndexNode& node, int want) {
    if (node.used() == 0) return false;
    int at = EntryBefore(node, want + 1);
    if (at < 0) at = 0;
    path[Depth()].offset = at;
    return true;
  }

  // One level down to `block`; a block already on the path is a cycle.
  const IndexNode& Down(std::int32_t block) {
    if (level + 1 >= kPathLevels) RaiseIndexFailure(FailureKind::kRead);
    for (int above = 1; above <= level; ++above) {
      if (path[static_cast<std::size_t>(above)].block == block) {
        RaiseIndexFailure(FailureKind::kRead);
      }
    }
    ++level;
    path[Depth()] = CursorStep{block, -1};
    return peek_->Get(block);
  }

  NodePeeker* peek_;
  // The entry starts of node startsBlock_ (Before); a node holds at most one
  // entry per kEntryOverhead bytes of its entry area.
  bool startsValid_ = false;
  std::int32_t startsBlock_ = 0;
  int startsCount_ = 0;
  std::array<std::int16_t, kEntryAreaSize / kEntryOverhead + 1> starts_;
};

bool Holds(PeekCursor& cursor, const IndexEntry& entry) {
  const IndexNode& node = cursor.Node();
  return node.RecordAt(cursor.Offset()) == entry.recordNumber &&
         KeyCompare(node.KeyAt(cursor.Offset()), entry.key) == 0;
}
bool InRun(PeekCursor& cursor, const IndexEntry& entry) {
  return KeyCompare(cursor.Node().KeyAt(cursor.Offset()), entry.key) == 0;
}

// Puts `start` on the entry at the hint's place, or on a neighbour of it
// when that entry lies just outside the run (the run's last entry before
// it was deleted); false when neither is an entry of the run.
bool StartAtHint(PeekCursor& start, const RunHint& hint, const IndexEntry& entry) {
  if (!start.Follow(hint.level, hint.path) || !start.OnEntry()) return false;
  if (InRun(start, entry)) return true;
  for (const bool forward : {false, true}) {
    PeekCursor near = start;
    if ((forward ? near.Next() : near.Prev()) && InRun(near, entry)) {
      start = near;
      return true;
    }
  }
  return false;
}

// Searches the run of entry.key for the pair outwards from `start`, which
// stands on an entry of the run: one step back, one step forward, each
// direction ending where the run ends.  Leaves the cursor that found the
// pair in `start` and returns true, or returns false.
bool SearchRun(PeekCursor& start, const IndexEntry& entry) {
  if (Holds(start, entry)) return true;
  PeekCursor back = start;
  PeekCursor ahead = start;
  bool backOpen = true;
  bool aheadOpen = true;
  while (backOpen || aheadOpen) {
    if (backOpen) {
      backOpen = back.Prev() && InRun(back, entry);
      if (backOpen && Holds(back, entry)) {
        start = back;
        return true;
      }
    }
    if (aheadOpen) {
      aheadOpen = ahead.Next() && InRun(ahead, entry);
      if (aheadOpen && Holds(ahead, entry)) {
        start = ahead;
        return true;
      }
    }
  }
  return false;
}

// The place kept for `key`, or none.
// The hints are a table indexed by the key's hash: a key's place is in the
// one slot its hash names, so that finding it costs one look whatever the
// number of keys; a key whose slot another key took searches from a descent.
RunHint* HintOf(IndexFile& file, const char* key, std::uint64_t hash) {
  if (file.runHints.empty()) return nullptr;
  RunHint& hint = file.runHints[hash % kRunHints];
  if (hint.used && hint.keyHash == hash && KeyCompare(hint.key, key) == 0) return &hint;
  return nullptr;
}

// The place to keep for `key`: its hash's slot.
RunHint& HintToKeep(IndexFile& file, std::uint64_t hash) {
  if (file.runHints.empty()) file.runHints.resize(kRunHints);
  return file.runHints[hash % kRunHints];
}

// FNV-1a over the key's bytes.
std::uint64_t KeyHash(const char* key) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char* p = key; *p != '\0'; ++p) {
    h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001b3ull;
  }
  return h;
}

// Puts the file's cursor where `cursor` stands, loading its path through the
// cache as a descent does; the cursor's node becomes the current node.
void PlaceCursor(IndexFile& file, const PeekCursor& cursor) {
  file.level = cursor.level;
  for (int level = 0; level <= cursor.level; ++level) {
    const CursorStep& step = cursor.path[static_cast<std::size_t>(level)];
    NodeLoad(level, step.block);
    file.path[static_cast<std::size_t>(level)].offset = step.offset;
  }
}

// The run search found the pair where `cursor` stands: keeps that place for
// the key, puts the file's cursor there and copies the entry into `entry`.
void Found(IndexFile& file, const PeekCursor& cursor, std::uint64_t hash, IndexEntry& entry) {
  RunHint& hint = HintToKeep(file, hash);
  hint.used = true;
  hint.keyHash = hash;
  hint.level = cursor.level;
  hint.path = cursor.path;
  std::memcpy(hint.key, entry.key, static_cast<std::size_t>(entry.KeyLength()) + 1);
  PlaceCursor(file, cursor);
  EntryCopyFrom(CurrentNode(), file.step().offset, entry);
}

}  // namespace

int BtreeFindEntry(IndexEntry& entry, IndexFile& file) {
  bool straight = false;
  int before = -1;
  return FindEntry(entry, file, &straight, &before);
}

int FindEntry(IndexEntry& entry, IndexFile& file, bool* straight, int* before) {
  *straight = false;
  IndexLayer().currentFile = &file;
  const bool unique = file.duplicatesAllowed == 0;
  const std::uint64_t hash = unique ? 0 : KeyHash(entry.key);
  if (RunHint* hint = unique ? nullptr : HintOf(file, entry.key, hash)) {
    // The run is searched from the key's place, without a descent.
    NodePeeker peek(file);
    PeekCursor start(peek);
    if (StartAtHint(start, *hint, entry)) {
      if (!SearchRun(start, entry)) {
        BtreeLast(file);
        return 0;
      }
      Found(file, start, hash, entry);
      return 1;
    }
  }
  IndexEntry work = entry;
  // BtreeFind, keeping the entry before the one found.
  if (!BtreeDescend(work, true, before)) return 0;
  EntryCopyFrom(CurrentNode(), file.step().offset, work);
  *straight =
      unique || (work.recordNumber == entry.recordNumber && KeyCompare(work.key, entry.key) == 0);
  if (*straight) {
    std::memcpy(&entry, &work, static_cast<std::size_t>(work.Size()));
    return 1;
  }
  // From the equal entry the descent met.
  NodePeeker peek(file);
  PeekCursor start(peek);
  start.level = file.level;
  for (int level = 0; level <= file.level; ++level) {
    start.path[static_cast<std::size_t>(level)] = file.path[static_cast<std::size_t>(level)];
  }
  start.path[0].block = kRootBlock;
  if (!SearchRun(start, entry)) {
    BtreeLast(file);
    return 0;
  }
  Found(file, start, hash, entry);
  return 1;
}

}  // namespace velm
