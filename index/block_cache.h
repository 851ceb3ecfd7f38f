// BlockCache: the eight node blocks shared by every open index file of the
// process, and the block-level access of the B-tree engine.
//
// A slot holds the image of one node block of one file (`self` of the image
// names the block, -1 when the slot is empty) and a dirty flag; the image is
// the block mirror's own block when the mirror lends it (CacheSlot below).  Slots are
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
#include "storage/data_file.h"

namespace velm {

// A slot's node is its own copy, or a block the mirror lends (block_mirror.h)
// that the engine reads and changes in place.  A block is lent only when the
// statement journal has nothing to keep of it (no changing statement, or
// its old bytes are kept already): a change in place leaves no old bytes
// behind.  The journal's statement count at the lending tells whether that
// still holds.
struct CacheSlot {
  static constexpr std::uint32_t kNotLent = 0xFFFFFFFFu;
  std::int32_t dirty = 0;
  std::int32_t descriptor = -1;
  std::uint32_t lent = kNotLent;  // the mirror's pool index of a lent block
  IndexNode* lentNode = nullptr;
  std::uint64_t lentStatement = 0;
  IndexNode own;
  IndexNode& image() { return lentNode != nullptr ? *lentNode : own; }
  const IndexNode& image() const { return lentNode != nullptr ? *lentNode : own; }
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
// registered file (block_mirror.h), else as IndexFileSystemLength gives it;
// -1 on failure.  Blocks kept dirty in the mirror count as written.
std::int64_t IndexFileLength(int descriptor);

// The length of an open index file asked from the Env, extended over the
// dirty blocks the mirror keeps past it; -1 when the Env cannot tell.
std::int64_t IndexFileSystemLength(int descriptor);

// What the free-space check must count for an index file that may grow by
// `need` bytes.  Its dirty blocks take clusters when they are written, so a
// file with blocks past its length on disk is counted from that length,
// growing by those blocks and `need`: the check then decides as it would
// with every block written.
FileGrowth IndexFileGrowth(int descriptor, std::uint32_t need);

// Clears all slots the first time it is called in the process.
void BlockCacheInit();

// Makes the node at `offset` the current node and records it as the cursor
// block of `level`.  Level 0 is always the current file's root (the offset
// is not looked at).  REQUIRES: a current file.
IndexNode& NodeLoad(int level, std::int32_t offset);

// Takes the victim slot of a miss (the slot after the current one, written
// back first if dirty, as NodeWrite writes) for a block of the current file, clean, without
// making it the current slot.  Its own image is left for the caller to fill.
CacheSlot& SlotTakeVictim();

// The slot holding the block at `offset` of the descriptor's file, or
// nullptr when no slot holds it.
const CacheSlot* SlotHolding(int descriptor, std::int32_t offset);

// Empties the slot that holds `node`, if `node` is a slot image.
void SlotRelease(IndexNode& node);

// Empties every slot of `descriptor` without writing anything.
void SlotsForget(int descriptor);

// The mirror drops the lent block at pool index `at` (its drop listener):
// every slot lent it is emptied, what was changed in place forgotten.
void SlotsDropLent(std::uint32_t at);

// Writes back every dirty slot of `descriptor` (as NodeWrite writes; a lent
// block turns dirty in the mirror) and empties its slots.
void SlotsFlush(int descriptor);

// Marks the slot holding `node` dirty; the root is never marked.
void NodeMarkDirty(IndexNode& node);

// Marks the current node dirty unless it is the root.
void MarkDirty();

// Seeks the current file to `offset` and reads exactly buffer.size() bytes
// (kind 2 otherwise); a dirty block of the mirror is read as it will be
// written.  Keeping a block read whole may make the mirror write dirty
// blocks for room, which fails with kind 3.
void BlockRead(std::int64_t offset, std::span<std::byte> buffer);

// Writes `bytes` at `offset` of an index file and counts the write; true
// when all of them were stored.  Every byte written to an index file goes
// through here: the direct writes below and the mirror's dirty blocks.
// During a changing statement the bytes it overwrites are kept first
// (statement_journal.h); when they cannot be had nothing is written and
// the write fails.
[[nodiscard]] bool IndexWriteAt(int descriptor, std::int64_t offset,
                                std::span<const std::byte> bytes);

// Seeks `descriptor` to `offset` and writes exactly buffer.size() bytes; a
// write that stores fewer bytes fails with kind 3.  During a changing
// statement the bytes overwritten are kept first (statement_journal.h):
// `present`, when the caller knows what the file holds from `offset` on,
// spares reading them, as does a clean block the mirror holds; when they cannot
// be had nothing is written and the write fails with kind 3.
void BlockWrite(const File& descriptor, std::int64_t offset, std::span<const std::byte> buffer,
                std::span<const std::byte> present = {});
void BlockWrite(int descriptor, std::int64_t offset, std::span<const std::byte> buffer,
                std::span<const std::byte> present = {});

// Writes a whole node block at `offset`: into the mirror as a dirty block
// for a registered file (written at the file's flush), else to the file at
// once.  A clean mirrored block's bytes are kept in the statement journal
// as it turns dirty.  Fails with kind 3 when either write fails.
// REQUIRES: IsNodeBlock(offset, block.size()).
void NodeBlockWrite(int descriptor, std::int64_t offset, std::span<const std::byte> block);

// Writes a whole node image at its own `self` offset in `descriptor`, as
// NodeBlockWrite does, its bytes past the entries cleared first.
void NodeWrite(int descriptor, IndexNode& node);

}  // namespace velm
