/*
 * Holds node blocks of registered index files in one pool and puts off writing the changed ones
 * until WriteDirty or a need for room. A descriptor leads to a file entry, whose `where` table
 * leads by block number to a pool entry; Find and Locate walk that path. Bytes enter through Keep,
 * called by Loaded, Written and Defer, or are changed in place between Borrow and Changed. Keep
 * gets its entry from TakeEntry, which at a full pool evicts a block and may first write a whole
 * file's dirty blocks, so Loaded and Defer can fail. Blocks leave one by one through Drop or all
 * at once through Clear.
 */
#include "index/block_mirror.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace velm {
namespace {

// The block number of a node block offset, or -1 for an offset inside the
// header.
std::int64_t BlockNumber(std::int64_t offset) {
  // The division rounds down, so an offset inside a block gives that block: 1030 and 2053 give 0,
  // 2054 gives 1.
  return offset < kIndexHeaderSize ? -1 : (offset - kIndexHeaderSize) / kNodeSize;
}

// Gives the first byte of a block; block 2 starts at 1030 + 2048 = 3078. The number is widened
// before the multiplication so that the product is not cut to 32 bits.
std::int64_t BlockOffset(std::uint32_t number) {
  return kIndexHeaderSize + std::int64_t{number} * kNodeSize;
}

}  // namespace

void BlockMirror::Enable(bool on) {
  if (!on) {
    // Clear comes first because it walks files_ and tells borrowers. Dirty blocks are dropped
    // unwritten here.
    Clear();
    descriptors_.clear();
    files_.clear();
  }
  enabled_ = on;
}

// Finds the file by device and inode, so a second descriptor of a file joins the entry, and the
// kept blocks, of the first.
void BlockMirror::Register(int descriptor) {
  if (!enabled_ || descriptor < 0) return;
  FileState state;
  if (!CurrentEnv().StatFile(descriptor, &state)) return;
  const auto at = static_cast<std::size_t>(descriptor);
  if (descriptors_.size() <= at) descriptors_.resize(at + 1);
  if (descriptors_[at].on) {
    // A descriptor registered again without its Unregister: its old file
    // loses this registration, and its blocks once none is left.
    const std::uint32_t old = descriptors_[at].file;
    if (--files_[old].registrations == 0) DropBlocksOf(old);
    descriptors_[at].on = false;
  }
  const FileIdentity id{state.device, state.inode};
  std::uint32_t file = kNone;
  std::uint32_t unused = kNone;
  for (std::uint32_t i = 0; i < files_.size(); ++i) {
    // An entry without registrations still carries its old identity, so it must not count as a
    // match.
    if (files_[i].registrations > 0 && files_[i].id == id) file = i;
    if (files_[i].registrations == 0 && unused == kNone) unused = i;
  }
  if (file == kNone) {
    if (unused == kNone) {
      unused = static_cast<std::uint32_t>(files_.size());
      files_.emplace_back();
    }
    file = unused;
    FileBlocks& fresh = files_[file];
    // A reused entry still has the tables of its former file; they are reset before blocks of the
    // new one are looked up.
    fresh.id = id;
    fresh.where.clear();
    fresh.dirty.clear();
    fresh.dirtyEnd = -1;
  }
  FileBlocks& blocks = files_[file];
  ++blocks.registrations;
  blocks.written = state.size;
  // Another descriptor's dirty blocks already belong to the file's length.
  descriptors_[at] = Registration{true, file, std::max(state.size, blocks.dirtyEnd)};
}

void BlockMirror::Unregister(int descriptor) {
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return;
  const std::uint32_t file = r->file;
  // The blocks go even while another descriptor of the same file stays registered; that one then
  // finds nothing kept and its blocks are read from the file again.
  DropBlocksOf(file);
  --files_[file].registrations;
  descriptors_[static_cast<std::size_t>(descriptor)].on = false;
}

void BlockMirror::ReserveStart(int descriptor, std::int64_t bytes) {
  if (RegistrationOf(descriptor) == nullptr) return;
  std::int64_t& length = descriptors_[static_cast<std::size_t>(descriptor)].length;
  // An unknown length (-1) stays unknown; raising it to `bytes` would pass a guess off as the
  // file's length.
  if (length >= 0) length = std::max(length, bytes);
}

std::int64_t BlockMirror::KnownLength(int descriptor) const {
  const Registration* r = RegistrationOf(descriptor);
  return r == nullptr ? -1 : r->length;
}

// This length belongs to the file entry and is shared by its descriptors, while KnownLength is
// kept for each descriptor.
std::int64_t BlockMirror::WrittenLength(int descriptor) const {
  const Registration* r = RegistrationOf(descriptor);
  return r == nullptr ? -1 : files_[r->file].written;
}

