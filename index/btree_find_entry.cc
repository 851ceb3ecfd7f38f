// BtreeFindEntry: finding the entry of one (key, record number) pair.
//
// In a unique index the first equal entry met from the root down is the
// answer.  In a non-unique index every entry with the key lies in one run in
// key order and the pair occurs once, so only that run is searched: first
// back from the equal entry the descent met, then inwards from both ends of
// the rest of the run.  The search reads node images without going through
// the cache slots.
//
// What the cache slots hold after a search matters beyond the search: a
// split leaves the old bytes of its victim slot past the new node's `used`,
// so the slot history is part of the bytes later written to the file.  The
// slots are therefore left exactly as the entry-by-entry walk of earlier
// releases left them -- back from the equal entry to the start of the index
// and forward from there to the entry (or to the end of the index when it is
// missing).  That walk is replayed on a shadow of the slots one node visit at
// a time (a node's own entries cost nothing, as its reloads are hits), the
// dirty blocks it would have written back are written in the same order, and
// the slots it would have filled receive the same node images.
#include <array>
#include <cstring>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/env.h"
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
// block, else a copy read from the file and checked as NodeLoad checks it.
class NodePeeker {
 public:
  explicit NodePeeker(IndexFile& file)
      : file_(file), fd_(file.descriptor.fd()), length_(CurrentEnv().Length(fd_)) {}

  const IndexNode& Get(std::int32_t block) {
    if (block == kRootBlock) return file_.root();
    for (const CacheSlot& slot : IndexLayer().cache.slots) {
      if (slot.descriptor == fd_ && slot.image.self() == block) return slot.image;
    }
    auto [it, fresh] = read_.try_emplace(block);
    if (fresh) {
      try {
        BlockRead(block, it->second.bytes());
        NodeCheck(it->second, block, length_);
      } catch (const IndexFailure&) {
        read_.erase(it);
        throw;
      }
    }
    return it->second;
  }

  int fd() const { return fd_; }

 private:
  IndexFile& file_;
  int fd_;
  std::int64_t length_;
  std::unordered_map<std::int32_t, IndexNode> read_;  // references stay valid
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
  std::int32_t Block() const { return path[Depth()].block; }
  int Offset() const { return path[Depth()].offset; }
  bool At(const PeekCursor& other) const {
    return level == other.level && Offset() == other.Offset() &&
           path[Depth()].block == other.path[other.Depth()].block;
  }

  bool Prev() {
    const IndexNode* node = &Node();
    int p = EntryBefore(*node, Offset());
    path[Depth()].offset = p;
    for (std::int32_t down = ChildAfter(*node, p); down != kNoChild;
         down = ChildAfter(*node, p)) {
      node = &Down(down);
      p = EntryBefore(*node, node->used());
      path[Depth()].offset = p;
    }
    while (level > 0 && Offset() < 0) --level;
    return Offset() >= 0;
  }

