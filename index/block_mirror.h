// BlockMirror: a copy of index node blocks kept behind the eight BlockCache
// slots, so that a block read once is not read from the file again while the
// file stays open, and so that node blocks the engine writes reach the file
// once, at the end of the statement, instead of at every slot eviction.
//
// The mirror never decides which block a slot holds: a slot that misses
// still takes its victim and hands its dirty image over exactly as before.
// What it holds is the mirror's own block, lent (Borrow) and changed in
// place, whenever the statement journal can do without the block's old
// bytes; else a copy, as blocks of files the mirror does not keep are.
// Blocks are keyed by file identity (device, inode) and offset, so two
// descriptors of one file share them and a descriptor number reused by
// another file never meets them.
//
// A kept block is clean when its image equals the file's bytes, dirty when it
// holds bytes the engine wrote (Defer) that have not reached the file yet.
// Reads see the dirty bytes, as they would see the file's after a write.
// WriteDirty writes a file's dirty blocks in block order, adjacent blocks of
// one descriptor joined into one transfer, each through the writer set with
// SetWriter -- the one function every write of index file bytes goes
// through.  Until then the bytes before a dirty block was first deferred are
// still the file's: whoever must save a range's old bytes before it is
// overwritten finds them in the file, or in a clean block (FileImage).
//
// Contract:
//  - Only files registered while open are mirrored (Register after the open,
//    Unregister before the close, which drops the file's blocks).
//  - Every write to a registered file goes through Written or Defer, so a
//    kept block always equals the file's bytes as this process made them or
//    is about to make them.  A direct write that failed drops the blocks it
//    touched.
//  - The length of a registered file counts the dirty blocks not written
//    yet, so that every decision made on the length is the one the file
//    would give after their writes.
//  - Whoever keeps a file open across statements checks the file for
//    changes by other programs and calls DropFile (or Unregister) when it
//    changed.  Both, and Clear, drop dirty blocks unwritten: they are meant
//    for files whose statements have ended (WriteDirty done).
//  - At most kMirrorBlocks of blocks are kept.  When full, a clock hand
//    sweeps the pool and takes the first block not read or rewritten since
//    the hand last passed it (blocks read since get a second chance), so a
//    block kept and never used again goes before one in use.  When the block
//    it takes is dirty, the dirty blocks of that block's file are written
//    first (all of them, in block order, so the file grows without holes);
//    a failed write there makes the call that needed the room fail.
//
// Each file's blocks are found through a table indexed by block number, and
// the blocks live in one pool, so a lookup is two array accesses.
//  - Off until enabled; disabling forgets every block and registration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include "common/block_pool.h"
#include "common/env.h"
#include "index/index_format.h"

