// BtreeFindEntry: finding the entry of one (key, record number) pair.
//
// In a unique index the first equal entry met from the root down is the
// answer.  In a non-unique index every entry with the key lies in one run in
// key order and the pair occurs once, so only that run is searched: its part
// before the equal entry the descent met and its part after it, each from
// both its ends at once.  The search reads node images without going
// through the cache slots.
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
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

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
      : file_(file), fd_(file.descriptor.fd()), length_(IndexFileSystemLength(fd_)) {}

  const IndexNode& Get(std::int32_t block) {
    if (block == kRootBlock) return file_.root();
    if (const CacheSlot* slot = SlotHolding(fd_, block)) return slot->image;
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
  std::int64_t length() const { return length_; }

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
    for (std::int32_t down = ChildAfter(*node, p); down != kNoChild; down = ChildAfter(*node, p)) {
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

// The entries of an inner node: their offsets, and its children in order
// (`leftmost`, then the child of each entry).
struct NodeLayout {
  std::vector<int> offsets;
  std::vector<std::int32_t> children;

  bool leaf() const { return children.front() == kNoChild; }
  // The index of the entry at `offset` (its count when there is none).
  int EntryIndex(int offset) const {
    int i = 0;
    while (i < static_cast<int>(offsets.size()) && offsets[static_cast<std::size_t>(i)] != offset) {
      ++i;
    }
    return i;
  }
  int ChildIndex(std::int32_t block) const {
    int i = 0;
    while (i < static_cast<int>(children.size()) &&
           children[static_cast<std::size_t>(i)] != block) {
      ++i;
    }
    return i;
  }
};

// Replays the node loads of the entry-by-entry walk on a ShadowCache.  Each
// visit returns true once the walk has reached the sought entry.
class WalkReplay {
 public:
  WalkReplay(NodePeeker& peek, ShadowCache& shadow, int height, int fileBlocks)
      : peek_(peek),
        shadow_(shadow),
        fd_(peek.fd()),
        height_(height),
        budget_(4 * static_cast<long>(fileBlocks) + 64) {}

  // The sought entry's node and offset, or none.
  void Target(std::int32_t block, int offset) {
    targetBlock_ = block;
    targetOffset_ = offset;
  }

  void Load(std::int32_t block) {
    if (block == kRootBlock) return;  // the root lives in the header, not in a slot
    Spend(1);
    const int hit = SlotOf(block, -1);
    if (hit >= 0) {
      shadow_.current = hit;
      return;
    }
    const int victim = (shadow_.current + 1) % kCacheSlots;
    Fill(victim, block);
    shadow_.current = victim;
  }

  // The walk forward through the subtree at `block`, entered from above.
  bool Forward(std::int32_t block, int depth) {
    Load(block);
    if (AtLeafDepth(depth)) return block == targetBlock_;
    const NodeLayout& node = Layout(block, depth);
    if (node.leaf()) return block == targetBlock_;
    const int k = static_cast<int>(node.offsets.size());
    if (depth + 2 == height_) {
      // Leaf children, each followed by the reload of this node that yields
      // the entry after it.
      if (block == targetBlock_) {
        const int e = node.EntryIndex(targetOffset_);
        if (e < k) return LeafRun(block, node, 0, e, true), true;
      }
      const int j = node.ChildIndex(targetBlock_);
      if (j <= k) return LeafRun(block, node, 0, j, false), true;
      LeafRun(block, node, 0, k, true);
      return false;
    }
    for (int i = 0; i <= k; ++i) {
      if (Forward(node.children[static_cast<std::size_t>(i)], depth + 1)) return true;
      Load(block);
      if (i < k && IsTarget(block, node.offsets[static_cast<std::size_t>(i)])) return true;
    }
    return false;
  }

  // The walk backward through the subtree at `block`, entered from above.
  bool Backward(std::int32_t block, int depth) {
    Load(block);
    if (AtLeafDepth(depth)) return block == targetBlock_;
    const NodeLayout& node = Layout(block, depth);
    if (node.leaf()) return block == targetBlock_;
    return BackwardBefore(block, depth, node, static_cast<int>(node.offsets.size()));
  }

  // The walk backward from entry i of an inner node (i = the entry count:
  // from its end): the children i down to 0, each but the leftmost followed
  // by the reload of this node that yields the entry before it.
  bool BackwardBefore(std::int32_t block, int depth, const NodeLayout& node, int i) {
    if (depth + 2 == height_) {
      if (block == targetBlock_) {
        const int e = node.EntryIndex(targetOffset_);
        if (e < i) return LeafRun(block, node, i, e + 1, true), true;
      }
      const int j = node.ChildIndex(targetBlock_);
      if (j <= i) return LeafRun(block, node, i, j, false), true;
      LeafRun(block, node, i, 0, false);
      return false;
    }
    for (int j = i - 1;; --j) {
      if (Backward(node.children[static_cast<std::size_t>(j + 1)], depth + 1)) return true;
      if (j < 0) return false;
      Load(block);
      if (IsTarget(block, node.offsets[static_cast<std::size_t>(j)])) return true;
    }
  }

  const NodeLayout& Layout(std::int32_t block, int depth) {
    if (depth >= kPathLevels) RaiseIndexFailure(FailureKind::kRead);
    auto [it, fresh] = layouts_.try_emplace(block);
    if (fresh) {
      const IndexNode& node = peek_.Get(block);
      NodeLayout& layout = it->second;
      layout.children.push_back(node.leftmost());
      for (int q = 0; q < node.used(); q += node.EntrySizeAt(q)) {
        layout.offsets.push_back(q);
        layout.children.push_back(node.ChildAt(q));
      }
    }
    return it->second;
  }

  // Loads of the left-most and the right-most path, as BtreeFirst and
  // BtreeLast make them.  Fills `spine` with that path.
  void Spine(bool rightmost, std::array<CursorStep, kPathLevels>& spine, int& level) {
    std::int32_t block = kRootBlock;
    for (level = 0;; ++level) {
      Load(block);
      CursorStep& step = spine[static_cast<std::size_t>(level)];
      if (!rightmost && AtLeafDepth(level)) {
        step = CursorStep{block, -1};
        return;
      }
      const NodeLayout& node = Layout(block, level);
      if (!rightmost) {
        step = CursorStep{block, -1};
        if (node.leaf()) return;
        block = node.children.front();
        continue;
      }
      step = CursorStep{block, node.offsets.empty() ? -1 : node.offsets.back()};
      if (node.leaf() || node.offsets.empty()) {
        if (node.leaf()) step.offset = peek_.Get(block).used();
        return;
      }
      block = node.children.back();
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
  void Spend(long loads) {
    budget_ -= loads;
    if (budget_ < 0) RaiseIndexFailure(FailureKind::kRead);  // a cyclic tree
  }
  // The slot holding `block` of this file, not looking at slot `skip`; -1.
  int SlotOf(std::int32_t block, int skip) const {
    for (int i = 0; i < kCacheSlots; ++i) {
      if (i != skip && shadow_.descriptor[Slot(i)] == fd_ && shadow_.block[Slot(i)] == block) {
        return i;
      }
    }
    return -1;
  }
  // A miss: slot i (written back first if it holds an old dirty image)
  // receives `block`, clean.
  void Fill(int i, std::int32_t block) {
    if (shadow_.dirty[Slot(i)]) shadow_.writeBacks.push_back(i);
    shadow_.descriptor[Slot(i)] = fd_;
    shadow_.block[Slot(i)] = block;
    shadow_.dirty[Slot(i)] = false;
    shadow_.loaded[Slot(i)] = true;
  }

  // Visits the leaf children `from` to `to` (either way round) of an inner
  // node that the walk has just loaded, each followed by a reload of the
  // node -- the last one only if `trailing`.  Every reload makes the node's
  // slot s current again, so a leaf that no other slot holds always goes to
  // slot s + 1: that slot ends up with the last such leaf, and its old block
  // is written back and dropped as soon as a leaf other than it arrives.
  // Which leaves those are shows among the first nine and the last eight
  // of the run, as the other seven slots hold at most seven of them.
  void LeafRun(std::int32_t parent, const NodeLayout& node, int from, int to, bool trailing) {
    const int step = from <= to ? 1 : -1;
    const int count = (to - from) * step + 1;
    auto kid = [&](int i) { return node.children[static_cast<std::size_t>(i)]; };
    const int s = shadow_.current;
    if (parent == kRootBlock || shadow_.descriptor[Slot(s)] != fd_ ||
        shadow_.block[Slot(s)] != parent) {
      // The root has no slot: its reloads leave the current slot alone.
      for (int i = from;; i += step) {
        Load(kid(i));
        if (i != to || trailing) Load(parent);
        if (i == to) return;
      }
    }
    Spend(2L * count);
    const int t = (s + 1) % kCacheSlots;
    const bool ownBlock = shadow_.descriptor[Slot(t)] == fd_;
    bool evicts = false;
    for (int i = from;; i += step) {
      if (SlotOf(kid(i), t) < 0 && !(ownBlock && shadow_.block[Slot(t)] == kid(i))) {
        evicts = true;
        break;
      }
      if (i == to) break;
    }
    if (evicts) {
      for (int i = to;; i -= step) {
        if (SlotOf(kid(i), t) < 0) {
          Fill(t, kid(i));
          break;
        }
      }
    }
    if (trailing) {
      shadow_.current = s;
    } else {
      const int held = SlotOf(kid(to), t);
      shadow_.current = held >= 0 ? held : t;
    }
  }

  NodePeeker& peek_;
  ShadowCache& shadow_;
  int fd_;
  int height_;
  long budget_;
  std::int32_t targetBlock_ = kNoBlock;
  int targetOffset_ = -1;
  std::unordered_map<std::int32_t, NodeLayout> layouts_;  // references stay valid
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

  const std::int64_t length = peek.length();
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
    if (level == from.level) {
      replay.Load(step.block);
      const NodeLayout& node = replay.Layout(step.block, level);
      if (node.leaf()) {
        reached =
            target != nullptr && step.block == target->Block() && target->Offset() < step.offset;
      } else {
        reached = replay.BackwardBefore(step.block, level, node, node.EntryIndex(step.offset));
      }
    } else if (step.offset >= 0) {
      replay.Load(step.block);
      const NodeLayout& node = replay.Layout(step.block, level);
      reached =
          (target != nullptr && step.block == target->Block() && step.offset == target->Offset()) ||
          replay.BackwardBefore(step.block, level, node, node.EntryIndex(step.offset));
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
  bool straight = false;
  int before = -1;
  return FindEntry(entry, file, &straight, &before);
}

int FindEntry(IndexEntry& entry, IndexFile& file, bool* straight, int* before) {
  *straight = false;
  IndexEntry work = entry;
  // BtreeFind, keeping the entry before the one found.
  IndexLayer().currentFile = &file;
  if (!BtreeDescend(work, true, before)) return 0;
  EntryCopyFrom(CurrentNode(), file.step().offset, work);
  *straight = file.duplicatesAllowed == 0 ||
              (work.recordNumber == entry.recordNumber && KeyCompare(work.key, entry.key) == 0);
  if (!*straight) {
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