  bool Next() {
    const IndexNode* node = &Node();
    const int p = Offset();
    for (std::int32_t down = p < 0 ? node->leftmost() : p >= node->used() ? kNoChild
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

  // Descends to the leaf where the entries below `key` (with `orEqual`: not
  // above it) end, standing on the last of them, or before the first entry
  // of that leaf.  Next then gives the first entry past them; a cursor that
  // stands after the last of them (`orEqual`) gives it back through Prev.
  void AtLastBefore(const char* key, bool orEqual) {
    std::int32_t block = kRootBlock;
    for (level = 0;; ++level) {
      if (level >= kPathLevels) RaiseIndexFailure(FailureKind::kRead);
      const IndexNode& node = peek_->Get(block);
      int position = -1;
      for (int q = 0; q < node.used(); q += node.EntrySizeAt(q)) {
        const int c = KeyCompare(node.KeyAt(q), key);
        if (c > 0 || (c == 0 && !orEqual)) break;
        position = q;
      }
      path[Depth()] = CursorStep{block, position};
      block = ChildAfter(node, position);
      if (block == kNoChild) {
        if (orEqual) path[Depth()].offset = EntryAfter(node, position);
        return;
      }
    }
  }

 private:
  std::size_t Depth() const { return static_cast<std::size_t>(level); }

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
};

bool Holds(PeekCursor& cursor, const IndexEntry& entry) {
  const IndexNode& node = cursor.Node();
  return node.RecordAt(cursor.Offset()) == entry.recordNumber &&
         KeyCompare(node.KeyAt(cursor.Offset()), entry.key) == 0;
}
bool InRun(PeekCursor& cursor, const IndexEntry& entry) {
  return KeyCompare(cursor.Node().KeyAt(cursor.Offset()), entry.key) == 0;
}

// One part of the run, searched from both its ends: `low` moves forward and
// `high` backward until one finds the pair or they meet.
struct RunPart {
  PeekCursor low;
  PeekCursor high;
  bool open = true;

  // Moves one end (`forward`: the low one); true when it landed on the pair.
  bool Step(bool forward, const IndexEntry& entry) {
    if (!open) return false;
    PeekCursor& moving = forward ? low : high;
    const PeekCursor& other = forward ? high : low;
    open = (forward ? moving.Next() : moving.Prev()) && InRun(moving, entry) && !moving.At(other);
    return open && Holds(moving, entry);
  }
};

// Searches the run of entry.key for the pair, the cursor standing on the
// first equal entry met from the root down (checked already).  The two parts
// of the run before and after that entry are each searched from both ends, so
// that the pair is found at once near any of them.  Leaves the cursor on the
// pair and returns true, or returns false.
bool SearchRun(PeekCursor& cursor, NodePeeker& peek, const IndexEntry& entry) {
  PeekCursor start(peek);
  start.AtLastBefore(entry.key, false);
  PeekCursor end(peek);
  end.AtLastBefore(entry.key, true);
  std::array<RunPart, 2> parts{RunPart{start, cursor}, RunPart{cursor, end}};
  while (parts[0].open || parts[1].open) {
    for (RunPart& part : parts) {
      for (const bool forward : {false, true}) {
        if (part.Step(forward, entry)) {
          cursor = forward ? part.low : part.high;
          return true;
        }
      }
    }
  }
  return false;
}

// The eight cache slots as the entry-by-entry walk would leave them, by
// block number; the images are filled in afterwards.
struct ShadowCache {
  std::array<int, kCacheSlots> descriptor{};
  std::array<std::int32_t, kCacheSlots> block{};
  std::array<bool, kCacheSlots> dirty{};
  std::array<bool, kCacheSlots> loaded{};
  int current = 0;
  std::vector<int> writeBacks;  // slots whose old dirty image is written, in order
};

// Replays the node loads of the entry-by-entry walk on a ShadowCache.  Each
// visit returns true once the walk has reached the sought entry.
class WalkReplay {
 public:
  WalkReplay(NodePeeker& peek, ShadowCache& shadow, int height, int fileBlocks)
      : peek_(peek),
        shadow_(shadow),
        height_(height),
        budget_(4 * static_cast<long>(fileBlocks) + 64) {}

  // The sought entry's node and offset, or none.
  void Target(std::int32_t block, int offset) {
    targetBlock_ = block;
    targetOffset_ = offset;
  }

  void Load(std::int32_t block) {
    if (block == kRootBlock) return;  // the root lives in the header, not in a slot
    if (--budget_ < 0) RaiseIndexFailure(FailureKind::kRead);  // a cyclic tree
    const int fd = peek_.fd();
    for (int i = 0; i < kCacheSlots; ++i) {
      if (shadow_.descriptor[Slot(i)] == fd && shadow_.block[Slot(i)] == block) {
        shadow_.current = i;
        return;
      }
    }
    const int victim = (shadow_.current + 1) % kCacheSlots;
    if (shadow_.dirty[Slot(victim)]) shadow_.writeBacks.push_back(victim);
    shadow_.descriptor[Slot(victim)] = fd;
    shadow_.block[Slot(victim)] = block;
    shadow_.dirty[Slot(victim)] = false;
    shadow_.loaded[Slot(victim)] = true;
    shadow_.current = victim;
  }

  // The walk forward through the subtree at `block`, entered from above.
  bool Forward(std::int32_t block, int depth) {
    Load(block);
    if (AtLeafDepth(depth)) return block == targetBlock_;
    const IndexNode& node = Checked(block, depth);
    if (node.leftmost() == kNoChild) return block == targetBlock_;
    std::int32_t child = node.leftmost();
    for (int p = -1;;) {
      if (Forward(child, depth + 1)) return true;
      Load(block);
      p = EntryAfter(node, p);
      if (p >= node.used()) return false;
      if (IsTarget(block, p)) return true;
      child = node.ChildAt(p);
    }
  }

  // The walk backward through the subtree at `block`, entered from above.
  bool Backward(std::int32_t block, int depth) {
    Load(block);
    if (AtLeafDepth(depth)) return block == targetBlock_;
    const IndexNode& node = Checked(block, depth);
    if (node.leftmost() == kNoChild) return block == targetBlock_;
    return BackwardBefore(block, depth, node, node.used());
  }

  // The walk backward from the entry at p of an inner node: every child and
  // entry before it, each entry yielded after the subtree to its right.
  bool BackwardBefore(std::int32_t block, int depth, const IndexNode& node, int p) {
    for (;;) {
      p = EntryBefore(node, p);
      if (Backward(ChildAfter(node, p), depth + 1)) return true;
      if (p < 0) return false;
      Load(block);
      if (IsTarget(block, p)) return true;
    }
  }

  // Loads of the left-most and the right-most path, as BtreeFirst and
  // BtreeLast make them.  Fills `spine` with that path.
  void Spine(bool rightmost, std::array<CursorStep, kPathLevels>& spine, int& level) {
    std::int32_t block = kRootBlock;
    for (level = 0;; ++level) {
      Load(block);
      if (!rightmost && AtLeafDepth(level)) {
        spine[static_cast<std::size_t>(level)] = CursorStep{block, -1};
        return;
      }
      const IndexNode& node = Checked(block, level);
      const int last = EntryBefore(node, node.used());
      const int offset = rightmost ? last : -1;
      spine[static_cast<std::size_t>(level)] = CursorStep{block, offset};
      const std::int32_t down = rightmost ? (last < 0 ? kNoChild : node.ChildAt(last))
                                          : node.leftmost();
      if (down == kNoChild) {
        if (rightmost) spine[static_cast<std::size_t>(level)].offset = node.used();
        return;
      }
      block = down;
    }
  }

 private:
  static std::size_t Slot(int i) { return static_cast<std::size_t>(i); }
  // Every leaf of the tree lies at depth height - 1; the walk takes nothing
  // from a leaf but its block, so leaves are not read.
  bool AtLeafDepth(int depth) const { return depth > 0 && depth + 1 >= height_; }
  bool IsTarget(std::int32_t block, int p) const {
    return block == targetBlock_ && p == targetOffset_;
  }
  const IndexNode& Checked(std::int32_t block, int depth) {
    if (depth >= kPathLevels) RaiseIndexFailure(FailureKind::kRead);
    return peek_.Get(block);
  }

  NodePeeker& peek_;
  ShadowCache& shadow_;
  int height_;
  long budget_;
  std::int32_t targetBlock_ = kNoBlock;
  int targetOffset_ = -1;
};

// Replays the walk from the equal entry at `from` (the cursor after the
// descent) back to the start of the index and forward to `target`, or to the
// end when `target` is null; returns the shadow it leaves.  For a missing
// entry `end` receives the cursor BtreeLast leaves.
ShadowCache ReplayWalk(IndexFile& file, NodePeeker& peek, const PeekCursor& from,
                       const PeekCursor* target, PeekCursor& end) {
  const BlockCache& cache = IndexLayer().cache;
  ShadowCache shadow;
  for (std::size_t i = 0; i < kCacheSlots; ++i) {
    shadow.descriptor[i] = cache.slots[i].descriptor;
    shadow.block[i] = cache.slots[i].image.self();
    shadow.dirty[i] = cache.slots[i].dirty != 0;
  }
  shadow.current = cache.current;

  const std::int64_t length = CurrentEnv().Length(file.descriptor.fd());
  const int blocks =
      length > kIndexHeaderSize ? static_cast<int>((length - kIndexHeaderSize) / kNodeSize) : 0;
  WalkReplay replay(peek, shadow, file.header.height, blocks);
  if (target != nullptr) {
    replay.Target(target->Block(), target->Offset());
  }

  // Back from the equal entry: its own node (a leaf yields its earlier
  // entries without loads), then every ancestor that the way down left
  // through an entry rather than through `leftmost`.
  bool reached = false;
  for (int level = from.level; level >= 0 && !reached; --level) {
    const CursorStep step = from.path[static_cast<std::size_t>(level)];
    const IndexNode& node = peek.Get(step.block);
    if (level == from.level) {
      replay.Load(step.block);
      if (node.leftmost() == kNoChild) {
        reached = target != nullptr && step.block == target->Block() &&
                  target->Offset() < step.offset;
      } else {
        reached = replay.BackwardBefore(step.block, level, node, step.offset);
      }
    } else if (step.offset >= 0) {
      replay.Load(step.block);
      reached = (target != nullptr && step.block == target->Block() &&
                 step.offset == target->Offset()) ||
                replay.BackwardBefore(step.block, level, node, step.offset);
    }
  }
  if (reached) return shadow;

  // Before the first entry (BtreeFirst), then forward.
  replay.Spine(false, end.path, end.level);
  if (replay.Forward(kRootBlock, 0)) return shadow;
  replay.Spine(true, end.path, end.level);
  return shadow;
}

// Makes the real cache slots what the shadow says: the dirty images the walk
// would have written back are written in its order, and every slot it would
// have filled receives that block's image, clean.
void ApplyShadow(NodePeeker& peek, const ShadowCache& shadow) {
  BlockCache& cache = IndexLayer().cache;
  for (const int i : shadow.writeBacks) {
    CacheSlot& slot = cache.slots[static_cast<std::size_t>(i)];
    NodeWrite(slot.descriptor, slot.image);
  }
  std::array<IndexNode, kCacheSlots> images;
  for (std::size_t i = 0; i < kCacheSlots; ++i) {
    if (shadow.loaded[i]) images[i] = peek.Get(shadow.block[i]);
  }
  for (std::size_t i = 0; i < kCacheSlots; ++i) {
    CacheSlot& slot = cache.slots[i];
    if (shadow.loaded[i]) {
      slot.descriptor = shadow.descriptor[i];
      slot.image = images[i];
      slot.dirty = 0;
    }
  }
  cache.current = shadow.current;
}

// Puts the file's cursor where `cursor` stands and makes its node current.
void PlaceCursor(IndexFile& file, const PeekCursor& cursor) {
  file.level = cursor.level;
  for (int level = 0; level <= cursor.level; ++level) {
    file.path[static_cast<std::size_t>(level)] = cursor.path[static_cast<std::size_t>(level)];
  }
  IndexLayerState& layer = IndexLayer();
  if (cursor.level == 0) {
    file.path[0].block = file.root().self();
    layer.currentNode = &file.root();
  } else {
    layer.currentNode = &layer.cache.slots[static_cast<std::size_t>(layer.cache.current)].image;
  }
}

}  // namespace

int BtreeFindEntry(IndexEntry& entry, IndexFile& file) {
  IndexEntry work = entry;
  if (BtreeFind(work, file) == 0) return 0;
  if (file.duplicatesAllowed != 0 &&
      !(work.recordNumber == entry.recordNumber && KeyCompare(work.key, entry.key) == 0)) {
    NodePeeker peek(file);
    PeekCursor from(peek);
    from.level = file.level;
    for (int level = 0; level <= file.level; ++level) {
      from.path[static_cast<std::size_t>(level)] = file.path[static_cast<std::size_t>(level)];
    }
    from.path[0].block = kRootBlock;

    PeekCursor cursor = from;
    const bool found = SearchRun(cursor, peek, entry);
    PeekCursor end(peek);
    const ShadowCache shadow = ReplayWalk(file, peek, from, found ? &cursor : nullptr, end);
    ApplyShadow(peek, shadow);
    PlaceCursor(file, found ? cursor : end);
    if (!found) return 0;
    EntryCopyFrom(CurrentNode(), file.step().offset, work);
  }
  std::memcpy(&entry, &work, static_cast<std::size_t>(work.Size()));
  return 1;
}

}  // namespace velm
