// BlockMirror: a read-only copy of index node blocks kept behind the eight
// BlockCache slots, so that a block read once is not read from the file
// again while the file stays open.
//
// The mirror never decides what a slot holds: a slot that misses still takes
// its victim, writes it back and fills it exactly as before; only the bytes
// come from the mirror instead of the file when it has them.  Blocks are
// keyed by file identity (device, inode) and offset, so two descriptors of
// one file share them and a descriptor number reused by another file never
// meets them.
//
// Contract:
//  - Only files registered while open are mirrored (Register after the open,
//    Unregister before the close, which drops the file's blocks).
//  - Every write to a registered file goes through Written, so a kept block
//    always equals the file's bytes as far as this process changed them.
//    A write that failed drops the blocks it touched.
//  - Whoever keeps a file open across statements checks the file for
//    changes by other programs and calls DropFile (or Unregister) when it
//    changed.
//  - At most kMirrorBytes of blocks are kept.  When full, a clock hand
//    sweeps the pool and takes the first block not read or rewritten since
//    the hand last passed it (blocks read since get a second chance), so a
//    block kept and never used again goes before one in use.
//
// Each file's blocks are found through a table indexed by block number, and
// the blocks live in one pool, so a lookup is two array accesses.
//  - Off until enabled; disabling forgets every block and registration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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
  void Enable(bool on);
  bool enabled() const { return enabled_; }

  // Takes the identity of the open descriptor (nothing happens when the
  // mirror is off or the descriptor cannot be examined).
  void Register(int descriptor);
  // Forgets the descriptor and drops its file's blocks.
  void Unregister(int descriptor);

  // The length of a registered file as its registration and this process's
  // writes since then make it; -1 when not known (not registered, or a
  // write failed).
  [[nodiscard]] std::int64_t KnownLength(int descriptor) const;

  // Copies bytes [offset, offset + out.size()) of the descriptor's file into
  // `out` if they lie inside one kept block; false otherwise.  With
  // `checked`, tells whether the block passed the node check since it was
  // last loaded or written (MarkChecked).
  [[nodiscard]] bool Read(int descriptor, std::int64_t offset, std::span<std::byte> out,
                          bool* checked = nullptr);
  // Copies bytes [offset, offset + out.size()) as the descriptor's file
  // holds them now into `out` if they lie inside one kept block; false
  // otherwise.  Unlike Read it does not count as a use of the block.
  [[nodiscard]] bool PresentBytes(int descriptor, std::int64_t offset,
                                  std::span<std::byte> out) const;
  // Notes that the kept block at `offset` passed the node check.  The check
  // holds as long as the block is not written: the file only grows.
  void MarkChecked(int descriptor, std::int64_t offset);
  // Keeps a whole block just read from the file.
  void Loaded(int descriptor, std::int64_t offset, std::span<const std::byte> bytes);
  // Records a write of `bytes` at `offset`: a whole block is kept as
  // written, any other range drops the blocks it touches; with `stored`
  // false (the write failed or was short) the touched blocks are dropped.
  void Written(int descriptor, std::int64_t offset, std::span<const std::byte> bytes, bool stored);

  // Drops every block of the file.
  void DropFile(const FileIdentity& file);
  // Drops every block (registrations stay).
  void Clear();

  std::size_t blockCount() const { return kept_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Block {
    std::uint32_t file = kNone;  // index into files_; kNone when free
    std::uint32_t number = 0;    // block number inside the file
    bool checked = false;
    bool referenced = false;  // read or rewritten since the hand passed
    std::array<std::byte, kNodeSize> bytes;
  };
  struct FileBlocks {
    FileIdentity id;
    int registrations = 0;             // descriptors registered for it
    std::vector<std::uint32_t> where;  // block number -> pool index or kNone
  };
  struct Registration {
    bool on = false;
    std::uint32_t file = 0;  // index into files_
    std::int64_t length = -1;
  };

  const Registration* RegistrationOf(int descriptor) const;
  // The pool index of the file's block at `offset`, or kNone.
  std::uint32_t Find(std::uint32_t file, std::int64_t offset) const;
  void Keep(std::uint32_t file, std::int64_t offset, std::span<const std::byte> bytes);
  void Drop(std::uint32_t at);
  void DropRange(std::uint32_t file, std::int64_t offset, std::size_t size);
  void DropBlocksOf(std::uint32_t file);

  bool enabled_ = false;
  std::vector<Registration> descriptors_;  // indexed by descriptor
  std::vector<FileBlocks> files_;          // entries with no registration are reused
  // Grows up to kMirrorBlocks; each block is allocated once, so growing
  // never moves the kept bytes.
  std::vector<std::unique_ptr<Block>> pool_;
  std::vector<std::uint32_t> free_;  // pool entries not in use
  std::size_t kept_ = 0;
  std::size_t hand_ = 0;
};

// True for a whole node block at a block boundary (offsets 1030 + 1024 k).
inline bool IsNodeBlock(std::int64_t offset, std::size_t size) {
  return size == static_cast<std::size_t>(kNodeSize) && offset >= kIndexHeaderSize &&
         (offset - kIndexHeaderSize) % kNodeSize == 0;
}

}  // namespace velm