std::int64_t BlockMirror::DirtyEnd(int descriptor) const {
  const Registration* r = RegistrationOf(descriptor);
  return r == nullptr ? -1 : files_[r->file].dirtyEnd;
}

const BlockMirror::Registration* BlockMirror::RegistrationOf(int descriptor) const {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= descriptors_.size()) {
    return nullptr;
  }
  const Registration& r = descriptors_[static_cast<std::size_t>(descriptor)];
  return r.on ? &r : nullptr;
}

// Accepts any offset inside a block, not just its start, so callers that need a whole block must
// check the alignment themselves.
std::uint32_t BlockMirror::Find(std::uint32_t file, std::int64_t offset) const {
  const std::int64_t number = BlockNumber(offset);
  const std::vector<std::uint32_t>& where = files_[file].where;
  if (number < 0 || static_cast<std::uint64_t>(number) >= where.size()) return kNone;
  return where[static_cast<std::size_t>(number)];
}

std::uint32_t BlockMirror::Locate(int descriptor, std::int64_t offset, std::size_t size,
                                  std::int64_t* start) const {
  if (kept_ == 0 || offset < kIndexHeaderSize) return kNone;
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return kNone;
  *start = offset - (offset - kIndexHeaderSize) % kNodeSize;
  // A range that crosses into the next block is refused. For offset 2100 the block starts at 2054
  // and ends at 3078: 100 bytes fit, 1024 bytes would end at 3124 and do not.
  if (offset + static_cast<std::int64_t>(size) > *start + kNodeSize) return kNone;
  return Find(r->file, *start);
}

bool BlockMirror::Read(int descriptor, std::int64_t offset, std::span<std::byte> out,
                       bool* checked) {
  std::int64_t start = 0;
  const std::uint32_t at = Locate(descriptor, offset, out.size(), &start);
  if (at == kNone) return false;
  Block& block = *pool_[at];
  block.referenced = true;
  std::memcpy(out.data(), block.bytes().data() + (offset - start), out.size());
  if (checked != nullptr) *checked = block.checked;
  return true;
}

bool BlockMirror::Contains(int descriptor, std::int64_t offset) const {
  const Registration* r = RegistrationOf(descriptor);
  return r != nullptr && offset >= kIndexHeaderSize && Find(r->file, offset) != kNone;
}

bool BlockMirror::FileImage(int descriptor, std::int64_t offset, std::span<std::byte> out) const {
  const std::span<const std::byte> bytes = FileBytes(descriptor, offset, out.size());
  if (bytes.data() == nullptr) return false;
  std::memcpy(out.data(), bytes.data(), out.size());
  return true;
}

std::span<const std::byte> BlockMirror::FileBytes(int descriptor, std::int64_t offset,
                                                  std::size_t size) const {
  std::int64_t start = 0;
  const std::uint32_t at = Locate(descriptor, offset, size, &start);
  // A dirty block holds the file's next bytes, not its present ones, so it cannot answer here.
  if (at == kNone || pool_[at]->dirty) return {};
  return std::span<const std::byte>(pool_[at]->bytes())
      .subspan(static_cast<std::size_t>(offset - start), size);
}

void BlockMirror::MarkChecked(int descriptor, std::int64_t offset) {
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return;
  // Find would also accept an offset in the middle of a block, and the check of a node read there
  // says nothing about the block around it.
  if (!IsNodeBlock(offset, kNodeSize)) return;
  const std::uint32_t at = Find(r->file, offset);
  if (at != kNone) pool_[at]->checked = true;
}

// True also covers the cases where there is nothing to keep: a range that is not a node block, or
// a descriptor not registered.
bool BlockMirror::Loaded(int descriptor, std::int64_t offset, std::span<const std::byte> bytes) {
  if (!IsNodeBlock(offset, bytes.size())) return true;
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return true;
  // A dirty block is newer than the file's bytes; it stays.
  const std::uint32_t kept = Find(r->file, offset);
  if (kept != kNone && pool_[kept]->dirty) return true;
  return Keep(r->file, offset, bytes) != kNone;
}

