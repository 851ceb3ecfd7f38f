// Deletion: BtreeDelete with successor replacement, the rebalancing of an
// underfull node with a sibling (merge or borrow of one entry), and root
// shrinking.
#include <cstring>

#include "index/block_cache.h"
#include "index/btree.h"
#include "index/btree_steps.h"
#include "index/index_failure.h"
#include "index/index_state.h"

namespace velm {
namespace {

void AppendEntries(IndexNode& to, const IndexNode& from) {
  std::memcpy(to.area() + to.used(), from.area(), static_cast<std::size_t>(from.used()));
  to.set_used(to.used() + from.used());
}

// Frees a node block that a merge emptied and drops its cache slot.
void NodeDiscard(std::int32_t offset, IndexNode& node) {
  BlockFree(offset, node);
  SlotRelease(node);
}

// Node A at offset `a`, at the cursor's level, has just become underfull
// with `u` bytes.  Merges it with a sibling, or moves one entry over from
// the sibling.  After a merge the cursor stands on the parent's separator
// that must go, and the result is true.
bool NodeRebalance(std::int32_t a, int u) {
  IndexFile& file = CurrentFile();
  --file.level;
  IndexNode* parent = &NodeLoad(file.level, file.step().block);
  const int c = file.step().offset;
  const int n = PosAfter(*parent, c);

  IndexEntry separator;
  if (n < parent->used()) {
    // A and its right sibling B, separated by the entry at n.
    if (u + parent->EntrySizeAt(n) >= kEntryAreaSize) {
      return false;
    }
    EntryCopyFrom(*parent, n, separator);
    const std::int32_t b = parent->ChildAt(n);
    ++file.level;
    IndexNode& right = NodeLoad(file.level, b);
    IndexNode& node = NodeLoad(file.level, a);
    const int size = separator.Size();
    if (!(right.used() + u + size < kEntryAreaSize || u + size < right.used())) return false;
    separator.child = right.leftmost();
    NodeInsertAt(node, node.used(), separator);
    MarkDirty();
    if (right.used() + node.used() < kEntryAreaSize) {
      AppendEntries(node, right);
      NodeDiscard(b, right);
      --file.level;
      file.step().offset = n;
      return true;
    }
    IndexEntry first;
    EntryCopyFrom(right, 0, first);
    NodeRemoveAt(right, 0);
    right.set_leftmost(first.child);
    NodeMarkDirty(right);
    --file.level;
    file.step().offset = n;
    ReplaceAtCursor(first);
    return false;
  }

  // A is the parent's last child: its left sibling L lies before the
  // separator at c.
  if (c < 0) return false;  // a parent without entries has no sibling to offer
  if (u + parent->EntrySizeAt(c) >= kEntryAreaSize) {
    return false;
  }
  EntryCopyFrom(*parent, c, separator);
  int before = -1;
  for (int q = 0; q < c; q += parent->EntrySizeAt(q)) before = q;
  const std::int32_t l = before < 0 ? parent->leftmost() : parent->ChildAt(before);
  ++file.level;
  IndexNode& left = NodeLoad(file.level, l);
  const int last = PosLast(left);
  IndexNode& node = NodeLoad(file.level, a);
  const int size = separator.Size();
  if (!(left.used() + u + size < kEntryAreaSize || u + size < left.used())) return false;
  NodeMarkDirty(left);
  separator.child = node.leftmost();
  NodeInsertAt(node, 0, separator);
  if (left.used() + node.used() < kEntryAreaSize) {
    AppendEntries(left, node);
    NodeDiscard(a, node);
    --file.level;
    file.step().offset = c;
    return true;
  }
  IndexEntry moved;
  EntryCopyFrom(left, last, moved);
  node.set_leftmost(moved.child);
  left.set_used(last);
  MarkDirty();
  --file.level;
  file.step().offset = c;
  ReplaceAtCursor(moved);
  return false;
}

// True when the cursor's entry is `entry` (same key and record number)
// sitting in a leaf.
bool CursorOnLeafCopy(const IndexEntry& entry, IndexFile& file) {
  const IndexNode& node = CurrentNode();
  const int p = file.step().offset;
  return p >= 0 && p < node.used() && node.ChildAt(p) == kNoChild &&
         node.RecordAt(p) == entry.recordNumber && KeyCompare(node.KeyAt(p), entry.key) == 0;
}

// Positions the cursor on the entry that follows the first entry whose key
// is not below `entry.key`; that entry must be a leaf copy of `entry`.
void CursorToSecondAtLeast(const IndexEntry& entry, IndexFile& file) {
  DescendBelow(entry, file);
  IndexEntry found;
  if (BtreeNext(found, file) != 1 || BtreeNext(found, file) != 1 ||
      found.recordNumber != entry.recordNumber || KeyCompare(found.key, entry.key) != 0 ||
      found.child != kNoChild) {
    RaiseIndexFailure(FailureKind::kRead);  // the tree does not hold what it must
  }
}

// After the entry that the descent for `entry` found in a leaf at offset
// `removed` has been taken out of that leaf, with no node rebalanced, puts the
// cursor where a new descent for entry.key would put it, without one: the
// nodes above the leaf are unchanged, so that descent would take the same
// path; the entries before `removed` were all below the key (the first descent
// passed them), so in the leaf it would stop at the entry now at `removed`
// when that one is not below the key -- when greater, on `before`, the entry
// the first descent passed last in the leaf; when equal, on it.  That descent
// would find every node of the path in a cache slot and leave the leaf's slot
// current, as it is already.  Returns false, changing nothing, when any of
// this does not hold; the caller then descends.
bool CursorAfterLeafRemoval(const IndexEntry& entry, int removed, int before, IndexFile& file) {
  const IndexNode& leaf = CurrentNode();
  bool equal = false;
  if (removed < leaf.used()) {
    const int c = KeyCompare(leaf.KeyAt(removed), entry.key);
    if (c < 0) return false;
    equal = c == 0;
  }
  const int fd = file.descriptor.fd();
  for (int level = 1; level <= file.level; ++level) {
    if (SlotHolding(fd, file.path[static_cast<std::size_t>(level)].block) == nullptr) return false;
  }
  file.step().offset = equal ? removed : before;
  return true;
}

// Whether BtreeDelete, having removed an entry from the leaf at the cursor
// and left it `u` bytes, would rebalance that leaf with a sibling: the root
// never is, a leaf that is not underfull neither, and NodeRebalance leaves
// both nodes alone when neither a merge nor a borrow fits -- the same tests
// on the same nodes as there.  Changes the current node, not the cursor.
bool RemovalRebalances(IndexFile& file, int u) {
  const int level = file.level;
  if (level == 0 || u >= kUnderfullBelow) return false;
  const CursorStep up = file.path[static_cast<std::size_t>(level - 1)];
  const CursorStep here = file.step();
  const IndexNode& parent = NodeLoad(level - 1, up.block);
  const int c = up.offset;
  const int n = c < 0 ? 0 : (c < parent.used() ? c + parent.EntrySizeAt(c) : c);
  std::int32_t sibling = kNoChild;
  int size = 0;
  if (n < parent.used()) {
    size = parent.EntrySizeAt(n);
    sibling = parent.ChildAt(n);
  } else {
    if (c < 0) return false;
    size = parent.EntrySizeAt(c);
    int before = -1;
    for (int q = 0; q < c; q += parent.EntrySizeAt(q)) before = q;
    sibling = before < 0 ? parent.leftmost() : parent.ChildAt(before);
  }
  if (u + size >= kEntryAreaSize) return false;
  const int siblingUsed = NodeLoad(level, sibling).used();
  // NodeLoad recorded the sibling as the cursor's block of this level.
  file.step() = here;
  return siblingUsed + u + size < kEntryAreaSize || u + size < siblingUsed;
}

// Turns the read-ahead of node blocks on for its lifetime.
class ReadAheadScope {
 public:
  ReadAheadScope() : was_(IndexLayer().readAhead) { IndexLayer().readAhead = true; }
  ~ReadAheadScope() { IndexLayer().readAhead = was_; }
  ReadAheadScope(const ReadAheadScope&) = delete;
  ReadAheadScope& operator=(const ReadAheadScope&) = delete;

