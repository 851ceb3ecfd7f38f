// BlockPool: blocks of one fixed size for a cache that keeps many of them
// (the file mirror's chunks), carved from 2 MiB slabs that the system is
// asked to back with huge pages.  Megabytes of fresh blocks then cost a few
// huge-page faults instead of one fault (and one first touch) per 4 KiB
// page.  Blocks given back are handed out again before a new slab is taken;
// the slabs stay until the pool goes.
//
// Blocks are not cleared: a block holds whatever it held before.  In
// sanitizer builds every block comes straight from the system, so that the
// sanitizer sees its bounds and lifetime.
// Single-threaded.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace velm {

class BlockPool {
 public:
  // REQUIRES: blockBytes is a multiple of 4096 and at most 2 MiB.
  explicit BlockPool(std::size_t blockBytes) : blockBytes_(blockBytes) {}
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Gives a block back to the pool that handed it out.
  struct Returner {
    BlockPool* pool = nullptr;
    void operator()(std::byte* block) const { pool->Give(block); }
  };
  using Block = std::unique_ptr<std::byte[], Returner>;

  // A block of blockBytes, backed by memory already; empty when none can be
  // had.
  Block Take();

  std::size_t blockBytes() const { return blockBytes_; }
  // Blocks handed out and not given back.
  std::size_t blocksOut() const { return out_; }

 private:
  void Give(std::byte* block);
  // Maps one more slab, whose blocks are handed out next; false when the
  // system has no memory.
  bool AddSlab();

  std::size_t blockBytes_;
  std::size_t out_ = 0;
  std::vector<std::byte*> free_;   // given back; taken from the back
  std::vector<std::byte*> slabs_;  // each kSlabBytes, aligned to it
  // The blocks of the last slab never handed out: freshLeft_ from fresh_ on.
  std::byte* fresh_ = nullptr;
  std::size_t freshLeft_ = 0;
};

}  // namespace velm