void BlockMirror::Written(int descriptor, std::int64_t offset, std::span<const std::byte> bytes,
                          bool stored) {
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return;
  const std::uint32_t file = r->file;
  const std::int64_t end = offset + static_cast<std::int64_t>(bytes.size());
  std::int64_t& length = descriptors_[static_cast<std::size_t>(descriptor)].length;
  std::int64_t& written = files_[file].written;
  if (!stored) {
    length = -1;  // a short write may have grown the file by any part
    written = -1;
  } else {
    // Once -1, both lengths stay -1 through later writes, since the end of one write does not tell
    // where the file ends.
    if (length >= 0) length = std::max(length, end);
    if (written >= 0) written = std::max(written, end);
  }
  const std::uint32_t at =
      stored && IsNodeBlock(offset, bytes.size()) ? Keep(file, offset, bytes) : kNone;
  // Reached for a failed write, for a range that is not one whole block, and when Keep found no
  // room. Whatever is kept of the range may differ from the file, so it goes, dirty blocks
  // included.
  if (at == kNone) {
    DropRange(file, offset, bytes.size());
  } else {
    MarkClean(*pool_[at]);  // the file holds these bytes now
  }
}

BlockMirror::DeferResult BlockMirror::Defer(int descriptor, std::int64_t offset,
                                            std::span<const std::byte> bytes) {
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return DeferResult::kNotMirrored;
  const std::uint32_t file = r->file;
  // A clean block about to take the new bytes holds the file's bytes until
  // here (FileImage); the file itself keeps them until WriteDirty.
  const std::uint32_t at = Keep(file, offset, bytes);
  if (at == kNone) return DeferResult::kWriteFailed;
  // Keep leaves a new block clean, so the block must be marked here or its bytes would never be
  // written.
  MarkDirty(file, *pool_[at], descriptor);
  return DeferResult::kKept;
}

void BlockMirror::MarkDirty(std::uint32_t file, Block& block, int descriptor) {
  // The number is listed only when the block turns from clean to dirty; writing a dirty block
  // again changes just its owner and the lengths.
  if (!block.dirty) {
    block.dirty = true;
    ++dirty_;
    files_[file].dirty.push_back(block.number);
  }
  // The last descriptor to change the block is the one that writes it.
  block.owner = descriptor;
  // The end of the block, not its start: block 3 ends at 1030 + 3 * 1024 + 1024 = 5126.
  const std::int64_t end = BlockOffset(block.number) + kNodeSize;
  std::int64_t& length = descriptors_[static_cast<std::size_t>(descriptor)].length;
  if (length >= 0) length = std::max(length, end);
  files_[file].dirtyEnd = std::max(files_[file].dirtyEnd, end);
}

IndexNode* BlockMirror::Borrow(int descriptor, std::int64_t offset, std::uint32_t* at,
                               bool* checked) {
  std::int64_t start = 0;
  const std::uint32_t found = Locate(descriptor, offset, kNodeSize, &start);
  if (found == kNone || start != offset) return nullptr;
  Block& block = *pool_[found];
  block.referenced = true;
  // Each loan adds a pin, so several borrowers can share a block; each gives its own back through
  // Unpin or Forget.
  ++block.pins;
  *at = found;
  if (checked != nullptr) *checked = block.checked;
  return &block.node;
}

void BlockMirror::Unpin(std::uint32_t at) {
  Block& block = *pool_[at];
  // Dropping a block sets its pins to 0, so a borrower that unpins afterwards must not make the
  // count wrap around.
  if (block.pins > 0) --block.pins;
}

void BlockMirror::Changed(int descriptor, std::uint32_t at) {
  Block& block = *pool_[at];
  // The block may have been dropped since it was lent; a free entry has no file and must not turn
  // dirty.
  if (block.file == kNone || RegistrationOf(descriptor) == nullptr) return;
  block.referenced = true;
  block.checked = true;
  MarkDirty(block.file, block, descriptor);
}

void BlockMirror::Forget(std::uint32_t at) {
  // Another borrower still using it hears of the drop.
  if (pool_[at]->pins > 0) --pool_[at]->pins;
  Drop(at);
}

bool BlockMirror::WriteDirty(int descriptor) {
  const Registration* r = RegistrationOf(descriptor);
  return r == nullptr || WriteDirtyOf(r->file);
}

void BlockMirror::DiscardDirty(int descriptor) {
  const Registration* r = RegistrationOf(descriptor);
  if (r != nullptr) DiscardDirtyOf(r->file);
}

