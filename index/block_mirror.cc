#include "index/block_mirror.h"

#include <algorithm>
#include <cstring>

namespace velm {
namespace {

// The block number of a node block offset, or -1 for an offset inside the
// header.
std::int64_t BlockNumber(std::int64_t offset) {
  return offset < kIndexHeaderSize ? -1 : (offset - kIndexHeaderSize) / kNodeSize;
}

}  // namespace

void BlockMirror::Enable(bool on) {
  if (!on) {
    Clear();
    descriptors_.clear();
    files_.clear();
  }
  enabled_ = on;
}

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
    if (files_[i].registrations > 0 && files_[i].id == id) file = i;
    if (files_[i].registrations == 0 && unused == kNone) unused = i;
  }
  if (file == kNone) {
    if (unused == kNone) {
      unused = static_cast<std::uint32_t>(files_.size());
      files_.emplace_back();
    }
    file = unused;
    files_[file].id = id;
    files_[file].where.clear();
  }
  ++files_[file].registrations;
  descriptors_[at] = Registration{true, file, state.size};
}

void BlockMirror::Unregister(int descriptor) {
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return;
  const std::uint32_t file = r->file;
  DropBlocksOf(file);
  --files_[file].registrations;
  descriptors_[static_cast<std::size_t>(descriptor)].on = false;
}

std::int64_t BlockMirror::KnownLength(int descriptor) const {
  const Registration* r = RegistrationOf(descriptor);
  return r == nullptr ? -1 : r->length;
}

const BlockMirror::Registration* BlockMirror::RegistrationOf(int descriptor) const {
  if (descriptor < 0 || static_cast<std::size_t>(descriptor) >= descriptors_.size()) {
    return nullptr;
  }
  const Registration& r = descriptors_[static_cast<std::size_t>(descriptor)];
  return r.on ? &r : nullptr;
}

std::uint32_t BlockMirror::Find(std::uint32_t file, std::int64_t offset) const {
  const std::int64_t number = BlockNumber(offset);
  const std::vector<std::uint32_t>& where = files_[file].where;
  if (number < 0 || static_cast<std::uint64_t>(number) >= where.size()) return kNone;
  return where[static_cast<std::size_t>(number)];
}

bool BlockMirror::Read(int descriptor, std::int64_t offset, std::span<std::byte> out,
                       bool* checked) {
  if (kept_ == 0 || offset < kIndexHeaderSize) return false;
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return false;
  const std::int64_t start = offset - (offset - kIndexHeaderSize) % kNodeSize;
  if (offset + static_cast<std::int64_t>(out.size()) > start + kNodeSize) return false;
  const std::uint32_t at = Find(r->file, start);
  if (at == kNone) return false;
  Block& block = *pool_[at];
  block.referenced = true;
  std::memcpy(out.data(), block.bytes.data() + (offset - start), out.size());
  if (checked != nullptr) *checked = block.checked;
  return true;
}

bool BlockMirror::PresentBytes(int descriptor, std::int64_t offset,
                               std::span<std::byte> out) const {
  if (kept_ == 0 || offset < kIndexHeaderSize) return false;
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return false;
  const std::int64_t start = offset - (offset - kIndexHeaderSize) % kNodeSize;
  if (offset + static_cast<std::int64_t>(out.size()) > start + kNodeSize) return false;
  const std::uint32_t at = Find(r->file, start);
  if (at == kNone) return false;
  std::memcpy(out.data(), pool_[at]->bytes.data() + (offset - start), out.size());
  return true;
}

void BlockMirror::MarkChecked(int descriptor, std::int64_t offset) {
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return;
  if (!IsNodeBlock(offset, kNodeSize)) return;
  const std::uint32_t at = Find(r->file, offset);
  if (at != kNone) pool_[at]->checked = true;
}

void BlockMirror::Loaded(int descriptor, std::int64_t offset, std::span<const std::byte> bytes) {
  if (!IsNodeBlock(offset, bytes.size())) return;
  const Registration* r = RegistrationOf(descriptor);
  if (r != nullptr) Keep(r->file, offset, bytes);
}

void BlockMirror::Written(int descriptor, std::int64_t offset, std::span<const std::byte> bytes,
                          bool stored) {
  const Registration* r = RegistrationOf(descriptor);
  if (r == nullptr) return;
  std::int64_t& length = descriptors_[static_cast<std::size_t>(descriptor)].length;
  if (!stored) {
    length = -1;  // a short write may have grown the file by any part
  } else if (length >= 0) {
    length = std::max(length, offset + static_cast<std::int64_t>(bytes.size()));
  }
  if (stored && IsNodeBlock(offset, bytes.size())) {
    Keep(r->file, offset, bytes);
  } else {
    DropRange(r->file, offset, bytes.size());
  }
}

void BlockMirror::Keep(std::uint32_t file, std::int64_t offset, std::span<const std::byte> bytes) {
  const auto number = static_cast<std::size_t>(BlockNumber(offset));
  std::vector<std::uint32_t>& where = files_[file].where;
  if (where.size() <= number) where.resize(number + 1, kNone);
  std::uint32_t at = where[number];
  if (at != kNone) {
    pool_[at]->referenced = true;
  } else {
    if (!free_.empty()) {
      at = free_.back();
      free_.pop_back();
    } else if (pool_.size() < kMirrorBlocks) {
      at = static_cast<std::uint32_t>(pool_.size());
      pool_.push_back(std::make_unique_for_overwrite<Block>());
    } else {
      // Full: the clock hand takes the first block not used since it last
      // passed, clearing the marks of those it passes.
      while (pool_[hand_]->referenced) {
        pool_[hand_]->referenced = false;
        hand_ = (hand_ + 1) % pool_.size();
      }
      at = static_cast<std::uint32_t>(hand_);
      hand_ = (hand_ + 1) % pool_.size();
      Drop(at);
      free_.pop_back();  // Drop returned it to the free list
    }
    Block& block = *pool_[at];
    block.file = file;
    block.number = static_cast<std::uint32_t>(number);
    block.referenced = false;
    where[number] = at;
    ++kept_;
  }
  pool_[at]->checked = false;
  std::memcpy(pool_[at]->bytes.data(), bytes.data(), kNodeSize);
}

void BlockMirror::Drop(std::uint32_t at) {
  Block& block = *pool_[at];
  if (block.file == kNone) return;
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
  start -= (start - kIndexHeaderSize) % kNodeSize;
  for (; start < end; start += kNodeSize) {
    const std::uint32_t at = Find(file, start);
    if (at != kNone) Drop(at);
  }
}

void BlockMirror::DropBlocksOf(std::uint32_t file) {
  for (const std::uint32_t at : files_[file].where) {
    if (at != kNone) Drop(at);
  }
  files_[file].where.clear();
}

void BlockMirror::DropFile(const FileIdentity& file) {
  for (std::uint32_t i = 0; i < files_.size(); ++i) {
    if (files_[i].registrations > 0 && files_[i].id == file) DropBlocksOf(i);
  }
}

void BlockMirror::Clear() {
  for (FileBlocks& f : files_) f.where.clear();
  pool_.clear();
  free_.clear();
  kept_ = 0;
  hand_ = 0;
}

}  // namespace velm