 private:
  bool was_;
};

}  // namespace

int BtreeDelete(IndexEntry& entry, IndexFile& file) {
  const ReadAheadScope readAhead;
  bool straight = false;
  int before = -1;
  if (FindEntry(entry, file, &straight, &before) == 0) return 0;
  // Found in a leaf by the descent alone: unless a node is rebalanced, the
  // cursor is placed again without a second descent.
  bool leafOnly = straight && entry.child == kNoChild;
  const int removed = file.step().offset;

  if (entry.child != kNoChild) {
    // X sits in an inner node: its successor S, the first entry of the
    // leftmost leaf below X's child, takes X's place, and the old copy of S
    // is deleted from that leaf instead.
    const int depth = file.level;
    std::int32_t down = entry.child;
    const IndexNode* node = nullptr;
    while (down != kNoChild) {
      ++file.level;
      node = &NodeLoad(file.level, down);
      file.step().offset = -1;
      down = node->leftmost();
    }
    file.step().offset = 0;
    IndexEntry successor;
    EntryCopyFrom(*node, 0, successor);
    const int leafDepth = file.level;
    file.level = depth;
    if (ReplaceAtCursor(successor)) {
      // The replacement split nodes, so the old path is gone; the descent
      // for S that re-established the cursor normally stands on the old
      // copy of S in its leaf.  In a non-unique index an equal separator
      // higher up can lead that descent to another entry with S's key; the
      // old copy is then found as the entry after the new S, which is the
      // first entry not below its key (everything before X was at most X,
      // and X < S because only a longer key can split).
      if (!CursorOnLeafCopy(successor, file)) CursorToSecondAtLeast(successor, file);
    } else {
      file.level = leafDepth;
    }
  }

  for (;;) {
    IndexNode& node = NodeLoad(file.level, file.step().block);
    NodeRemoveAt(node, file.step().offset);
    MarkDirty();
    if (file.level == 0) {
      if (node.used() == 0 && node.leftmost() != kNoChild) {
        const std::int32_t childOffset = node.leftmost();
        IndexNode& child = NodeLoad(1, childOffset);
        file.root() = child;
        --file.header.height;
        NodeDiscard(childOffset, child);
        leafOnly = false;
      }
      break;
    }
    if (node.used() >= kUnderfullBelow) break;
    leafOnly = false;
    if (!NodeRebalance(node.self(), node.used())) break;
  }

  if (!(leafOnly && CursorAfterLeafRemoval(entry, removed, before, file))) {
    BtreeDescend(entry, false);
  }
  return 1;
}

int BtreeKeepEntry(IndexEntry& entry, IndexFile& file) {
  bool straight = false;
  int before = -1;
  IndexEntry found = entry;
  if (FindEntry(found, file, &straight, &before) == 0 || found.child != kNoChild) return 0;
  const int level = file.level;
  const int at = file.step().offset;
  const std::int32_t leafBlock = file.step().block;
  const bool unique = file.duplicatesAllowed == 0;
  // The leaf as it is: the check below loads its sibling in its place.  A
  // unique index needs only its size.
  IndexNode leaf;
  if (!unique) leaf = CurrentNode();
  const int remaining = CurrentNode().used() - CurrentNode().EntrySizeAt(at);
  // Removing the entry must not rebalance the leaf, and BtreeInsert must
  // not refuse the depth.
  if (level >= kPathLevels - 1 || RemovalRebalances(file, remaining)) return 0;
  if (unique) {
    // A unique key has one place: with the nodes above the leaf unchanged,
    // the insert's descent reaches this leaf and puts the entry back after
    // the same smaller key.  The leaf becomes the level's node again.
    if (level > 0) NodeLoad(level, leafBlock);
    file.step().offset = at;
    std::memcpy(&entry, &found, static_cast<std::size_t>(found.Size()));
    return 1;
  }
  // The insert's descent takes the same way through the nodes above the
  // leaf with the entry removed as with it there; it must reach this leaf.
  BtreeDescend(found, false);
  if (file.level != level || (level > 0 && file.step().block != leafBlock)) return 0;
  // In the leaf without the entry: the last entry not above the key,
  // stopping at the first equal one; the insert goes right after it.
  NodeRemoveAt(leaf, at);
  int position = -1;
  for (int q = 0; q < leaf.used(); q += leaf.EntrySizeAt(q)) {
    const int c = KeyCompare(leaf.KeyAt(q), found.key);
    if (c > 0) break;
    position = q;
    if (c == 0) break;
  }
  const int insertAt = position < 0 ? 0 : position + leaf.EntrySizeAt(position);
  if (insertAt != at) return 0;
  file.step().offset = at;
  std::memcpy(&entry, &found, static_cast<std::size_t>(found.Size()));
  return 1;
}

}  // namespace velm