// Sorts the listed numbers and writes them as runs of adjacent blocks. With 4, 5, 5, 6, 9 and one
// owner, the first run is blocks 4 to 6, 3072 bytes at offset 5126, and block 9 is a run of its
// own.
bool BlockMirror::WriteDirtyOf(std::uint32_t file) {
  FileBlocks& f = files_[file];
  std::vector<std::uint32_t> numbers;
  numbers.swap(f.dirty);
  std::sort(numbers.begin(), numbers.end());
  // The dirty block with this number, or null.
  auto dirtyBlock = [&](std::uint32_t number) -> Block* {
    const std::uint32_t at = number < f.where.size() ? f.where[number] : kNone;
    return at != kNone && pool_[at]->dirty ? pool_[at] : nullptr;
  };
  for (std::size_t i = 0; i < numbers.size();) {
    Block* first = dirtyBlock(numbers[i]);
    if (first == nullptr) {
      ++i;  // written already, or listed twice
      continue;
    }
    // The run of adjacent dirty blocks of one descriptor starting here.
    const int owner = first->owner;
    std::size_t count = 1;
    std::size_t next = i + 1;
    for (; next < numbers.size() && count < kJoinBlocks; ++next) {
      // A block that was cleaned and turned dirty again is listed twice, because MarkClean leaves
      // its number in the list.
      if (numbers[next] == numbers[next - 1]) continue;
      const Block* b = numbers[next] == first->number + count ? dirtyBlock(numbers[next]) : nullptr;
      if (b == nullptr || b->owner != owner) break;
      ++count;
    }
    const std::int64_t offset = BlockOffset(first->number);
    std::span<const std::byte> bytes = first->bytes();
    // A single block is written straight from the pool; only a longer run is copied together, as
    // pool entries of adjacent blocks need not be adjacent.
    if (count > 1) {
      joined_.resize(count * kNodeSize);
      for (std::size_t k = 0; k < count; ++k) {
        std::memcpy(joined_.data() + k * kNodeSize,
                    dirtyBlock(first->number + static_cast<std::uint32_t>(k))->bytes().data(),
                    kNodeSize);
      }
      bytes = joined_;
    }
    const std::uint32_t firstNumber = first->number;
    const bool stored = writer_ != nullptr && writer_(owner, offset, bytes);
    const std::int64_t end = offset + static_cast<std::int64_t>(bytes.size());
    if (!stored) {
      // The run's bytes may be on disk in any part; the rest is not written.
      f.written = -1;
      if (RegistrationOf(owner) != nullptr) {
        descriptors_[static_cast<std::size_t>(owner)].length = -1;
      }
      DropRange(file, offset, bytes.size());
      // The list goes back so that DiscardDirtyOf finds the blocks not yet written. Blocks of
      // earlier runs are clean by now and stay kept.
      f.dirty.swap(numbers);
      DiscardDirtyOf(file);
      return false;
    }
    if (f.written >= 0) f.written = std::max(f.written, end);
    for (std::size_t k = 0; k < count; ++k) {
      // The blocks are looked up again by number, so the writer must leave the run kept and dirty;
      // they are marked clean only here.
      MarkClean(*dirtyBlock(firstNumber + static_cast<std::uint32_t>(k)));
    }
    i = next;
  }
  f.dirtyEnd = -1;
  return true;
}

void BlockMirror::DiscardDirtyOf(std::uint32_t file) {
  FileBlocks& f = files_[file];
  for (const std::uint32_t number : f.dirty) {
    const std::uint32_t at = number < f.where.size() ? f.where[number] : kNone;
    if (at != kNone && pool_[at]->dirty) Drop(at);
  }
  f.dirty.clear();
  f.dirtyEnd = -1;
}

std::uint32_t BlockMirror::Keep(std::uint32_t file, std::int64_t offset,
                                std::span<const std::byte> bytes) {
  const auto number = static_cast<std::size_t>(BlockNumber(offset));
  // Blocks skipped by the growth get kNone, so they read as not kept.
  if (files_[file].where.size() <= number) files_[file].where.resize(number + 1, kNone);
  std::uint32_t at = files_[file].where[number];
  if (at != kNone) {
    pool_[at]->referenced = true;
  } else {
    // This may evict another block, even of the same file, so the table is filled in only after it
    // returns.
    at = TakeEntry();
    if (at == kNone) return kNone;
    Block& block = *pool_[at];
    block.file = file;
    block.number = static_cast<std::uint32_t>(number);
    // A new block has to be read or rewritten once before the clock hand spares it.
    block.referenced = false;
    block.dirty = false;
    files_[file].where[number] = at;
    ++kept_;
  }
  Block& block = *pool_[at];
  // The node check was made on the old bytes and does not hold for the new ones.
  block.checked = false;
  // A lent block given back as its own bytes (a block freed in place).
  if (bytes.data() != block.bytes().data())
    std::memcpy(block.bytes().data(), bytes.data(), kNodeSize);
  return at;
}

