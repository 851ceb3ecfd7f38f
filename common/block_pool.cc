#include "common/block_pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "common/page_alloc.h"

namespace velm {
namespace {

constexpr bool kSlabs = !kAddressSanitizer;

// The size and alignment of a huge page on x86-64 and most arm64 systems.
constexpr std::size_t kSlabBytes = std::size_t{2} << 20;

}  // namespace

BlockPool::~BlockPool() {
  for (std::byte* slab : slabs_) ::munmap(slab, kSlabBytes);
}

bool BlockPool::AddSlab() {
  // Twice the size, so that an aligned slab lies inside; the rest goes back.
  void* raw =
      ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kSlabBytes - 1) / kSlabBytes * kSlabBytes;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + kSlabBytes;
  if (start + 2 * kSlabBytes > tail) {
    ::munmap(reinterpret_cast<void*>(tail), start + 2 * kSlabBytes - tail);
  }
  auto* slab = reinterpret_cast<std::byte*>(aligned);
  try {
    slabs_.reserve(slabs_.size() + 1);
    // Room for every block of every slab: giving a block back never
    // allocates.
    free_.reserve((slabs_.size() + 1) * (kSlabBytes / blockBytes_));
  } catch (const std::bad_alloc&) {
    ::munmap(slab, kSlabBytes);
    return false;
  }
  slabs_.push_back(slab);
  // A hint: where huge pages cannot be had the slab is backed by small ones.
  static_cast<void>(::madvise(slab, kSlabBytes, MADV_HUGEPAGE));
  fresh_ = slab;
  freshLeft_ = kSlabBytes / blockBytes_;
  return true;
}

BlockPool::Block BlockPool::Take() {
  std::byte* block = nullptr;
  if constexpr (kSlabs) {
    if (!free_.empty()) {
      block = free_.back();
      free_.pop_back();
    } else {
      if (freshLeft_ == 0 && !AddSlab()) return Block(nullptr, Returner{this});
      block = fresh_;
      fresh_ += blockBytes_;
      --freshLeft_;
      // Backed in one call rather than a fault per page as it is filled (a
      // huge page is backed whole by the first).
      static_cast<void>(PopulateForWrite(block, blockBytes_));
    }
  } else {
    block = new (std::nothrow) std::byte[blockBytes_];
    if (block == nullptr) return Block(nullptr, Returner{this});
  }
  ++out_;
  return Block(block, Returner{this});
}

void BlockPool::Give(std::byte* block) {
  if (block == nullptr) return;
  --out_;
  if constexpr (kSlabs) {
    // Room was reserved for every block of every slab.
    free_.push_back(block);
  } else {
    delete[] block;
  }
}

}  // namespace velm
