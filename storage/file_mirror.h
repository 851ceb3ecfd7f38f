// FileMirror: a read copy of the data and bitmap files of open tables, kept
// in aligned chunks of kChunkBytes, so that records and bitmap pages read
// at random (index lookups, joins) are not read from the file again and
// again while the table stays open.
//
// Writes reach the mirror in two ways (descriptor_io.h):
//  - written through: the write goes to the file first and is then copied
//    into the kept chunks it touches; a write that failed or stored fewer
//    bytes drops them;
//  - held (Hold): an overwrite of bytes the file has lands in the chunks
//    only, marked dirty, and reaches the file with the file's other dirty
//    bytes at Flush -- one transfer for each chunk's dirty range instead of
//    one for each record.  A chunk pushed out while dirty is written first.
// The bitmap cache's slots are untouched by it: a page that must be brought
// into a slot is copied from the mirror instead of read, nothing more.
//
// Contract:
//  - Only descriptors registered while open are mirrored (Register after
//    the open, Unregister before the close; both drop every chunk of the
//    file, dirty ones unwritten, so a file opened again starts from its
//    bytes on disk).  Whoever closes a file whose changes must stay flushes
//    it first.
//  - Held bytes are the file's latest: reads through the mirror see them;
//    whoever reads or writes the file around the mirror flushes it first
//    (FlushFile), and a failed flush is reported by every later flush of
//    the file until it is unregistered.
//  - Chunks are keyed by file identity (device, inode) and chunk number, so
//    a descriptor number reused by another file never meets them.
//  - Whoever keeps the files open across statements checks them for
//    changes by other programs and closes them (Unregister) when they
//    changed.
//  - At most kFileMirrorBytes of chunks are kept; the least recently used
//    goes.  Off until enabled; disabling forgets everything.  The memory of
//    chunks (BlockPool, block_pool.h: huge-page slabs) stays with the
//    process once taken and is handed out again.
// Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/block_pool.h"

namespace velm {

inline constexpr std::int64_t kChunkBytes = std::int64_t{64} << 10;
inline constexpr std::size_t kFileMirrorBytes = std::size_t{32} << 20;
inline constexpr std::size_t kFileMirrorChunks =
    kFileMirrorBytes / static_cast<std::size_t>(kChunkBytes);

class FileMirror {
 public:
  void Enable(bool on);
  bool enabled() const { return enabled_; }

  // Takes the identity of the open descriptor and drops whatever was kept
  // of its file (nothing happens when the mirror is off or the descriptor
  // cannot be examined).
  void Register(int descriptor);
  // Forgets the descriptor and drops its file's chunks.
  void Unregister(int descriptor);

  // Reads up to out.size() bytes at `offset` as a positioned read of the
  // file would: the count read, fewer at the end of the file, 0 on failure.
  // A registered file's bytes come from kept chunks, a missing chunk being
  // read whole from the file and kept.
  std::int64_t Read(int descriptor, std::int64_t offset, std::span<std::byte> out);

  // Records a write of `bytes` at `offset` that went to the file: kept
  // chunks take the written bytes (a chunk grows when the write continues
  // its end); with `stored` false every chunk the write touches is dropped.
  void Written(int descriptor, std::int64_t offset, std::span<const std::byte> bytes, bool stored);

  // Holds an overwrite of `bytes` at `offset` in the kept chunks, to be
  // written at the file's next flush.  False, holding nothing, when the
  // file is not registered or the range is not all bytes the file has that
  // the mirror can keep; the caller then writes through.
  [[nodiscard]] bool Hold(int descriptor, std::int64_t offset, std::span<const std::byte> bytes);

  // Writes the file's held bytes, each chunk's dirty range in one transfer,
  // in file order.  False when a transfer failed, now or when a dirty chunk
  // was pushed out earlier.
  [[nodiscard]] bool FlushFile(int descriptor);

  // True when the file has held bytes not yet written.
  [[nodiscard]] bool HasDirty(int descriptor) const;
  // True when the file has held bytes not yet written and every chunk of
  // [offset, offset + size) is kept: a read there costs no transfer and
  // leaves them held.
  [[nodiscard]] bool HoldsAround(int descriptor, std::int64_t offset, std::int64_t size) const;

  // Drops every chunk (registrations stay).
  void Clear();

  std::size_t chunkCount() const { return chunks_.size(); }

 private:
  struct Key {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t chunk = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      std::uint64_t h = k.inode * 0x9E3779B97F4A7C15ull;
      h ^= k.device + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
      h ^= static_cast<std::uint64_t>(k.chunk) * 0xC2B2AE3D27D4EB4Full;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  struct Chunk {
    Key key;
    std::int64_t valid = 0;  // bytes of the chunk the file has
    BlockPool::Block bytes;
    // The held bytes not yet in the file: [dirtyFrom, dirtyTo) of the
    // chunk, written through `dirtyDescriptor`; empty when clean.
    std::int64_t dirtyFrom = 0;
    std::int64_t dirtyTo = 0;
    int dirtyDescriptor = -1;
    bool dirty() const { return dirtyTo > dirtyFrom; }
  };
  using ChunkList = std::list<Chunk>;
  struct Registration {
    bool on = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The kept chunk holding the end of the file when it is shorter than a
    // chunk; -1 when none is known.  A write past it leaves a hole there.
    std::int64_t tail = -1;
    // Chunks made dirty since the last flush (some may have been written
    // and pushed out since), and whether writing one of them failed.
    std::vector<std::int64_t> dirtyChunks;
    bool writeFailed = false;
  };

  Registration* RegistrationOf(int descriptor);
  const Registration* RegistrationOf(int descriptor) const;
  // The kept chunk, or one read from the file; nullptr when it cannot be
  // had (the read failed or found nothing, no memory).
  Chunk* ChunkFor(int descriptor, Registration& file, std::int64_t chunk);
  void DropFile(const Registration& file);
  void Drop(ChunkList::iterator it);
  // Writes the chunk's dirty range and marks it clean; false when the
  // transfer fell short (the chunk is clean all the same: its bytes are no
  // longer known to match the file, so the caller drops it).
  static bool WriteDirty(Chunk& chunk);
  // Makes room for one more chunk: the least recently used goes, written
  // first when dirty.
  void Evict();
  // Writes the chunk's held bytes, if any, before it goes; a failed write
  // is noted for its file and reported by the file's next flush.
  void WriteOut(Chunk& chunk);

  bool enabled_ = false;
  std::vector<Registration> descriptors_;                  // indexed by descriptor
  BlockPool pool_{static_cast<std::size_t>(kChunkBytes)};  // before chunks_: outlives them
  ChunkList chunks_;                                       // most recently used first
  std::unordered_map<Key, ChunkList::iterator, KeyHash> index_;
};

// The one mirror of the process.
FileMirror& TheFileMirror();

}  // namespace velm
