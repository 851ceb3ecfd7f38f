// Searching and stepping: BtreeFirst/Last/Next/Prev/Find/FindAtLeast
// (BtreeFindEntry has its own file, btree_find_entry.cc).
#include <cstring>

#include "index/block_cache.h"
#include "index/btree.h"
#include "index/btree_steps.h"
#include "index/index_state.h"

namespace velm {
namespace {

void MakeCurrent(IndexFile& file) { IndexLayer().currentFile = &file; }

// The cursor keeps only block numbers and offsets between calls, so the node at its level is
// loaded again before its entries are read.
IndexNode& Reload() {
  IndexFile& file = CurrentFile();
  return NodeLoad(file.level, file.step().block);
}

void CopyCursorEntry(IndexEntry& entry) {
  EntryCopyFrom(CurrentNode(), CurrentFile().step().offset, entry);
}

}  // namespace

int BtreeFirst(IndexFile& file) {
  MakeCurrent(file);
  CursorBeforeFirst();
  return 1;
}

// Follows the last entry's child at each level. The cursor ends past the last leaf entry, not on
// it, so that BtreePrev then yields that entry; an empty root gives offset 0.
int BtreeLast(IndexFile& file) {
  MakeCurrent(file);
  file.level = 0;
  file.path[0].block = 0;
  const IndexNode* node = &NodeLoad(0, 0);
  for (;;) {
    const int last = PosLast(*node);
    if (last < 0 || node->ChildAt(last) == kNoChild) break;
    const std::int32_t child = node->ChildAt(last);
    ++file.level;
    node = &NodeLoad(file.level, child);
  }
  file.step().offset = node->used();
  return 1;
}

int BtreeNext(IndexEntry& entry, IndexFile& file) {
  MakeCurrent(file);
  const IndexNode* node = &Reload();
  // Down from the cursor's entry to the first leaf entry of the keys after it.
  int p = file.step().offset;
  // Before the first entry the next keys lie under leftmost, on an entry under its child, and past
  // the end there is nothing below.
  std::int32_t down = p < 0 ? node->leftmost() : p >= node->used() ? kNoChild : node->ChildAt(p);
  while (down != kNoChild) {
    ++file.level;
    node = &NodeLoad(file.level, down);
    file.step().offset = -1;
    down = node->leftmost();
  }
  p = PosAfter(*node, file.step().offset);
  // This node is used up, so the parent's next separator follows. With two 3-byte keys in a leaf,
  // p goes 0, 12, 24; 24 equals used and the walk climbs.
  while (p >= node->used()) {
    if (file.level == 0) {
      // Parks the cursor past the end, so another BtreeNext returns -2 again.
      BtreeLast(file);
      return -2;
    }
    --file.level;
    node = &Reload();
    p = PosAfter(*node, file.step().offset);
  }
  CopyCursorEntry(entry);
  return 1;
}

int BtreePrev(IndexEntry& entry, IndexFile& file) {
  MakeCurrent(file);
  const IndexNode* node = &Reload();
  int p = PosBefore(*node, file.step().offset);
  std::int32_t down = p < 0 ? node->leftmost() : node->ChildAt(p);
  while (down != kNoChild) {
    ++file.level;
    node = &NodeLoad(file.level, down);
    p = PosLast(*node);
    down = p < 0 ? node->leftmost() : node->ChildAt(p);
  }
  // Offset -1 means this node holds nothing smaller. Levels entered through leftmost are skipped
  // too; the first one with an entry at its offset already stands on the predecessor.
  if (file.step().offset < 0) {
    while (file.level > 0 && file.step().offset < 0) --file.level;
    if (file.step().offset < 0) {
      BtreeFirst(file);
      return -2;
    }
    // CopyCursorEntry reads the current level's node, which the climb has changed.
    Reload();
  }
  CopyCursorEntry(entry);
  return 1;
}

int BtreeFind(IndexEntry& entry, IndexFile& file) {
  MakeCurrent(file);
  if (!BtreeDescend(entry, true)) return 0;
  CopyCursorEntry(entry);
  return 1;
}

// Returns 1 for an equal key, 0 with the next greater entry copied into `entry`, or -2 when no key
// is that large.
int BtreeFindAtLeast(IndexEntry& entry, IndexFile& file) {
  MakeCurrent(file);
  if (BtreeDescend(entry, true)) {
    CopyCursorEntry(entry);
    return 1;
  }
  return BtreeNext(entry, file) == 1 ? 0 : -2;
}

void DescendBelow(const IndexEntry& entry, IndexFile& file) {
  std::int32_t offset = 0;
  for (int depth = 0;; ++depth) {
    file.level = depth;
    const IndexNode& node = NodeLoad(depth, offset);
    int position = -1;
    for (int q = 0; q < node.used() && KeyCompare(node.KeyAt(q), entry.key) < 0;
         q += node.EntrySizeAt(q)) {
      position = q;
    }
    file.step().offset = position;
    offset = position < 0 ? node.leftmost() : node.ChildAt(position);
    if (offset == kNoChild) break;
  }
}

int BtreeFindRunStart(IndexEntry& entry, IndexFile& file) {
  MakeCurrent(file);
  DescendBelow(entry, file);
  // The entry after the last one below the key.
  IndexEntry found;
  // Reads into `found`, so a miss leaves the caller's entry as it was.
  if (BtreeNext(found, file) != 1 || KeyCompare(found.key, entry.key) != 0) return 0;
  std::memcpy(&entry, &found, static_cast<std::size_t>(found.Size()));
  return 1;
}

}  // namespace velm
