// BlockCache: the eight node blocks shared by every open index file of the
// process, and the block-level access of the B-tree engine.
//
// A slot holds the image of one node block of one file (`self` of the image
// names the block, -1 when the slot is empty) and a dirty flag.  Slots are
// found by a linear scan; on a miss the victim is always the slot after the
// current one, so loading a node never evicts the node loaded just before
// it -- the engine relies on that when it holds a node and its sibling.
//
// All operations work on the current IndexFile of the index layer
// (index_state.h) and throw IndexFailure on an I/O failure.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/file.h"
#include "index/index_format.h"

namespace velm {

struct CacheSlot {
  std::int32_t dirty = 0;
  std::int32_t descriptor = -1;
  IndexNode image;
};

inline constexpr int kCacheSlots = 8;

struct BlockCache {
  std::array<CacheSlot, kCacheSlots> slots{};
  std::int32_t current = 0;  // the slot most recently found or loaded
  bool initialised = false;
};

// Whether `offset` is a whole block boundary inside a file `fileLength`
// bytes long: where a child node or a free block may lie.
bool IsBlockInFile(std::int32_t offset, std::int64_t fileLength);

// Checks a node read at `offset` of an index file `fileLength` bytes long:
// `self` is that offset (the root, at 0, is exempt), `used` lies within the entry area, every
// entry's key (at most 99 bytes) ends with its zero byte inside the used bytes, and the children
// (leftmost and each entry's) are all -1 in a leaf, or in an inner node all block boundaries inside
// the file.  Throws IndexFailure (read) for a node that fails.
void NodeCheck(const IndexNode& node, std::int32_t offset, std::int64_t fileLength);

// The length of an open index file: as the mirror knows it for a
// registered file (block_mirror.h), else asked from the Env; -1 on failure.
std::int64_t IndexFileLength(int descriptor);

// Clears all slots the first time it is called in the process.
void BlockCacheInit();

// Makes the node at `offset` the current node and records it as the cursor
// block of `level`.  Level 0 is always the current file's root (the offset
// is not looked at).  REQUIRES: a current file.
IndexNode& NodeLoad(int level, std::int32_t offset);

// Takes the victim slot of a miss (the slot after the current one, written
// back first if dirty) for a block of the current file, clean, without
// making it the current slot.  Its image is left for the caller to fill.
CacheSlot& SlotTakeVictim();

// Empties the slot that holds `node`, if `node` is a slot image.
void SlotRelease(IndexNode& node);

// Empties every slot of `descriptor` without writing anything.
void SlotsForget(int descriptor);

// Marks the slot holding `node` dirty; the root is never marked.
void NodeMarkDirty(IndexNode& node);

// Marks the current node dirty unless it is the root.
void MarkDirty();

// Seeks the current file to `offset` and reads exactly buffer.size() bytes
// (kind 2 otherwise).
void BlockRead(std::int64_t offset, std::span<std::byte> buffer);

// Seeks `descriptor` to `offset` and writes exactly buffer.size() bytes; a
// write that stores fewer bytes fails with kind 3.  During a changing
// statement the bytes overwritten are kept first (statement_journal.h):
// `present`, when the caller knows what the file holds from `offset` on,
// spares reading them, as does a block the mirror holds; when they cannot
// be had nothing is written and the write fails with kind 3.
void BlockWrite(const File& descriptor, std::int64_t offset, std::span<const std::byte> buffer,
                std::span<const std::byte> present = {});
void BlockWrite(int descriptor, std::int64_t offset, std::span<const std::byte> buffer,
                std::span<const std::byte> present = {});

// Writes a whole node image at its own `self` offset in `descriptor`.
void NodeWrite(int descriptor, const IndexNode& node);

}  // namespace velm
