// Insertion: BtreeInsert, the insertion at the cursor with node splits by
// bytes, root growth, and the replacement of the cursor's entry.
#include <cstring>

#include "index/block_cache.h"
#include "index/btree.h"
#include "index/btree_steps.h"
#include "index/index_failure.h"
#include "index/index_state.h"

namespace velm {
namespace {

// Splits the current node N, into which `entry` does not fit at offset p.
// N keeps the entries below the split point, a new right node R (written to
// the file at once) takes the rest, and `entry` goes to whichever side its
// offset belongs to.  Returns the entry to promote, its child set to R; the
// slot that holds R is left in *rightSlot.
IndexEntry NodeSplit(IndexNode& node, int p, const IndexEntry& entry, CacheSlot** rightSlot) {
  // The slot and the block first, before the node changes, so that a
  // damaged free chain refuses the split with the node as it was.  The
  // slot's old image is forgotten first: the slot now names this file, and
  // the block check must not take that image for one of its nodes.
  CacheSlot& slot = SlotTakeVictim();
  slot.image().set_self(kNoBlock);
  const std::int32_t rightBlock = BlockAlloc();
  const int limit = node.used() / 2 + 4;
  int m = 0;
  for (int q = 0; q < node.used() && q < limit; q += node.EntrySizeAt(q)) m = q;

  IndexEntry promoted;
  int promotedSize = 0;
  if (p == m) {
    promoted = entry;
  } else {
    EntryCopyFrom(node, m, promoted);
    promotedSize = promoted.Size();
    NodeRemoveAt(node, m);
  }

  IndexNode& right = slot.image();
  const int rightUsed = node.used() - m;
  std::memcpy(right.area(), node.area() + m, static_cast<std::size_t>(rightUsed));
  right.set_self(rightBlock);
  right.set_used(rightUsed);
  right.set_leftmost(promoted.child);
  node.set_used(m);
  promoted.child = right.self();

  if (p < m) {
    NodeInsertAt(node, p, entry);
  } else if (p > m) {
    NodeInsertAt(right, p - m - promotedSize, entry);
  }
  NodeWrite(slot.descriptor, right);
  *rightSlot = &slot;
  return promoted;
}

// The root has just been split: its image holds the left half, `rightSlot`
// the right half.  The left half moves to a block of its own and the root
// becomes a node with the single entry `promoted`.
void RootGrow(const IndexEntry& promoted, CacheSlot& rightSlot) {
  IndexFile& file = CurrentFile();
  const std::int32_t leftBlock = BlockAlloc();
  for (int i = kPathLevels - 1; i > 0; --i) {
    file.path[static_cast<std::size_t>(i)] = file.path[static_cast<std::size_t>(i - 1)];
  }
  IndexNode& root = file.root();
  IndexNode& left = rightSlot.image();
  left = root;
  left.set_self(leftBlock);
  NodeWrite(rightSlot.descriptor, left);

  root.set_leftmost(left.self());
  root.set_used(0);
  NodeInsertAt(root, 0, promoted);
  ++file.header.height;
  file.level = 0;
  file.path[0].offset = 0;
}

}  // namespace

bool InsertAtCursor(const IndexEntry& entry) {
  IndexFile& file = CurrentFile();
  // A split takes a block: the free chain's first one is checked before
  // the first change.
  if (CurrentNode().used() + entry.Size() > kEntryAreaSize) FreeHeadCheck();
  IndexEntry pending;
  std::memcpy(&pending, &entry, static_cast<std::size_t>(entry.Size()));
  bool split = false;
  for (;;) {
    IndexNode& node = CurrentNode();
    const int p = file.step().offset;
    const int at = p < 0 ? 0 : p + node.EntrySizeAt(p);
    file.step().offset = at;
    MarkDirty();
    if (node.used() + pending.Size() <= kEntryAreaSize) {
      NodeInsertAt(node, at, pending);
      break;
    }
    CacheSlot* rightSlot = nullptr;
    pending = NodeSplit(node, at, pending, &rightSlot);
    split = true;
    if (file.level == 0) {
      RootGrow(pending, *rightSlot);
      break;
    }
    --file.level;
    NodeLoad(file.level, file.step().block);
  }
  if (split) BtreeDescend(entry, false);
  return split;
}

bool ReplaceAtCursor(IndexEntry entry) {
  IndexFile& file = CurrentFile();
  IndexNode& node = NodeLoad(file.level, file.step().block);
  const int p = file.step().offset;
  entry.child = node.ChildAt(p);
  if (node.used() - node.EntrySizeAt(p) + entry.Size() > kEntryAreaSize) FreeHeadCheck();
  NodeRemoveAt(node, p);
  PosBefore(node, p);
  return InsertAtCursor(entry);
}

int BtreeInsert(IndexEntry& entry, IndexFile& file) {
  IndexLayer().currentFile = &file;
  if (BtreeDescend(entry, false) && file.duplicatesAllowed == 0) return 0;
  // The cursor path holds kPathLevels depths.  No table can grow a tree that
  // deep; should one ever be that deep, a root split would push the path
  // past its end, so the insert is refused before anything changes.
  if (file.level >= kPathLevels - 1) RaiseIndexFailure(FailureKind::kWrite);
  entry.child = kNoChild;
  InsertAtCursor(entry);
  return 1;
}

}  // namespace velm
