// Internal steps of the B-tree engine, shared by its source files.  All of
// them work on the current file and node of the index layer and leave their
// positions in the cursor (IndexFile::path).
#pragma once

#include <cstdint>

#include "index/index_file.h"
#include "index/index_format.h"

namespace velm {

// Positions inside a node.  Each stores its result as the cursor offset of
// the current level and returns it.
int PosAfter(const IndexNode& node, int p);   // 0 for -1; p + size for p < used; used stays
int PosBefore(const IndexNode& node, int p);  // -1 for p <= 0, else the last entry below p
int PosLast(const IndexNode& node);           // the entry before `used`, -1 in an empty node

// Entry edits inside one node.  REQUIRES: the result fits (used <= 1014).
void NodeInsertAt(IndexNode& node, int p, const IndexEntry& entry);
void NodeRemoveAt(IndexNode& node, int p);
// Copies the entry at p into `entry` (9 + key length bytes).
void EntryCopyFrom(const IndexNode& node, int p, IndexEntry& entry);

// Puts the cursor of the current file before its first entry.
void CursorBeforeFirst();

// Walks from the root to a leaf (or, with stopAtMatch, to the first node that
// holds an equal key).  Returns true if an equal key was met at any depth.
// With `before`, stores there the offset of the entry just before the
// cursor's in the node where the walk stopped (-1 when there is none).
bool BtreeDescend(const IndexEntry& entry, bool stopAtMatch, int* before = nullptr);

// Walks from the root to a leaf through the last entry below entry.key at
// every level (equal keys may lie on both sides of an equal separator), so
// that the cursor stands just before the first entry whose key is not
// below entry.key.
void DescendBelow(const IndexEntry& entry, IndexFile& file);

// BtreeFindEntry that also tells, in *straight, whether the cursor stands
// where the descent of BtreeFind left it: true when the first equal entry
// met from the root down is the one sought (always so in a unique index),
// false when the run of equal keys was searched instead.  When true,
// *before is the offset of the entry just before the cursor's in its node
// (-1 when there is none).
int FindEntry(IndexEntry& entry, IndexFile& file, bool* straight, int* before);

// Inserts `entry` right after the cursor's entry, splitting nodes as needed.
// Returns true if a node was split; the cursor was then re-established for
// `entry` by a descent to a leaf.
bool InsertAtCursor(const IndexEntry& entry);

// Replaces the cursor's entry by `entry`, which takes over its child.
// Returns true if the insertion split a node.
bool ReplaceAtCursor(IndexEntry entry);

// The free-block chain: reuse the most recently freed block or append one.
// A free block outside the file, on the cursor's path or held by the block
// cache as a node of the file, or one naming a next block that is not -1 or
// a block inside the file, throws IndexFailure (read).
std::int32_t BlockAlloc();
// Checks the first free block as BlockAlloc will, without reading it.
// Called before a change that may split nodes, so that a free chain that
// starts on a node in use or outside the file refuses the change before
// anything is written.
void FreeHeadCheck();
void BlockFree(std::int32_t offset, IndexNode& node);

}  // namespace velm