// Tries the free list, then an unused place in the pool, and evicts only when the pool has reached
// kMirrorBlocks.
std::uint32_t BlockMirror::TakeEntry() {
  std::uint32_t at;
  if (!free_.empty()) {
    at = free_.back();
    free_.pop_back();
    return at;
  }
  if (pool_.size() < kMirrorBlocks) {
    at = static_cast<std::uint32_t>(pool_.size());
    if (at % kChunkBlocks == 0) {
      // The pool's memory is backed already.
      BlockPool::Block chunk = memory_.Take();
      if (chunk == nullptr) throw std::bad_alloc();
      // Construction sets each entry's `file` to kNone, the mark of a free entry that Drop and
      // Clear rely on.
      std::uninitialized_default_construct_n(reinterpret_cast<Block*>(chunk.get()), kChunkBlocks);
      chunks_.push_back(std::move(chunk));
    }
    // Chunks hold 64 blocks, so entry 130 is block 2 of the third chunk, which is the last one
    // allocated at that time.
    pool_.push_back(std::launder(reinterpret_cast<Block*>(chunks_.back().get())) +
                    at % kChunkBlocks);
    return at;
  }
  // Full: the clock hand takes the first block not used since it last
  // passed, clearing the marks of those it passes.
  while (pool_[hand_]->referenced || pool_[hand_]->pins > 0) {
    pool_[hand_]->referenced = false;
    hand_ = (hand_ + 1) % pool_.size();
  }
  at = static_cast<std::uint32_t>(hand_);
  hand_ = (hand_ + 1) % pool_.size();
  // A dirty victim reaches its file first, with the rest of the file's dirty
  // blocks, so that the file grows in block order.
  if (pool_[at]->dirty && !WriteDirtyOf(pool_[at]->file)) return kNone;
  Drop(at);
  free_.pop_back();  // Drop returned it to the free list
  return at;
}

void BlockMirror::MarkClean(Block& block) {
  if (!block.dirty) return;
  block.dirty = false;
  --dirty_;
}

void BlockMirror::TellBorrowers(std::uint32_t at) {
  if (pool_[at]->pins == 0) return;
  // Cleared before the call, so the listener hears of a block once, however many borrowers it had.
  pool_[at]->pins = 0;
  if (dropListener_ != nullptr) dropListener_(at);
}

void BlockMirror::Drop(std::uint32_t at) {
  Block& block = *pool_[at];
  // Dropping a free entry again does nothing; otherwise it would be on the free list twice and be
  // given to two blocks.
  if (block.file == kNone) return;
  TellBorrowers(at);
  MarkClean(block);
  files_[block.file].where[block.number] = kNone;
  block.file = kNone;
  block.referenced = false;
  free_.push_back(at);
  --kept_;
}

void BlockMirror::DropRange(std::uint32_t file, std::int64_t offset, std::size_t size) {
  if (kept_ == 0 || size == 0) return;
  const std::int64_t end = offset + static_cast<std::int64_t>(size);
  std::int64_t start = std::max<std::int64_t>(offset, kIndexHeaderSize);
  // Steps back to the start of the block that holds the first byte. Offset 2000 with 100 bytes
  // starts at 1030 and drops blocks 0 and 1; a range wholly inside the header drops nothing.
  start -= (start - kIndexHeaderSize) % kNodeSize;
  for (; start < end; start += kNodeSize) {
    const std::uint32_t at = Find(file, start);
    if (at != kNone) Drop(at);
  }
}

void BlockMirror::DropBlocksOf(std::uint32_t file) {
  // Drop sets entries of this table to kNone but never resizes it, so the loop stays valid; the
  // table is cleared afterwards.
  for (const std::uint32_t at : files_[file].where) {
    if (at != kNone) Drop(at);
  }
  files_[file].where.clear();
  files_[file].dirty.clear();
  files_[file].dirtyEnd = -1;
}

void BlockMirror::DropFile(const FileIdentity& file) {
  for (std::uint32_t i = 0; i < files_.size(); ++i) {
    if (files_[i].registrations > 0 && files_[i].id == file) DropBlocksOf(i);
  }
}

void BlockMirror::Clear() {
  // Borrowers are told while the blocks still exist, as their pointers lead into the chunks
  // released below.
  for (std::uint32_t at = 0; at < pool_.size(); ++at) {
    if (pool_[at]->file != kNone) TellBorrowers(at);
  }
  for (FileBlocks& f : files_) {
    f.where.clear();
    f.dirty.clear();
    f.dirtyEnd = -1;
  }
  // The pool's pointers lead into the chunks, so both go together, and the free list with them,
  // since its indices would name entries that are gone.
  pool_.clear();
  chunks_.clear();
  free_.clear();
  kept_ = 0;
  dirty_ = 0;
  hand_ = 0;
}

}  // namespace velm