namespace velm {

inline constexpr std::size_t kMirrorBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMirrorBlocks = kMirrorBytes / kNodeSize;

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class BlockMirror {
 public:
  // Writes `bytes` at `offset` of the descriptor's file; true when all of
  // them were stored.
  using Writer = bool (*)(int descriptor, std::int64_t offset, std::span<const std::byte> bytes);

  // The outcome of Defer.
  enum class DeferResult { kKept, kNotMirrored, kWriteFailed };

  void Enable(bool on);
  bool enabled() const { return enabled_; }
  void SetWriter(Writer writer) { writer_ = writer; }

  // Takes the identity of the open descriptor (nothing happens when the
  // mirror is off or the descriptor cannot be examined).
  void Register(int descriptor);
  // Forgets the descriptor and drops its file's blocks.
  void Unregister(int descriptor);
  // Counts the first `bytes` of a registered file in its length before they
  // are written (a new file's header, written last at its flush), so that
  // blocks are placed after them.
  void ReserveStart(int descriptor, std::int64_t bytes);
  // Whether the descriptor is registered.
  [[nodiscard]] bool Holds(int descriptor) const { return RegistrationOf(descriptor) != nullptr; }

  // The length of a registered file as its registration and this process's
  // writes since then make it, dirty blocks counted; -1 when not known (not
  // registered, or a write failed).
  [[nodiscard]] std::int64_t KnownLength(int descriptor) const;
  // The length the descriptor's file has on disk as far as this process
  // knows it: what its dirty blocks do not count.  -1 when not known.
  [[nodiscard]] std::int64_t WrittenLength(int descriptor) const;
  // The end of the last dirty block of the descriptor's file; -1 when it
  // has none (or is not registered).
  [[nodiscard]] std::int64_t DirtyEnd(int descriptor) const;

  // Copies bytes [offset, offset + out.size()) of the descriptor's file into
  // `out` if they lie inside one kept block; false otherwise.  With
  // `checked`, tells whether the block passed the node check since it was
  // last loaded or written (MarkChecked).
  [[nodiscard]] bool Read(int descriptor, std::int64_t offset, std::span<std::byte> out,
                          bool* checked = nullptr);
  // Whether a block of the descriptor's file is kept at `offset`.
  [[nodiscard]] bool Contains(int descriptor, std::int64_t offset) const;
  // Copies bytes [offset, offset + out.size()) as the descriptor's file
  // holds them now into `out` if they lie inside one kept block that is
  // clean, without reading the file; false otherwise.  Unlike Read it does
  // not count as a use of the block.
  [[nodiscard]] bool FileImage(int descriptor, std::int64_t offset, std::span<std::byte> out) const;
  // The bytes [offset, offset + size) as the file holds them now, in place
  // in a clean kept block, as FileImage gives them; a span without data
  // when no clean block holds them.  Valid until the mirror next changes.
  [[nodiscard]] std::span<const std::byte> FileBytes(int descriptor, std::int64_t offset,
                                                     std::size_t size) const;
  // Notes that the kept block at `offset` passed the node check.  The check
  // holds as long as the block is not written: the file only grows.
  void MarkChecked(int descriptor, std::int64_t offset);
  // Keeps a whole block just read from the file.  False only when making
  // room needed a write of dirty blocks and it failed (nothing is kept).
  [[nodiscard]] bool Loaded(int descriptor, std::int64_t offset, std::span<const std::byte> bytes);
  // Records a write of `bytes` at `offset`: a whole block is kept as
  // written (clean), any other range drops the blocks it touches; with
  // `stored` false (the write failed or was short) the touched blocks are
  // dropped.
  void Written(int descriptor, std::int64_t offset, std::span<const std::byte> bytes, bool stored);
  // Keeps a whole node block the engine wrote, dirty, instead of writing it:
  // the descriptor writes it at WriteDirty, and its length counts it from
  // now on.  kNotMirrored (the caller writes it itself) for a file not
  // registered; kWriteFailed when making room needed a write of dirty blocks
  // and it failed.  REQUIRES: IsNodeBlock(offset, bytes.size()).
  [[nodiscard]] DeferResult Defer(int descriptor, std::int64_t offset,
                                  std::span<const std::byte> bytes);
  // Lends the kept block at `offset` of the descriptor's file to be read and
  // changed in place: its node, pinned (never taken for room) until Unpin,
  // and its pool index in *at; nullptr when no block is kept there.  With
  // `checked`, as Read.  Bytes changed in place are the file's next bytes:
  // whoever changes them calls Changed before the block is unpinned, and
  // must have kept the old bytes first (the mirror cannot give them any
  // more).
  [[nodiscard]] IndexNode* Borrow(int descriptor, std::int64_t offset, std::uint32_t* at,
                                  bool* checked);
  void Unpin(std::uint32_t at);
  // The lent block at `at` was changed in place through `descriptor`: it
  // turns dirty as Defer makes a block, and counts as checked.
  void Changed(int descriptor, std::uint32_t at);
  // Drops the lent block at `at`, forgetting what was changed in place: the
  // next read takes the file's bytes.
  void Forget(std::uint32_t at);
  // Called with the pool index of a pinned block as it is dropped (a failed
  // write, a file dropped or unregistered, Clear), before its entry is
  // reused: the borrower must stop using it.
  using DropListener = void (*)(std::uint32_t at);
  void SetDropListener(DropListener listener) { dropListener_ = listener; }

  // Writes every dirty block of the descriptor's file (whichever descriptor
  // deferred it, through that one) in block order and leaves them clean.
  // False when a write failed: the blocks it covered and every dirty block
  // of the file not written yet are dropped unwritten.
  [[nodiscard]] bool WriteDirty(int descriptor);
  // Drops every dirty block of the descriptor's file unwritten.
  void DiscardDirty(int descriptor);

  // Drops every block of the file.
  void DropFile(const FileIdentity& file);
  // Drops every block (registrations stay).
  void Clear();

  std::size_t blockCount() const { return kept_; }
  std::size_t dirtyCount() const { return dirty_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // Joined writes carry at most this many blocks.
  static constexpr std::size_t kJoinBlocks = 64;
  struct Block {
    std::uint32_t file = kNone;  // index into files_; kNone when free
    std::uint32_t number = 0;    // block number inside the file
    bool checked = false;
    bool referenced = false;  // read or rewritten since the hand passed
    bool dirty = false;       // holds bytes not written to the file yet
    std::uint8_t pins = 0;    // borrowers using it in place
    int owner = -1;           // the descriptor that writes a dirty block
    IndexNode node;
    std::array<std::byte, kNodeSize>& bytes() { return node.bytes(); }
  };
  struct FileBlocks {
    FileIdentity id;
    int registrations = 0;             // descriptors registered for it
    std::vector<std::uint32_t> where;  // block number -> pool index or kNone
    // Numbers of blocks that turned dirty, in no order; an entry whose block
    // is no longer dirty is passed over.
    std::vector<std::uint32_t> dirty;
    std::int64_t written = -1;   // the length on disk; -1 when not known
    std::int64_t dirtyEnd = -1;  // the end of the blocks deferred since the last write-out
  };
  struct Registration {
    bool on = false;
    std::uint32_t file = 0;  // index into files_
    std::int64_t length = -1;
  };

  const Registration* RegistrationOf(int descriptor) const;
  // The pool index of the file's block at `offset`, or kNone.
  std::uint32_t Find(std::uint32_t file, std::int64_t offset) const;
  // The pool index of the kept block of the descriptor's file that holds
  // all of [offset, offset + size), with its offset in *start; kNone when
  // no one block does.
  std::uint32_t Locate(int descriptor, std::int64_t offset, std::size_t size,
                       std::int64_t* start) const;
  // Keeps `bytes` as the file's block at `offset` (a block kept already
  // stays dirty or clean; a new one is clean); kNone when room was needed
  // and the write of dirty blocks failed, else its pool index.
  std::uint32_t Keep(std::uint32_t file, std::int64_t offset, std::span<const std::byte> bytes);
  // A free pool entry, taken from the clock's victim when the pool is full;
  // kNone when the victim's file could not be written.
  std::uint32_t TakeEntry();
  void MarkClean(Block& block);
  void MarkDirty(std::uint32_t file, Block& block, int descriptor);
  // Unpins the block at `at` and tells its borrowers, if any, that it goes.
  void TellBorrowers(std::uint32_t at);
  void Drop(std::uint32_t at);
  void DropRange(std::uint32_t file, std::int64_t offset, std::size_t size);
  void DropBlocksOf(std::uint32_t file);
  bool WriteDirtyOf(std::uint32_t file);
  void DiscardDirtyOf(std::uint32_t file);
  std::int64_t DirtyEndOf(std::uint32_t file) const;

  bool enabled_ = false;
  Writer writer_ = nullptr;
  DropListener dropListener_ = nullptr;
  std::vector<Registration> descriptors_;  // indexed by descriptor
  std::vector<FileBlocks> files_;          // entries with no registration are reused
  // Grows up to kMirrorBlocks; blocks are allocated kChunkBlocks at a time
  // and never move, so growing never moves the kept bytes.  The chunks come
  // from huge-page slabs (block_pool.h), which stay for the next Clear.
  static constexpr std::size_t kChunkBlocks = 64;
  static_assert(std::is_trivially_destructible_v<Block>);
  static constexpr std::size_t kChunkBytes = (kChunkBlocks * sizeof(Block) + 4095) / 4096 * 4096;
  BlockPool memory_{kChunkBytes};  // before chunks_: outlives them
  std::vector<Block*> pool_;
  std::vector<BlockPool::Block> chunks_;
  std::vector<std::uint32_t> free_;  // pool entries not in use
  std::size_t kept_ = 0;
  std::size_t dirty_ = 0;
  std::size_t hand_ = 0;
  std::vector<std::byte> joined_;  // the bytes of one joined write
};

// True for a whole node block at a block boundary (offsets 1030 + 1024 k).
inline bool IsNodeBlock(std::int64_t offset, std::size_t size) {
  return size == static_cast<std::size_t>(kNodeSize) && offset >= kIndexHeaderSize &&
         (offset - kIndexHeaderSize) % kNodeSize == 0;
}

}  // namespace velm
